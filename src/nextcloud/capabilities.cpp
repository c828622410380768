/*
 * Asks the server for its capabilities and picks the address of the push WebSocket out of the JSON
 * reply. The fetch sends one governed request through a client of its own and hands the body to
 * the parser, which walks down a fixed path of member names. Failures at any stage end in the same
 * empty result, so a caller cannot tell an unreachable server from one without the endpoint.
 */
#include "nextcloud/capabilities.hpp"

#include <array>
#include <span>
#include <utility>

#include "json/json.hpp"

namespace korvendal::nextcloud {

namespace {

// One member name per nesting level, outermost first; `follow` drops the front name with each
// level it enters.
constexpr std::array<std::string_view, 6> kEndpointPath = {
    "ocs", "data", "capabilities", "notify_push", "endpoints", "websocket"};

// Reads one value; follows `path` through objects (a repeated member: the later one counts) and
// keeps the string at its end. Everything else is skipped, but must still be well-formed.
bool follow(json::Reader& r, std::span<const std::string_view> path,
            std::optional<std::string>& out) {
  const int c = r.peek_ws();
  if (path.empty()) {
    // A value such as null at the end of the path is read over and counts as success, with `out`
    // left empty.
    if (c != '"') return r.skip_value();
    std::string text;
    if (!r.read_string(text)) return false;
    out = std::move(text);
    return true;
  }
  if (c != '{') return r.skip_value();
  return json::for_each_member(r, "a map", [&](const std::string& key) {
    if (key != path.front()) return r.skip_value();
    // Starts empty for each match, so a later duplicate also wipes an earlier find: in
    // {"ocs":{…},"ocs":1} the 1 is skipped, `found` stays empty and replaces the string from the
    // first member.
    std::optional<std::string> found;
    if (!follow(r, path.subspan(1), found)) return false;
    out = std::move(found);
    return true;
  });
}

}  // namespace

std::optional<std::string> push_endpoint_from_capabilities(std::string_view text) {
  json::Reader r(text);
  std::optional<std::string> endpoint;
  // An endpoint already found is dropped when the rest of the text turns out malformed.
  if (!follow(r, kEndpointPath, endpoint) || !r.finish()) return std::nullopt;
  return endpoint;
}

std::optional<std::string> fetch_push_endpoint(std::string server_url, std::string_view username,
                                               std::string_view app_password,
                                               std::uint8_t concurrency_limit,
                                               ClientOptions options) {
  auto client = client_new(std::move(server_url), concurrency_limit, std::move(options));
  if (!client) return std::nullopt;
  Request request;
  // OCS replies in XML unless JSON is asked for.
  request.url = (*client)->base_url() + "/ocs/v2.php/cloud/capabilities?format=json";
  request.auth = BasicAuth{std::string(username), std::string(app_password)};
  request.headers.push_back({"OCS-APIRequest", "true"});
  request.headers.push_back({"Accept", "application/json"});
  auto reply = send_with_retry(**client, request);
  // The body of an error status is not parsed, even if it is valid JSON.
  if (!reply || status_error(reply->head)) return std::nullopt;
  return push_endpoint_from_capabilities(reply->body);
}

}  // namespace korvendal::nextcloud

/*
 * Obtains an app password through the browser: one request starts the login and yields a link and
 * a poll address, then polling repeats until the server confirms, an error comes, a newer flow
 * takes over or the tries run out. Replies pass through body_text, which turns a transport error
 * or a bad status into a NextcloudError before anything is parsed. The configuration is loaded and
 * saved only after a confirmation, so an abandoned flow leaves it as it was.
 */
#include "nextcloud/login_flow.hpp"

#include <thread>
#include <utility>

#include "json/json.hpp"
#include "util/form.hpp"
#include "util/unicode.hpp"

namespace korvendal::nextcloud {

namespace {

template <class T>
std::expected<T, NextcloudError> parse_record(std::string_view text) {
  auto value = json::from_json<T>(text);
  if (!value) return std::unexpected(NextcloudError::from_parse(std::move(value.error())));
  return std::move(*value);
}

// The body of a final response as text; the status judged first.
std::expected<std::string, NextcloudError> body_text(std::expected<Response, HttpError> reply) {
  if (!reply) return std::unexpected(NextcloudError::from_http(std::move(reply.error())));
  if (auto bad = status_error(reply->head))
    return std::unexpected(NextcloudError::from_http(std::move(*bad)));
  return std::move(reply->body);
}

std::expected<login::Init, NextcloudError> start_login(NcClient& client) {
  Request request;
  request.method = "POST";
  request.url = client.base_url() + "/index.php/login/v2";
  request.body = std::string();
  auto body = body_text(send_with_retry(client, request));
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_login_init(*body);
}

// One poll: the result, nothing for "not confirmed yet" (404), or the error that ends the flow.
std::expected<std::optional<login::Raw>, NextcloudError> poll_once(NcClient& client,
                                                                   const login::Poll& poll) {
  Request request;
  request.method = "POST";
  // The address comes from the start reply and is used as it stands, not built from the base URL.
  request.url = poll.endpoint;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // Encoded so that a character such as "&" in the token cannot split the field: "a&b" is sent as
  // "a%26b".
  request.body = "token=" + util::form_urlencode(poll.token);
  auto reply = send_once(client, request);
  // Tested before body_text, so that a 404 never reaches the status check and the polling can go
  // on.
  if (reply && reply->head.status == 404) return std::nullopt;
  auto body = body_text(std::move(reply));
  if (!body) return std::unexpected(std::move(body.error()));
  auto raw = parse_login_result(*body);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return std::move(*raw);
}

}  // namespace

std::expected<login::Init, NextcloudError> parse_login_init(std::string_view text) {
  return parse_record<login::Init>(text);
}

std::expected<login::Raw, NextcloudError> parse_login_result(std::string_view text) {
  return parse_record<login::Raw>(text);
}

void nc_login_flow_v2(std::string server_url, const StatusSink& post, const ConfigLoader& load,
                      const ConfigSaver& save, LoginFlowOptions options) {
  const auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  const auto superseded = [&options] { return options.superseded && options.superseded(); };
  // Only options.client is moved from; superseded is still read from options through the reference
  // captured above.
  auto client = client_new(std::move(server_url), kLoginFlowPermits, std::move(options.client));
  if (!client) {
    post("Verbindung fehlgeschlagen: " + client.error().to_string(), std::nullopt);
    return;
  }
  auto init = start_login(**client);
  if (!init) {
    post("Login-Start fehlgeschlagen: " + init.error().to_string(), std::nullopt);
    return;
  }
  post("Im Browser bestätigen – danach wird automatisch verbunden …", init->login);

  // The wait comes before each poll, so 150 polls at 2 s give about five minutes, plus the time of
  // the requests.
  for (std::uint32_t polls = 0; polls < kLoginPollLimit;) {
    ++polls;
    sleep(kLoginPollInterval);
    // Checked after the wait, during which a newer flow may have started; this exit posts no
    // status text.
    if (superseded()) return;
    auto result = poll_once(**client, init->poll);
    if (!result) {
      post("Login-Abfrage fehlgeschlagen: " + result.error().to_string(), std::nullopt);
      return;
    }
    // The outer value says the poll worked, the inner one that the login was confirmed.
    if (!*result) continue;
    if (superseded()) return;  // the newer flow's login is the one to keep

    const login::Raw& raw = **result;
    // Loaded now rather than at the start, so the changes build on what load returns after the
    // polling.
    config::Config config = load();
    config.nextcloud.server_url = raw.server;
    config.nextcloud.username = raw.login_name;
    config.nextcloud.app_password = raw.app_password;
    // A failed save is reported in the same text and not tried again.
    if (auto saved = save(config); saved) {
      post("Verbunden als " + raw.login_name, std::string());
    } else {
      post("Verbunden als " + raw.login_name + " (Speichern: " + saved.error() + ")",
           std::string());
    }
    return;
  }
  post("Zeitüberschreitung – bitte erneut versuchen.", std::string());
}

bool connect_nextcloud(std::string_view typed_address, const StatusSink& post,
                       const ConfigLoader& load, const ConfigSaver& save,
                       LoginFlowOptions options) {
  const std::string_view address = util::trim(typed_address);
  if (address.empty()) return false;
  post("Verbinde …", std::string());
  nc_login_flow_v2(std::string(address), post, load, save, std::move(options));
  // True means the flow was run, even if it ended in an error.
  return true;
}

}  // namespace korvendal::nextcloud

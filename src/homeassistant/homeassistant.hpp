#pragma once
// Home Assistant client: which dashboards does a server offer to a user?
//
// Every listing logs in afresh (login flow, then the authorization-code token
// request), uses the access token for one WebSocket connection and drops it;
// nothing is stored or logged, and no error text carries a password, code or
// token. Calls are blocking, bounded by the time limits of `Options`, and share
// nothing, so several may run at once on different threads. A caller on an
// asynchronous runtime runs them on its blocking pool.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "homeassistant/http_client.hpp"
#include "homeassistant/json_members.hpp"
#include "homeassistant/options.hpp"
#include "http/address.hpp"

namespace korvendal::homeassistant {

// One dashboard offered by the server.
struct HaDashboard {
  std::string title;     // empty when the server gave none
  std::string url_path;  // never empty
  friend bool operator==(const HaDashboard&, const HaDashboard&) = default;
};

// The URL with Unicode white space removed at both ends, then every trailing "/".
std::string base_url(std::string_view url);
// The configured address as the client uses it, the base of its requests: "http://" put in
// front of one without a scheme (util::web_address, the web view's rule), then parsed as the
// road parses a base address, every trailing "/" removed. White space around it is refused
// (list_dashboards trims what a person typed first). The configuration's judge asks this.
std::expected<std::string, http::AddressError> parse_server_address(std::string_view url);
// "{base}/": the OAuth client id and redirect URI.
std::string client_id(std::string_view base);
// ws/wss URL of the WebSocket API for a base URL (case-sensitive prefix rule).
std::string websocket_url(std::string_view base);

// Logs in, exchanges the code for a token and lists the dashboards over the
// WebSocket API. The URL is taken by parse_server_address as it stands: "ha.local:8123"
// is reached as http://ha.local:8123, "HTTPS://ha" as https://ha, " https://ha" not at all.
// Fails with one German text meant for display.
std::expected<std::vector<HaDashboard>, std::string> list_dashboards(std::string_view url,
                                                                     std::string_view username,
                                                                     std::string_view password,
                                                                     const Options& options = {});

// The WebSocket half: authenticates with the token and asks for
// "lovelace/dashboards/list".
std::expected<std::vector<HaDashboard>, std::string> list_dashboards_ws(
    std::string_view ws_url, std::string_view access_token, const Options& options = {});

// POSTs `body` (compact JSON text) as application/json and returns the parsed
// reply of any JSON kind. Fails with the client's text, "HTTP {status}" for a
// status outside 200–299, or the JSON reader's text.
std::expected<JsonDocument, std::string> post_json(HttpClient& client, std::string_view url,
                                                   std::string_view body);

// The two login-flow request bodies (compact, keys in this order).
std::string login_flow_body(std::string_view client_id);
std::string credentials_body(std::string_view client_id, std::string_view username,
                             std::string_view password);
// The form body of the token request: grant_type, code, client_id.
std::string token_form(std::string_view code, std::string_view client_id);

}  // namespace korvendal::homeassistant

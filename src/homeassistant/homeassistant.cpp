/*
 * Logs in to a Home Assistant server over HTTP, then asks it for its dashboards over a WebSocket.
 * list_dashboards checks the address and the credentials and runs three POSTs whose order is
 * fixed, since each needs the reply before it: the login flow gives a flow_id, the credentials
 * posted to that flow give a code, and request_token trades the code for an access token.
 * list_dashboards_ws then sends the token, waits for the verdict and requests the list. A failure
 * ends the sequence at once and travels up as text in std::expected.
 */
#include "homeassistant/homeassistant.hpp"

#include <fmt/format.h>

#include "homeassistant/text.hpp"
#include "homeassistant/ws_client.hpp"
#include "json/json.hpp"
#include "util/unicode.hpp"
#include "util/web_address.hpp"

namespace korvendal::homeassistant {
namespace {

using Result = std::expected<std::vector<HaDashboard>, std::string>;

// Gives std::unexpected rather than a full std::expected, so the same helper serves functions with
// different value types (a token, a document, a list).
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string auth_message(std::string_view access_token) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("auth");
  w.key("access_token");
  w.string(access_token);
  w.end_object();
  return out;
}

std::string dashboards_command() {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  // list_dashboards_ws accepts only a reply whose id is 1, so this number and that test must
  // change together.
  w.sint(1);
  w.key("type");
  w.string("lovelace/dashboards/list");
  w.end_object();
  return out;
}

// Text that is not JSON counts as null.
JsonDocument parse_frame(std::string text) {
  // The null document has no members, so a caller asking for "type" gets Absent and passes over
  // the frame as unrelated instead of failing.
  auto doc = JsonDocument::parse(std::move(text));
  return doc ? std::move(*doc) : JsonDocument::null();
}

// The access token, or the failure text of the token step.
std::expected<std::string, std::string> request_token(HttpClient& client, std::string_view base,
                                                      std::string_view code, std::string_view cid) {
  auto reply = client.post(fmt::format("{}/auth/token", base), "application/x-www-form-urlencoded",
                           token_form(code, cid));
  if (!reply) {
    // Once the response had started the text goes up bare; a request that got no response is
    // marked with "Token: ".
    if (reply.error().response_started) return fail(std::move(reply.error().text));
    return fail(fmt::format("Token: {}", reply.error().text));
  }
  if (reply->status < 200 || reply->status > 299) return fail("Token-Anfrage von HA abgelehnt.");
  auto doc = JsonDocument::parse(std::move(reply->body));
  if (!doc) return fail(std::move(doc.error()));
  JsonMember token = doc->member("access_token");
  if (!token.is_string()) return fail("HA lieferte kein Zugriffs-Token.");
  return std::move(token.string);
}

}  // namespace

std::string base_url(std::string_view url) {
  std::string_view base = util::trim(url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::expected<std::string, http::AddressError> parse_server_address(std::string_view url) {
  using http::AddressError;
  using http::AddressFault;
  constexpr auto kWeb = http::Schemes::HttpOrHttps;
  // Trimming only shortens, so a different size means there was white space at an end.
  if (util::trim(url).size() != url.size()) {
    return std::unexpected(AddressError{AddressFault::Padding, kWeb, {}});
  }
  auto address = util::web_address(url);
  if (!address) {
    // web_address refuses only a scheme other than http and https.
    std::string scheme(url.substr(0, url.find("://")));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return std::unexpected(AddressError{AddressFault::Scheme, kWeb, std::move(scheme)});
  }
  auto base = http::parse_base_address(address->text, kWeb);
  // Text read as a host because it has no "scheme://", and still no address: most likely a
  // scheme is what it lacks, unless a character it holds is refused whatever the scheme.
  if (!base && address->scheme_added) {
    const AddressFault f = base.error().fault;
    const bool in_any_address = f == AddressFault::Blank || f == AddressFault::Query ||
                                f == AddressFault::Fragment || f == AddressFault::Escape;
    // The empty scheme tells list_dashboards that none was given, so it shows the general words()
    // text instead of quoting a scheme.
    if (!in_any_address) return std::unexpected(AddressError{AddressFault::Scheme, kWeb, {}});
  }
  return base;
}

std::string client_id(std::string_view base) {
  return fmt::format("{}/", base);
}

std::string websocket_url(std::string_view base) {
  if (base.starts_with("https")) return fmt::format("wss{}/api/websocket", base.substr(5));
  if (base.starts_with("http")) return fmt::format("ws{}/api/websocket", base.substr(4));
  return fmt::format("ws://{}/api/websocket", base);
}

std::string login_flow_body(std::string_view cid) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("client_id");
  w.string(cid);
  w.key("handler");
  w.begin_array();
  w.string("homeassistant");
  w.null();
  w.end_array();
  w.key("redirect_uri");
  // The client id doubles as the redirect URI.
  w.string(cid);
  w.end_object();
  return out;
}

std::string credentials_body(std::string_view cid, std::string_view username,
                             std::string_view password) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("client_id");
  w.string(cid);
  w.key("username");
  w.string(username);
  w.key("password");
  w.string(password);
  w.end_object();
  return out;
}

std::string token_form(std::string_view code, std::string_view cid) {
  return fmt::format("grant_type=authorization_code&code={}&client_id={}", form_encode(code),
                     form_encode(cid));
}

std::expected<JsonDocument, std::string> post_json(HttpClient& client, std::string_view url,
                                                   std::string_view body) {
  auto reply = client.post(url, "application/json", body);
  if (!reply) return fail(std::move(reply.error().text));
  if (reply->status < 200 || reply->status > 299)
    return fail(fmt::format("HTTP {}", reply->status));
  return JsonDocument::parse(std::move(reply->body));
}

Result list_dashboards(std::string_view url, std::string_view username, std::string_view password,
                       const Options& options) {
  // base_url serves only this test, so that blanks or slashes alone count as no address
  // configured. The requests use the result of parse_server_address.
  if (base_url(url).empty()) return fail("Keine HA-URL konfiguriert.");
  // Judged as it stands, as the configuration's judge judged it: an address with white space
  // around it is refused here too (the window trims what a person types before it asks).
  auto address = parse_server_address(url);
  if (!address) {
    const http::AddressError& e = address.error();
    if (e.fault == http::AddressFault::Scheme && !e.scheme.empty()) {
      return fail(fmt::format("Ungültige URL: Schema „{}“ ist nicht http oder https.", e.scheme));
    }
    return fail(fmt::format("Ungültige URL: {}.", e.words()));
  }
  const std::string& base = *address;
  // Tested before the client exists, so missing credentials cause no request.
  if (username.empty() || password.empty()) {
    return fail("Benutzer und Passwort werden zum Auflisten benötigt.");
  }
  // One id for all three steps: OAuth ties a code to the client id it was issued for, so the token
  // request must repeat the one the login flow began with.
  const std::string cid = client_id(base);
  auto client = HttpClient::create(options);
  if (!client) return fail(std::move(client.error()));

  auto flow = post_json(*client, fmt::format("{}/auth/login_flow", base), login_flow_body(cid));
  if (!flow) return fail(fmt::format("Login-Flow: {}", flow.error()));
  const JsonMember flow_id = flow->member("flow_id");
  if (!flow_id.is_string()) return fail("HA lieferte keine flow_id.");

  auto login = post_json(*client, fmt::format("{}/auth/login_flow/{}", base, flow_id.string),
                         credentials_body(cid, username, password));
  if (!login) return fail(fmt::format("Anmeldung: {}", login.error()));
  auto members = login->members({"type", "result"});
  // A 2xx status alone does not mean the login succeeded; the reply's "type" decides. Members come
  // in the order asked, so [0] is "type" and [1] is "result", the code. A missing member is Absent
  // and fails these tests like one of the wrong kind.
  if (!members[0].is_string("create_entry")) {
    return fail("Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch.");
  }
  if (!members[1].is_string()) return fail("HA lieferte keinen Auth-Code.");

  auto token = request_token(*client, base, members[1].string, cid);
  if (!token) return fail(std::move(token.error()));
  return list_dashboards_ws(websocket_url(base), *token, options);
}

Result list_dashboards_ws(std::string_view ws_url, std::string_view access_token,
                          const Options& options) {
  using Kind = WsMessage::Kind;
  WsClient ws(options);
  if (auto r = ws.connect(ws_url); !r)
    return fail(fmt::format("WebSocket-Verbindung: {}", r.error()));

  // The greeting (normally "auth_required"), whatever it is, is not looked at.
  (void)ws.receive(WsClient::Clock::now() + options.wait_timeout);

  if (auto r = ws.send_text(auth_message(access_token)); !r) {
    return fail(fmt::format("Auth senden: {}", r.error()));
  }
  // The deadline is set once, before the loop, so skipped frames do not prolong the wait: with the
  // default 60 s, a frame arriving after 50 s leaves 10 s for the verdict.
  for (const auto deadline = WsClient::Clock::now() + options.wait_timeout;;) {
    WsMessage m = ws.receive(deadline);
    if (m.kind == Kind::Error) return fail(fmt::format("WebSocket: {}", m.data));
    if (m.kind == Kind::End) return fail("WebSocket vorzeitig geschlossen.");
    if (m.kind != Kind::Text) continue;
    // The document is a temporary that ends with this statement. The decoded `string` is the
    // member's own copy and outlives it; `raw` would dangle and must not be read here.
    const JsonMember type = parse_frame(std::move(m.data)).member("type");
    if (type.is_string("auth_ok")) break;
    if (type.is_string("auth_invalid")) return fail("HA lehnte das Token ab.");
  }

  if (auto r = ws.send_text(dashboards_command()); !r) {
    return fail(fmt::format("Anfrage senden: {}", r.error()));
  }
  // A new deadline: the answer gets its full wait_timeout however long the verdict took.
  for (const auto deadline = WsClient::Clock::now() + options.wait_timeout;;) {
    WsMessage m = ws.receive(deadline);
    if (m.kind == Kind::Error) return fail(fmt::format("WebSocket: {}", m.data));
    if (m.kind == Kind::End) return fail("WebSocket geschlossen (keine Antwort).");
    if (m.kind != Kind::Text) continue;
    // Kept in a named variable because f[3].raw is a view into its text, which
    // dashboards_from_result still reads.
    const JsonDocument doc = parse_frame(std::move(m.data));
    const auto f = doc.members({"id", "type", "success", "result"});
    // Frames with another id or type, or with none, are skipped and the wait goes on.
    if (f[0].kind != JsonKind::Integer || f[0].integer != 1 || !f[1].is_string("result")) continue;
    // A "success" that is missing or not a boolean counts as a refusal.
    if (f[2].kind != JsonKind::Bool || !f[2].boolean) {
      return fail("HA verweigerte die Dashboard-Liste.");
    }
    // A "result" that is not an array gives an empty list here, not an error.
    return dashboards_from_result(f[3]);
  }
}

}  // namespace korvendal::homeassistant

#pragma once
// A fake Home Assistant on 127.0.0.1 (ephemeral port, plain or TLS): the login
// flow, the token endpoint and the WebSocket API, each able to misbehave on
// script. Every HTTP request (the WebSocket upgrade included) is recorded with
// its raw headers and body, and every frame the client sends on the WebSocket.
//
// Without a script it behaves like the real server: it hands out `flow_id`,
// the authorization code and the access token only for the right client id,
// user name, password and code, and answers "lovelace/dashboards/list".
//
// For the web view it also serves pages (GET):
//   /auth/authorize          login page: a custom element with an open shadow root holding
//                            the user name and password inputs in a form; ?variant=noform
//                            has no form (Enter on the password field sends), ?variant=late
//                            shows the fields after 3 s. Sending posts /auth/login_submit.
//   /, /dash…                dashboard with Home Assistant's shadow-DOM chain (header,
//                            toolbar, side bar in the drawer, #view); /dash-late5 and
//                            /dash-late12 add the side bar after 5 s or 12 s.
//   /other                   a plain page (serve it from another loopback address).
//   /plain                   a page without any colours of its own
// Every page posts what it sees to /report every 500 ms (computed display of the header,
// toolbar and side bar, prefers-color-scheme, the probe input's value, the scroll offset,
// alert calls), so tests read the page through the recorded requests.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvendal::fakes {

struct HaHttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The value of a header (name compared without case), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HaHttpReply {
  enum class Mode {
    Answer,             // status, headers and body
    Silent,             // reads the request and never answers
    CloseWithoutReply,  // closes the connection instead of answering
    TruncatedBody,      // status line and headers, then half the promised body
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::Answer;
};

struct HaWsStep {
  enum class Kind {
    Text,     // send a text frame
    Binary,   // send a binary frame
    Ping,     // send a ping with the payload
    Close,    // start the closing handshake
    Drop,     // close the TCP connection without a close frame
    Reset,    // abort the TCP connection (RST)
    Raw,      // write the payload's bytes as they are (a broken frame)
    Receive,  // wait for the client's next message
    Silence,  // say nothing more and keep the connection open
  };
  Kind kind;
  std::string payload;

  static HaWsStep text(std::string p) { return {Kind::Text, std::move(p)}; }
  static HaWsStep binary(std::string p) { return {Kind::Binary, std::move(p)}; }
  static HaWsStep ping(std::string p) { return {Kind::Ping, std::move(p)}; }
  static HaWsStep close() { return {Kind::Close, {}}; }
  static HaWsStep drop() { return {Kind::Drop, {}}; }
  static HaWsStep reset() { return {Kind::Reset, {}}; }
  static HaWsStep raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  static HaWsStep receive() { return {Kind::Receive, {}}; }
  static HaWsStep silence() { return {Kind::Silence, {}}; }
};

struct HaBehaviour {
  std::string username = "kiosk";
  std::string password = "geheim";
  std::string flow_id = "6f1d0c8e2b";
  std::string auth_code = "code-7c2f";
  std::string access_token = "token-a91e";
  // The `result` array of "lovelace/dashboards/list".
  std::string dashboards =
      R"([{"id":"kiosk","url_path":"dashboard-kiosk","title":"Kiosk","mode":"storage"}])";
  // Replies that replace the real flow, by exact request target.
  std::map<std::string, HaHttpReply> http;
  // Replaces the real WebSocket exchange when set.
  std::optional<std::vector<HaWsStep>> ws_script;
};

struct HaTls {
  std::string cert_pem;  // empty: plain HTTP and ws
  std::string key_pem;
};

struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};
// A fresh P-256 key and a self-signed certificate for `dns_name` (also its SAN).
SelfSignedCert make_self_signed_cert(std::string_view dns_name);

class FakeHomeAssistant {
 public:
  explicit FakeHomeAssistant(HaBehaviour behaviour = {}, HaTls tls = {},
                             std::string_view address = "127.0.0.1");
  ~FakeHomeAssistant();
  FakeHomeAssistant(const FakeHomeAssistant&) = delete;
  FakeHomeAssistant& operator=(const FakeHomeAssistant&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https), with another host name when given.
  std::string url(std::string_view host = "127.0.0.1") const;

  void set_behaviour(HaBehaviour behaviour);

  std::vector<HaHttpRequest> requests() const;
  // The client's frames in order: "text:…", "binary:…", "ping:…", "pong:…", "close".
  std::vector<std::string> ws_frames() const;
  // TLS handshakes that failed (the client refused the certificate, for example).
  int tls_failures() const;
  // WebSocket sessions that have ended (the client went away or the script ended them).
  int ws_sessions_ended() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvendal::fakes

#pragma once
// A fake notify_push WebSocket endpoint on 127.0.0.1 (ephemeral port, ws or wss) at
// "/push/ws". Each connection plays one script; without one left it acts like the real server:
// it reads the user name and the app password, answers "authenticated" (or "err: Invalid
// credentials" and closes) and then listens. Every frame the client sends is recorded per
// connection, together with the upgrade request's headers.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvendal::fakes {

struct PushStep {
  enum class Kind {
    Text,     // send a text frame
    Binary,   // send a binary frame
    Ping,     // send a ping with the payload
    Close,    // start the closing handshake
    Drop,     // close the TCP connection without a close frame
    Receive,  // wait for the client's next message
    Login,    // read two messages and answer like the real server
    Silence,  // send nothing more; keep reading (and recording) until the client goes away
    Raw,      // write the payload's bytes as they are (a broken frame)
  };
  Kind kind;
  std::string payload;

  static PushStep text(std::string p) { return {Kind::Text, std::move(p)}; }
  static PushStep binary(std::string p) { return {Kind::Binary, std::move(p)}; }
  static PushStep ping(std::string p) { return {Kind::Ping, std::move(p)}; }
  static PushStep close() { return {Kind::Close, {}}; }
  static PushStep drop() { return {Kind::Drop, {}}; }
  static PushStep receive() { return {Kind::Receive, {}}; }
  static PushStep login() { return {Kind::Login, {}}; }
  static PushStep silence() { return {Kind::Silence, {}}; }
  static PushStep raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
};

struct PushTls {
  std::string cert_pem;  // empty: plain ws
  std::string key_pem;
};

class FakeNotifyPush {
 public:
  explicit FakeNotifyPush(PushTls tls = {}, std::string user = "anna",
                          std::string password = "AppPw-kx93-Qq2L");
  ~FakeNotifyPush();
  FakeNotifyPush(const FakeNotifyPush&) = delete;
  FakeNotifyPush& operator=(const FakeNotifyPush&) = delete;

  std::uint16_t port() const;
  // "ws://HOST:PORT/push/ws" (or wss).
  std::string url(std::string_view host = "127.0.0.1") const;

  // The script of the next connection that has none yet.
  void add_connection(std::vector<PushStep> steps);

  // Per connection, in order: "text:…", "binary:…", "pong:…", "ping:…", "close".
  std::vector<std::vector<std::string>> frames() const;
  // The upgrade requests' headers (name, value) per connection.
  std::vector<std::vector<std::pair<std::string, std::string>>> upgrade_headers() const;
  int connections() const;
  int tls_failures() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvendal::fakes

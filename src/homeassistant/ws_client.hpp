#pragma once
// A blocking WebSocket client (ws and wss) with a deadline on every step.
//
// The connection is wsclient's (Beast stays there). TLS verifies the peer against the trust
// store, checks the host name (or IP address) and sends SNI for host names.
// Pings are answered with a pong of the same payload while receiving; a close
// frame and the end of the TCP stream both count as the end of the stream.
// Dropping the client closes the TCP connection without a closing handshake.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "homeassistant/options.hpp"

namespace korvendal::homeassistant {

struct WsMessage {
  enum class Kind { Text, Binary, Error, End };
  Kind kind = Kind::End;
  std::string data;  // the payload, or the error text for Error
};

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WsClient(const Options& options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Resolves, connects, runs TLS for wss and the opening handshake (no headers
  // beyond the handshake's own), all within the connect time-out.
  std::expected<void, std::string> connect(std::string_view url);
  // Sends one text frame within the wait time-out.
  std::expected<void, std::string> send_text(std::string_view text);
  // Receives the next data message, the end of the stream or an error, by the deadline.
  WsMessage receive(Clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvendal::homeassistant

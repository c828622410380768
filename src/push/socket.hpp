#pragma once
// The WebSocket connection of the push client (ws and wss), over wsclient's connection.
//
// TLS verifies the peer against the trust store, checks the host name (or address) and sends
// SNI for host names. The opening handshake carries no header of its own. While reading, pings
// are answered with a pong of the same payload, and data frames that are not text are skipped.
// Dropping the socket closes the TCP connection without a close frame.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::push {

struct SocketOptions {
  // PEM file of trusted certificates in place of the system store (tests with their own CA).
  std::optional<std::string> ca_file;
  // Name resolution, TCP, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout{30'000};
  // How often a waiting read looks at the stop flag.
  std::chrono::milliseconds stop_poll{200};
};

struct Frame {
  enum class Kind {
    Text,     // a text message
    End,      // a close frame or the end of the stream
    Error,    // a read error (`data` says which)
    Stopped,  // the stop flag was seen while waiting
  };
  Kind kind = Kind::End;
  std::string data;
};

class PushSocket {
 public:
  explicit PushSocket(SocketOptions options = {});
  ~PushSocket();
  PushSocket(const PushSocket&) = delete;
  PushSocket& operator=(const PushSocket&) = delete;

  // Opens the connection to the URL as given; the error is the cause only.
  std::expected<void, std::string> connect(std::string_view url);
  // One text frame, flushed.
  std::expected<void, std::string> send_text(std::string_view text);
  // Waits without a time limit for the next text message, the end or an error.
  Frame read_text(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvendal::push

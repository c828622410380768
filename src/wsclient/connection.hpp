#pragma once
// A blocking WebSocket client connection (ws and wss) with a deadline on every step.
//
// Beast lives only in connection.cpp. Results are structured; callers word the errors. Every
// failure carries its kind in the HTTP road's table (http/failure.hpp), so a WebSocket that
// cannot connect is told apart the way a request is.
// TLS verifies the peer against the trust store (or the given CA), checks the host name (or
// address) and sends SNI for host names. The opening handshake carries no header of its own.
// While reading, pings are answered with a pong of the same payload; a close frame and the end
// of the TCP stream both count as the end. Dropping the connection closes the TCP connection
// without a closing handshake.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/failure.hpp"

namespace korvendal::wsclient {

struct Url {
  bool tls = false;
  std::string host;         // name or address, without brackets
  std::string port;         // as given, else 443 or 80
  std::string host_header;  // host and port as written
  std::string target;       // path and query, always starting with "/"
};

struct UrlError {
  enum class Kind { Unparsable, Scheme, NoHost };
  Kind kind = Kind::Unparsable;
  std::string scheme;  // for Scheme
};

// A ws or wss URL taken apart.
std::expected<Url, UrlError> parse_url(std::string_view url);

struct Error {
  enum class Kind {
    Timeout,     // the deadline passed; the socket is closed
    Sni,         // the TLS server name could not be set
    Incomplete,  // the step never finished (nothing was left to run)
    Failed,      // `message` says why
  };
  Kind kind = Kind::Failed;
  std::string message;
  http::Failure failure = http::Failure::Other;
};

struct Message {
  enum class Kind {
    Text,
    Binary,
    End,      // a close frame or the end of the stream
    Error,    // `data` says which
    Timeout,  // the deadline passed; the socket is closed
    Stopped,  // the stop flag was seen; the socket is closed
  };
  Kind kind = Kind::End;
  std::string data;
  http::Failure failure = http::Failure::Other;  // Error and Timeout: what ended the read
};

struct Options {
  // Trusted certificates in place of the system store: a PEM file, else PEM text if not empty.
  std::optional<std::string> ca_file;
  std::string ca_pem;
  // A longer message ends the read with an error instead of filling memory.
  std::size_t max_message = 4u << 20;
  // Bounds the opening and closing handshakes inside the stream itself (else unbounded).
  std::optional<std::chrono::milliseconds> handshake_timeout;
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once connect() got as far as creating the stream, whether it then succeeded or not.
  bool started() const;
  // Resolves, connects, runs TLS for wss and the opening handshake by the deadline.
  std::expected<void, Error> connect(const Url& url, Clock::time_point deadline);
  // One text frame, by the deadline, or without one until the write is done.
  std::expected<void, Error> send_text(std::string_view text,
                                       std::optional<Clock::time_point> deadline);
  // The next data message, the end or an error, by the deadline.
  Message read(Clock::time_point deadline);
  // The same without a time limit, looking at `stop` every `poll`.
  Message read(const std::atomic<bool>& stop, std::chrono::milliseconds poll);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvendal::wsclient

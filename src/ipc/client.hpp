#pragma once
// The client side of the service's socket: one connection per request.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/messages.hpp"

namespace korvendal::ipc {

inline constexpr std::string_view kDefaultSocketPath = "/run/korvendal.sock";

// `KORVENDAL_SOCKET` when it is set and valid UTF-8 (an empty value included),
// otherwise "/run/korvendal.sock".
std::string socket_path();
// The same rule for a given value of the variable (absent: unset).
std::string socket_path_from(const char* value);

// Connects to `path`, writes the request as one line, reads one reply line,
// trims it and reads it as a whole `Response`. Every failure (connect, write,
// read, a reply that does not read) comes back as its text. Blocks until the
// service answers or closes; callers that must not wait for ever (the update
// run's confirmation) pass a time-out for the whole exchange.
std::expected<Response, std::string> send_request(
    const std::string& path, const Request& request,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Why a request got no answer. `Unreachable`: nobody serves the socket (no socket file, nothing
// listening, no connection within the connect time-out); `NoAnswer`: a connection was accepted
// but the answer did not come in time (a service that hangs is there, just not answering);
// `Failed`: the service was reached but the exchange failed (access refused, the connection
// closed without an answer, a reply that does not read).
enum class TransportFailure { Unreachable, NoAnswer, Failed };
struct TransportError {
  TransportFailure kind = TransportFailure::Failed;
  std::string text;
  // The operating system's error number behind `text`; 0 when there is none (a time-out, a
  // reply that does not read).
  int os_error = 0;
};
// Separate limits for getting a connection and for the answer after it.
struct RequestTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds answer;
};
std::expected<Response, TransportError> send_request(const std::string& path,
                                                     const Request& request,
                                                     const RequestTimeouts& timeouts);

}  // namespace korvendal::ipc

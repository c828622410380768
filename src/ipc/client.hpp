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

// What an exchange that brought no reply came to, decided here once for every caller by when it
// failed. `Unreachable`: before the request went out (no socket file, nothing listening, no
// connection within the connect time-out, access refused, or no socket to be had here);
// `NoAnswer`: after it went out (no answer within the answer time-out, or the connection closed,
// reset or cut off before a whole answer came: a service that restarts or fails is there and did
// not answer); `UnreadableReply`: a whole reply line came that does not read as a reply (the
// service answered with something this program does not know).
enum class TransportFailure { Unreachable, NoAnswer, UnreadableReply };
// Whether a connect that failed with `os_error` means that nobody serves the socket (no socket
// file, nothing listening at it): the one list of those errors.
bool nobody_serves(int os_error);
struct TransportError {
  TransportFailure kind = TransportFailure::Unreachable;
  // In German; the operating system's words for `os_error` where there is one.
  std::string text;
  // The operating system's error number behind `text`; 0 when there is none (a time-out, a
  // connection closed without an answer, a reply that does not read).
  int os_error = 0;
  // A time-out ended it: connecting (Unreachable) or waiting for the answer (NoAnswer).
  bool timed_out = false;

  // Unreachable because nobody serves the socket: the service process is not there.
  bool nobody_serves() const;
  // Unreachable with no service there to keep its settings: nobody serves the socket, or no
  // connection came within the connect time-out. A socket that refuses this user is not absent.
  bool service_absent() const;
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

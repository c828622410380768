#pragma once
// The one HTTP client road: every request the program sends over HTTP goes through a Session.
//
// One Session per operation (a listing, a copy job, a cache fill, one update run, one Home
// Assistant call); its requests reuse its connections, DNS answers and TLS sessions. It is
// thread-safe: the threads of that operation share it by reference. All calls block the
// calling thread.
//
// Every request is sent with one set of options: a connect time-out, a pace it must keep (a
// stall limit), TLS verified against the system's store (or a given CA), no proxy for
// loopback addresses, the User-Agent "Korvendal", only the request's schemes (for redirects
// too), and redirects by rule (see Redirects).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/error.hpp"
#include "http/message.hpp"
#include "http/pace.hpp"

namespace korvendal::http {

struct Options {
  // A connection (name resolution, TCP and TLS set-up) that takes longer fails as a time-out.
  std::chrono::milliseconds connect_timeout{30'000};
  // A request during which no byte moves for this long fails as a time-out.
  std::chrono::milliseconds stall_timeout{60'000};
  // Bytes a second a transfer must move over every stall_timeout; 0: one byte is enough.
  std::uint64_t rate_floor = 0;
  // Upper bound of a server-given retry-after pause.
  std::chrono::seconds retry_after_cap{300};
  // The pause between tries; default: sleeping the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // True once the operation the requests serve was cancelled: no further try is sent and a
  // pause between tries ends within a tenth of a second, the request failing as Cancelled.
  // With `cancel_transfers`, a transfer under way ends too (within about a second, as often
  // as curl reports progress); without, it is finished first.
  std::function<bool()> cancelled;
  bool cancel_transfers = false;
  // The clock of the pace; default: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Trusted certificates in place of the system store: a PEM file, else PEM text if not empty.
  std::optional<std::string> ca_file;
  std::string ca_pem;
};

// Whether a request is tried once or under the retry rule (retry.hpp).
enum class Tries { Once, UnderRetryRule };

class Session {
 public:
  explicit Session(Options options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Options& options() const { return options_; }

  struct Impl;

 private:
  Options options_;
  std::unique_ptr<Impl> impl_;
  friend Impl& session_impl(Session&);
};

// Sends `request` and hands the final response's body to the sink `on_head` returns; the
// status is not judged here. The URL is parsed by parse_address first: one it refuses is not
// sent. Under the retry rule a retry status is discarded unread and tried again.
std::expected<ResponseHead, Error> send(Session& session, const Request& request,
                                        const HeadHandler& on_head, Tries tries);
// The same with the body read into memory.
std::expected<Response, Error> send(Session& session, const Request& request, Tries tries);

// A Status error for a final status of 400 or more, else nothing.
std::optional<Error> status_error(const ResponseHead& head);

}  // namespace korvendal::http

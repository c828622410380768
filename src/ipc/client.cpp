/*
 * Carries one request to the service over a Unix stream socket and brings back the parsed reply,
 * or a failure that tells how far things got. Both send_request overloads run exchange, which
 * connects, sends, reads up to the first line end and parses; they differ in the limits they pass
 * and in the half of Broken they return. Deadlines are fixed points in time, so partial progress
 * does not extend them. The failure kind follows the phase: Unreachable until connected, NoAnswer
 * afterwards, UnreadableReply only once a whole line has arrived.
 */
#include "ipc/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/failure.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::ipc {

namespace {

// Size of one read, not a limit on the reply, which grows by as many pieces as arrive.
constexpr std::size_t kReadBuffer = 8192;

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes: the poll's error number, or 0
// when the deadline passed. The socket is looked at once more when the time is up, so an answer
// that came in time counts even when this thread only runs again after the deadline.
std::expected<void, int> wait_ready(int fd, short events,
                                    const std::optional<Clock::time_point>& deadline) {
  // Without a deadline nothing is polled; the blocking send or recv that follows does the waiting.
  if (!deadline) return {};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    // A negative time-out would make poll wait for ever, so a passed deadline becomes 0, a mere
    // look. The upper bound keeps the value within int; a longer wait just takes another round.
    const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(errno);
    if (rc == 0 && left <= 0) return std::unexpected(0);
  }
}

}  // namespace

std::string socket_path_from(const char* value) {
  if (value != nullptr && util::is_valid_utf8(value)) return value;
  return std::string(kDefaultSocketPath);
}

std::string socket_path() {
  return socket_path_from(std::getenv("KORVENDAL_SOCKET"));
}

// ENOENT and ENOTDIR mean the path leads to no file, ECONNREFUSED that nothing listens there.
// Other errors, such as EACCES, leave open whether the service runs.
bool nobody_serves(int os_error) {
  return os_error == ENOENT || os_error == ECONNREFUSED || os_error == ENOTDIR;
}

bool TransportError::nobody_serves() const {
  // The namespace is spelled out because the plain name would find this member, which takes no
  // argument.
  return kind == TransportFailure::Unreachable && ipc::nobody_serves(os_error);
}

bool TransportError::service_absent() const {
  // The kind must be checked too: timed_out is also set when a connected service fails to answer
  // in time.
  return kind == TransportFailure::Unreachable && (timed_out || nobody_serves());
}

namespace {

using Deadline = std::optional<Clock::time_point>;

constexpr std::string_view kConnectTimedOut = "Zeitüberschreitung beim Verbinden mit dem Dienst";
constexpr std::string_view kAnswerTimedOut = "Zeitüberschreitung beim Warten auf den Dienst";
constexpr std::string_view kClosedUnanswered =
    "Verbindung ohne Antwort beendet – startet der Dienst neu?";
constexpr std::string_view kCutOff = "Antwort unvollständig – Verbindung vorher beendet";
constexpr std::string_view kUnreadable = "Antwort des Dienstes nicht lesbar";

// A failed exchange: its verdict, and the text the plain send_request has always given for it
// (the operating system's or the reader's).
struct Broken {
  TransportError error;
  std::string said;
};

Broken os_failure(TransportFailure kind, int error_number) {
  std::string text = util::os_failure_text(error_number);
  return {{kind, text, error_number}, text};
}

// For failures without a system error number. An empty `said` means both texts are the same.
Broken broken(TransportFailure kind, std::string_view text, std::string said = {},
              bool timed_out = false) {
  return {{kind, std::string(text), 0, timed_out}, said.empty() ? std::string(text) : said};
}

// Connects; with a deadline a full listen queue is retried until it passes.
std::expected<void, Broken> connect_unix(int fd, const sockaddr_un& addr,
                                         const Deadline& deadline) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (!deadline) {
    if (::connect(fd, sa, sizeof(addr)) == 0) return {};
  } else {
    // Non-blocking, so that a full listen queue fails with EAGAIN instead of holding connect past
    // the deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
      return std::unexpected(os_failure(TransportFailure::Unreachable, errno));
    int rc;
    // Connect comes before the look at the clock, so at least one attempt is made even if the
    // deadline has already passed.
    while ((rc = ::connect(fd, sa, sizeof(addr))) != 0 && (errno == EAGAIN || errno == EINTR)) {
      if (Clock::now() >= *deadline)
        return std::unexpected(
            broken(TransportFailure::Unreachable, kConnectTimedOut, {}, /*timed_out=*/true));
      ::usleep(10'000);
    }
    if (rc == 0) {
      // Blocking mode has to come back: without an answer limit nothing polls, and a non-blocking
      // recv would fail at once with EAGAIN.
      if (::fcntl(fd, F_SETFL, flags) != 0)
        return std::unexpected(os_failure(TransportFailure::Unreachable, errno));
      return {};
    }
  }
  return std::unexpected(os_failure(TransportFailure::Unreachable, errno));
}

// Once connected every failure is the service's silence: the request is out (or going out).
std::expected<void, Broken> wait_or_fail(int fd, short events, const Deadline& deadline) {
  auto ready = wait_ready(fd, events, deadline);
  if (ready) return {};
  // Error number 0 is wait_ready's sign for a passed deadline, not a system error.
  if (ready.error() != 0)
    return std::unexpected(os_failure(TransportFailure::NoAnswer, ready.error()));
  return std::unexpected(
      broken(TransportFailure::NoAnswer, kAnswerTimedOut, {}, /*timed_out=*/true));
}

std::expected<Response, Broken> exchange(const std::string& path, const Request& request,
                                         const Deadline& connect_deadline,
                                         std::optional<std::chrono::milliseconds> answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused as well, keeping one byte for the terminating zero that the cleared
  // addr supplies.
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected(os_failure(TransportFailure::Unreachable, ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  util::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(os_failure(TransportFailure::Unreachable, errno));
  if (auto c = connect_unix(sock.get(), addr, connect_deadline); !c)
    return std::unexpected(std::move(c.error()));
  Deadline deadline;
  // The answer's time starts only now, so a slow connect takes nothing from it: with 5 s allowed
  // and 2 s spent connecting, the deadline lies 7 s after the start.
  if (answer) deadline = Clock::now() + *answer;

  std::string line = serialize_request(request);
  line.push_back('\n');
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (auto ready = wait_or_fail(sock.get(), POLLOUT, deadline); !ready)
      return std::unexpected(std::move(ready.error()));
    // May take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed connection into
    // an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(sock.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(TransportFailure::NoAnswer, errno));
    }
    if (n == 0)
      return std::unexpected(
          broken(TransportFailure::NoAnswer, kClosedUnanswered, "failed to write whole buffer"));
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  bool whole_line = false;
  char buf[kReadBuffer];
  for (;;) {
    if (auto ready = wait_or_fail(sock.get(), POLLIN, deadline); !ready)
      return std::unexpected(std::move(ready.error()));
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(TransportFailure::NoAnswer, errno));
    }
    // End of stream is not yet a failure; what has arrived so far is still judged below.
    if (n == 0) break;
    // Earlier pieces held no line end, so searching the new one is enough. Bytes after the line
    // end are dropped.
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl != nullptr) {
      reply.append(buf, static_cast<std::size_t>(nl - buf + 1));
      whole_line = true;
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // The connection ended before a line end: a reply that reads whole is taken all the same;
  // anything else is a service that went away before its answer was out.
  const auto unread = [&](std::string said) -> Broken {
    if (whole_line) return broken(TransportFailure::UnreadableReply, kUnreadable, std::move(said));
    return broken(TransportFailure::NoAnswer, reply.empty() ? kClosedUnanswered : kCutOff,
                  std::move(said));
  };
  // Checked on the whole reply, not per read, because a read may end in the middle of a multi-byte
  // character.
  if (!util::is_valid_utf8(reply))
    return std::unexpected(unread("stream did not contain valid UTF-8"));
  auto parsed = parse_response(util::trim(reply));
  if (!parsed) return std::unexpected(unread(std::move(parsed.error())));
  return *parsed;
}

}  // namespace

std::expected<Response, std::string> send_request(
    const std::string& path, const Request& request,
    std::optional<std::chrono::milliseconds> timeout) {
  // One limit for the whole exchange; connecting itself waits for the listener.
  auto r = exchange(path, request, std::nullopt, timeout);
  // Returns the reader's or system's wording, so a reply cut off midway gives the parse error
  // here, where the other overload gives kCutOff.
  if (!r) return std::unexpected(std::move(r.error().said));
  return *r;
}

std::expected<Response, TransportError> send_request(const std::string& path,
                                                     const Request& request,
                                                     const RequestTimeouts& timeouts) {
  auto r = exchange(path, request, Clock::now() + timeouts.connect, timeouts.answer);
  if (!r) return std::unexpected(std::move(r.error().error));
  return *r;
}

}  // namespace korvendal::ipc

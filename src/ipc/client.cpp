#include "ipc/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/failure.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::ipc {

namespace {

constexpr std::size_t kReadBuffer = 8192;

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
std::expected<void, std::string> wait_ready(int fd, short events,
                                            const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return {};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0)
      return std::unexpected(std::string("Zeitüberschreitung beim Warten auf den Dienst"));
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(util::os_failure_text(errno));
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

namespace {

using Deadline = std::optional<Clock::time_point>;

TransportError failed(std::string text) {
  return {TransportFailure::Failed, std::move(text)};
}

TransportError failed_os(int error_number) {
  return {TransportFailure::Failed, util::os_failure_text(error_number), error_number};
}

// Connects; with a deadline a full listen queue is retried until it passes.
std::expected<void, TransportError> connect_unix(int fd, const sockaddr_un& addr,
                                                 const Deadline& deadline) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (!deadline) {
    if (::connect(fd, sa, sizeof(addr)) == 0) return {};
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
      return std::unexpected(failed_os(errno));
    int rc;
    while ((rc = ::connect(fd, sa, sizeof(addr))) != 0 && (errno == EAGAIN || errno == EINTR)) {
      if (Clock::now() >= *deadline)
        return std::unexpected(TransportError{TransportFailure::Unreachable,
                                              "Zeitüberschreitung beim Verbinden mit dem Dienst"});
      ::usleep(10'000);
    }
    if (rc == 0) {
      if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(failed_os(errno));
      return {};
    }
  }
  const int e = errno;
  const bool nobody = e == ENOENT || e == ECONNREFUSED || e == ENOTDIR;
  return std::unexpected(
      TransportError{nobody ? TransportFailure::Unreachable : TransportFailure::Failed,
                     util::os_failure_text(e), e});
}

std::expected<Response, TransportError> exchange(const std::string& path, const Request& request,
                                                 const Deadline& connect_deadline,
                                                 std::optional<std::chrono::milliseconds> answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(failed_os(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  util::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(failed_os(errno));
  if (auto c = connect_unix(sock.get(), addr, connect_deadline); !c)
    return std::unexpected(c.error());
  Deadline deadline;
  if (answer) deadline = Clock::now() + *answer;
  // A time-out once connected: somebody took the connection and does not answer.
  auto timed_out = [](const std::string& text) {
    return TransportError{TransportFailure::NoAnswer, text};
  };

  std::string line = serialize_request(request);
  line.push_back('\n');
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (auto ready = wait_ready(sock.get(), POLLOUT, deadline); !ready) {
      return std::unexpected(timed_out(ready.error()));
    }
    const ssize_t n = ::send(sock.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed_os(errno));
    }
    if (n == 0) return std::unexpected(failed("failed to write whole buffer"));
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  char buf[kReadBuffer];
  for (;;) {
    if (auto ready = wait_ready(sock.get(), POLLIN, deadline); !ready) {
      return std::unexpected(timed_out(ready.error()));
    }
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed_os(errno));
    }
    if (n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl != nullptr) {
      reply.append(buf, static_cast<std::size_t>(nl - buf + 1));
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  if (!util::is_valid_utf8(reply))
    return std::unexpected(failed("stream did not contain valid UTF-8"));
  auto parsed = parse_response(util::trim(reply));
  if (!parsed) return std::unexpected(failed(parsed.error()));
  return *parsed;
}

}  // namespace

std::expected<Response, std::string> send_request(
    const std::string& path, const Request& request,
    std::optional<std::chrono::milliseconds> timeout) {
  // One limit for the whole exchange; connecting itself waits for the listener.
  auto r = exchange(path, request, std::nullopt, timeout);
  if (!r) return std::unexpected(std::move(r.error().text));
  return *r;
}

std::expected<Response, TransportError> send_request(const std::string& path,
                                                     const Request& request,
                                                     const RequestTimeouts& timeouts) {
  return exchange(path, request, Clock::now() + timeouts.connect, timeouts.answer);
}

}  // namespace korvendal::ipc

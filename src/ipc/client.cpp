#include "ipc/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    if (rc < 0 && errno != EINTR) return std::unexpected(util::os_error_text(errno));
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

std::expected<Response, std::string> send_request(
    const std::string& path, const Request& request,
    std::optional<std::chrono::milliseconds> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected(util::os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  util::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(util::os_error_text(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(util::os_error_text(errno));
  }

  std::string line = serialize_request(request);
  line.push_back('\n');
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (auto ready = wait_ready(sock.get(), POLLOUT, deadline); !ready) {
      return std::unexpected(ready.error());
    }
    const ssize_t n = ::send(sock.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    sent += static_cast<std::size_t>(n);
  }

  std::string reply;
  char buf[kReadBuffer];
  for (;;) {
    if (auto ready = wait_ready(sock.get(), POLLIN, deadline); !ready) {
      return std::unexpected(ready.error());
    }
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error_text(errno));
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
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_response(util::trim(reply));
}

}  // namespace korvendal::ipc

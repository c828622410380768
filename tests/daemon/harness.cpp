#include "harness.hpp"

#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>

namespace korvendal::daemon::testing {

namespace fs = std::filesystem;

std::expected<ipc::Response, std::string> request_as(uid_t uid, gid_t gid, const std::string& path,
                                                     const ipc::Request& request) {
  auto reply = line_as(uid, gid, path, ipc::serialize_request(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return ipc::parse_response(*reply);
}

std::expected<std::string, std::string> line_as(uid_t uid, gid_t gid, const std::string& path,
                                                std::string line) {
  line += '\n';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(std::string("path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork"));
  if (pid == 0) {
    // Only system calls from here on: the parent runs threads.
    ::close(out[0]);
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(3);
    }
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
      if (n <= 0) ::_exit(4);
      sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
      if (std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("the other user's request failed at step " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
  return reply;
}

Harness::Harness(const fs::path& dir)
    : state(make_daemon_state("0.0.40", (dir / "etc" / "config.json").string())),
      socket_path((dir / "k.sock").string()),
      result_future_(result_.get_future().share()) {}

Harness::~Harness() {
  stop();
}

std::expected<void, std::string> Harness::store_config(config::Config config,
                                                       const fs::path& cache) const {
  config.cache.path = cache.string();
  std::error_code ec;
  fs::create_directories(cache, ec);
  fs::create_directories(fs::path(state->config_path).parent_path(), ec);
  return config::save_config(config, state->config_path);
}

std::optional<std::string> Harness::start(Options options) {
  options.on_listening = [this](std::function<void()> stop) {
    {
      std::lock_guard lock(mutex_);
      stop_ = std::move(stop);
    }
    listening_.set_value();
  };
  options.on_shutdown = [this] {
    ++shutdowns;
    std::lock_guard lock(mutex_);
    if (stop_) stop_();
  };
  if (options.io_threads == 0) options.io_threads = 4;
  if (options.blocking_threads == 0) options.blocking_threads = 4;
  auto listening = listening_.get_future();
  thread_ = std::thread([this, options = std::move(options)]() mutable {
    result_.set_value(daemon_main(state, socket_path, std::move(options)));
  });
  for (;;) {
    if (listening.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      return std::nullopt;
    }
    if (result_future_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      return result_future_.get();
    }
  }
}

std::string Harness::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) stop_();
  }
  if (thread_.joinable()) thread_.join();
  if (result_future_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
    return result_future_.get();
  }
  return {};
}

std::optional<std::string> Harness::wait_ended(std::chrono::milliseconds timeout) {
  if (result_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  if (thread_.joinable()) thread_.join();
  return result_future_.get();
}

RawConn::RawConn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConn::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> RawConn::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_ || !receive(deadline)) return std::nullopt;
  }
}

bool RawConn::readable(std::chrono::milliseconds timeout) {
  if (!buffer_.empty() || eof_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::size_t RawConn::unread_by_peer() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool RawConn::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!receive(deadline)) return false;
  }
  return true;
}

bool RawConn::receive(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
  } else {
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

namespace {
sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}
}  // namespace

NotifySocket::NotifySocket(const fs::path& path) : path_(path.string()) {
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unix_address(path_);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

int NotifySocket::fill() {
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unix_address(path_);
  int n = 0;
  while (::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 1) {
    ++n;
  }
  ::close(sender);
  return n;
}

bool NotifySocket::quiet_for(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!next(quiet)) return true;
  }
  return false;
}

}  // namespace korvendal::daemon::testing

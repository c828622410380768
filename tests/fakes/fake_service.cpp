/*
 * Answers newline-terminated requests on a Unix socket from scripts. The constructor binds the
 * socket and starts the accept thread, which gives each connection a thread running serve; that
 * logs a request, asks next_step for the scripted step and acts on it. The mutex guards the
 * scripts, their positions, the logs and the thread list. One byte written to the stop pipe and
 * never read keeps it readable, so it wakes all the waiting threads when the destructor runs.
 */
#include "fakes/fake_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvendal::fakes {

namespace {
// Waits for `fd` to become readable; false when the stop pipe fired first or `ms` passed.
bool wait_readable(int fd, int stop_fd, int ms = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(p, 2, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // Checked before the data descriptor, so stopping wins over a waiting request. A hangup or
    // error on `fd` counts as readable and is left to the following recv or accept to report.
    if (p[1].revents != 0) return false;
    return true;
  }
}
}  // namespace

FakeService::FakeService(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
  std::error_code ec;
  // bind refuses a path that already exists. The error_code overload keeps a failed removal from
  // throwing.
  std::filesystem::remove(path_, ec);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  // The path must leave room for the terminating zero that the zeroed addr supplies: with Linux's
  // 108-byte sun_path, 107 characters is the longest accepted.
  if (listen_fd_ < 0 || p.size() >= sizeof(addr.sun_path))
    throw std::runtime_error("fake service socket");
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake service bind: " + std::string(std::strerror(errno)));
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the byte wakes the threads, and once the acceptor is joined no connection can
// be added. The list is then swapped out and joined without the lock, because serve needs the
// mutex to finish a request. The pipe is closed last, as the threads poll it until they end.
FakeService::~FakeService() {
  stopping_ = true;
  (void)!::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mutex_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeService::script(const std::string& request_name, std::vector<ServiceStep> steps) {
  std::lock_guard lock(mutex_);
  scripts_[request_name] = std::move(steps);
  // A new script starts at its first step, even if an earlier one for this name was partly used.
  used_[request_name] = 0;
}

ServiceStep FakeService::reply(ipc::Response response, std::chrono::milliseconds delay) {
  return {ServiceStep::Kind::Reply, std::move(response), delay};
}
ServiceStep FakeService::error(std::string message) {
  return reply(ipc::resp::Error{std::move(message)});
}
ServiceStep FakeService::close_without_answer() {
  return {ServiceStep::Kind::Close, {}, {}};
}
ServiceStep FakeService::reset_connection() {
  return {ServiceStep::Kind::Reset, {}, {}};
}
ServiceStep FakeService::never_answer() {
  return {ServiceStep::Kind::Silent, {}, {}};
}

std::vector<std::string> FakeService::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
std::vector<std::string> FakeService::request_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

// Positions are kept per request name, not per connection, so a client that reconnects carries on
// in the same script.
ServiceStep FakeService::next_step(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(name);
  // An empty script is treated like a missing one, which also keeps size() - 1 below from
  // wrapping.
  if (it == scripts_.end() || it->second.empty()) return error("kein Skript für " + name);
  std::size_t& n = used_[name];
  // With two steps, successive requests get index 0, 1, 1, 1.
  const ServiceStep step = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  return step;
}

void FakeService::accept_loop() {
  while (wait_readable(listen_fd_, stop_pipe_[0])) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeService::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // The line's last bytes are only looked at until its step is known: a reset leaves them
    // unread, as a service that died before it read the request would.
    std::size_t unread = 0;
    while (unread == 0) {
      if (!wait_readable(fd, stop_pipe_[0])) {
        ::close(fd);
        return;
      }
      // Peeking leaves the bytes in the socket, so the code can decide how many to consume once it
      // has looked for the line end.
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_PEEK);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      const auto* nl =
          static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(n)));
      if (nl != nullptr) {
        // For "ab\ncd" the newline is at 2, so unread is 3 and "ab" goes into the buffer.
        // Consuming those 3 bytes later leaves "cd" in the socket for the next round.
        unread = static_cast<std::size_t>(nl - chunk + 1);
        buffer.append(chunk, unread - 1);
      } else {
        (void)::recv(fd, chunk, static_cast<std::size_t>(n), 0);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
    const std::string line = std::move(buffer);
    // A moved-from string has unspecified content, so it is emptied before the next line is
    // collected.
    buffer.clear();
    const auto request = ipc::parse_request(line);
    // An unreadable line is logged as "?" and looked up under that name, so a test can script an
    // answer for it.
    const std::string name = request ? std::string(ipc::request_name(*request)) : "?";
    {
      // Logged before the step is carried out, so a request shows up even if it gets no answer.
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      names_.push_back(name);
    }
    const ServiceStep step = next_step(name);
    // Closing a Unix socket with unread data makes Linux report ECONNRESET to the peer, hence the
    // check before the final recv.
    if (step.kind == ServiceStep::Kind::Reset) {
      ::close(fd);
      return;
    }
    (void)::recv(fd, chunk, unread, 0);
    if (step.kind == ServiceStep::Kind::Silent) {
      // Hold the connection open until the fake stops.
      pollfd p{stop_pipe_[0], POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
      return;
    }
    if (step.delay.count() > 0) {
      pollfd p{stop_pipe_[0], POLLIN, 0};
      // A sleep that can be interrupted: 0 means the delay has passed, a positive result means the
      // fake is stopping.
      if (::poll(&p, 1, static_cast<int>(step.delay.count())) > 0) {
        ::close(fd);
        return;
      }
    }
    if (step.kind == ServiceStep::Kind::Close) {
      ::close(fd);
      return;
    }

    const std::string out = ipc::serialize_response(step.reply) + "\n";
    // MSG_NOSIGNAL turns a vanished client into an error return; SIGPIPE would otherwise end the
    // test process.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace korvendal::fakes

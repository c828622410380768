// Load probes for the hardening scenario: holds many connections to the service's socket
// or site (optionally each with an unfinished request line) while a command runs, and
// times one socket request. Loopback and the given socket only; every step is bounded.
//   probe hold-unix PATH COUNT LINE_BYTES -- CMD...
//   probe pipe-unix PATH COUNT REQUESTS -- CMD...   (Status requests, replies never read)
//   probe hold-tcp PORT COUNT -- CMD...
//   probe ask PATH LINE          (prints the reply line, then the milliseconds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void set_timeouts(int fd, int secs) {
  timeval tv{secs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A blocking stream connection with 5 s send and receive time-outs, or -1.
int connect_to(int domain, const sockaddr* addr, socklen_t len) {
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, 5);
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int connect_tcp(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_to(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int run(char** argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int hold(const std::vector<int>& fds, std::size_t written, char** cmd) {
  std::fprintf(stderr, "probe: %zu connections open, %zu bytes written\n", fds.size(), written);
  const int rc = run(cmd);
  for (int fd : fds) ::close(fd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(300);  // never outlives a stuck peer
  if (argc >= 4 && std::string(argv[1]) == "ask") {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_unix(argv[2]);
    if (fd < 0) return 2;
    const std::string line = std::string(argv[3]) + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return 2;
    }
    std::string reply;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("%s\n%lld\n", reply.c_str(), static_cast<long long>(ms));
    ::close(fd);
    return 0;
  }
  if (argc >= 6 && std::string(argv[1]) == "hold-unix" && std::string(argv[5]) == "--") {
    const long count = std::atol(argv[3]);
    const std::size_t bytes = static_cast<std::size_t>(std::atol(argv[4]));
    const std::string partial(bytes, 'x');
    std::vector<int> fds;
    std::size_t written = 0;
    for (long i = 0; i < count; ++i) {
      const int fd = connect_unix(argv[2]);
      if (fd < 0) continue;
      fds.push_back(fd);
      std::size_t off = 0;
      while (off < partial.size()) {
        const ssize_t n = ::send(fd, partial.data() + off, partial.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // closed by the service or no progress
        off += static_cast<std::size_t>(n);
      }
      written += off;
    }
    return hold(fds, written, argv + 6);
  }
  if (argc >= 6 && std::string(argv[1]) == "pipe-unix" && std::string(argv[5]) == "--") {
    // Each connection sends its requests at once and never reads a reply.
    const long count = std::atol(argv[3]);
    std::string lines;
    for (long i = 0; i < std::atol(argv[4]); ++i) lines += "\"Status\"\n";
    std::vector<int> fds;
    std::size_t written = 0;
    for (long i = 0; i < count; ++i) {
      const int fd = connect_unix(argv[2]);
      if (fd < 0) continue;
      fds.push_back(fd);
      const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    return hold(fds, written, argv + 6);
  }
  if (argc >= 5 && std::string(argv[1]) == "hold-tcp" && std::string(argv[4]) == "--") {
    const long count = std::atol(argv[3]);
    std::vector<int> fds;
    for (long i = 0; i < count; ++i) {
      const int fd = connect_tcp(std::atoi(argv[2]));
      if (fd >= 0) fds.push_back(fd);
    }
    return hold(fds, 0, argv + 5);
  }
  std::fprintf(stderr,
               "usage: probe hold-unix PATH N BYTES -- CMD | pipe-unix PATH N REQUESTS -- CMD | "
               "hold-tcp PORT N -- CMD | ask PATH LINE\n");
  return 2;
}

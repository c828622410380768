/*
 * Drives the client end of a TCP connection to a server on the loopback address, with or without
 * TLS, for tests of how that server answers and when it hangs up. A peer is opened first and then
 * owns one socket and one SSL object until it is destroyed. Reads that go through OpenSSL need a
 * completed handshake, while the closure checks look at the raw socket beneath it. Failures come
 * back as null, false or an empty optional, not as exceptions.
 */
#include "tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace korvendal::httpd::test {

namespace {

SSL_CTX* client_context() {
  // Built once on first use and shared by all peers; initialisation of a function-local static is
  // thread-safe.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    // The server's certificate is not checked, so a self-signed one is accepted.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // OpenSSL writes with write(2): a connection the server ended must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    return c;
  }();
  return ctx;
}

// Waits until fd is readable or `limit` passes; false on time-out.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

std::unique_ptr<TlsPeer> TlsPeer::open(std::uint16_t port, const std::string& local_address,
                                       bool handshake) {
  // Each early return below destroys this object, and its destructor releases whatever was
  // acquired so far.
  std::unique_ptr<TlsPeer> peer(new TlsPeer());
  peer->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer->fd_ < 0) return nullptr;
  // Every blocking step is bounded.
  timeval tv{10, 0};
  ::setsockopt(peer->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(peer->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The port stays 0, so the kernel picks a free one; only the source address is the caller's
  // choice.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr) != 1) return nullptr;
  if (::bind(peer->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(peer->fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return nullptr;
  }
  SSL_CTX* ctx = client_context();
  peer->ssl_ = SSL_new(ctx);
  SSL_set_fd(peer->ssl_, peer->fd_);
  SSL_set_tlsext_host_name(peer->ssl_, "localhost");
  // Without the handshake the caller gets a bare TCP connection, on which send() writes plain
  // bytes until handshake() succeeds.
  if (handshake && !peer->handshake()) return nullptr;
  return peer;
}

TlsPeer::~TlsPeer() {
  // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately, after
  // the SSL object that uses it.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool TlsPeer::handshake() {
  tls_ = SSL_connect(ssl_) == 1;
  return tls_;
}

bool TlsPeer::send(std::string_view bytes) {
  if (!tls_)
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  std::size_t written = 0;
  return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
}

std::optional<std::string> TlsPeer::read_head(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    // Bytes OpenSSL has already decrypted are invisible to poll, so waiting while some are pending
    // could time out with data at hand.
    if (SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_readable(fd_, left)) return std::nullopt;
    }
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) return std::nullopt;
    got.append(buf, n);
  }
  // For "HTTP/1.1 200 OK\r\n\r\nabc" the blank line is found at 15, so 19 characters are returned
  // and "abc" is dropped.
  return got.substr(0, got.find("\r\n\r\n") + 4);
}

std::optional<std::string> TlsPeer::read_to_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[4096];
  for (;;) {
    if (SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_readable(fd_, left)) return std::nullopt;
    }
    std::size_t n = 0;
    // Any failed read counts as the end, be it a close_notify or a reset; only passing the
    // deadline yields nullopt.
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) return got;
    got.append(buf, n);
  }
}

// Returns the time from the call until closure. It takes raw records off the socket behind
// OpenSSL's back, so no TLS read can follow.
std::optional<std::chrono::milliseconds> TlsPeer::wait_closed(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) return std::nullopt;
    // Whatever the server still sends (an alert, a close_notify) ends in EOF or a reset.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
  }
}

bool TlsPeer::open_now() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char c = 0;
  // Peeking leaves the byte queued for a later TLS read. Unread data counts as open, EOF as
  // closed.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && errno == EAGAIN);
}

std::string guess_request(const std::string& target, const std::string& user_password) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic {}\r\n\r\n",
                     target, base64(user_password));
}

}  // namespace korvendal::httpd::test

#pragma once
// A raw TLS client for tests that play an attacker against the site: a blocking socket
// bound to a chosen loopback address, OpenSSL without certificate checks, and bytes
// written as given (unfinished heads, missing bodies, floods of guesses).
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "site_harness.hpp"

namespace korvendal::httpd::test {

class TlsPeer {
 public:
  // Connects from `local_address` (any port) to 127.0.0.1:`port`; with `handshake`
  // the TLS handshake is done too. Null when the connection or handshake fails.
  static std::unique_ptr<TlsPeer> open(std::uint16_t port, const std::string& local_address,
                                       bool handshake = true);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool handshake();
  bool send(std::string_view bytes);
  // Reads one HTTP answer head (up to "\r\n\r\n") within `limit`; none when the
  // connection ends or nothing arrives in time.
  std::optional<std::string> read_head(std::chrono::milliseconds limit);
  // Everything the server sends until it ends the connection (TLS close or EOF) within
  // `limit`; none when it is still open then.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit);
  // Waits up to `limit` for the server to end the connection; returns the time it took,
  // or none when it was still open.
  std::optional<std::chrono::milliseconds> wait_closed(std::chrono::milliseconds limit);
  // True while the server has not ended the connection (nothing waits).
  bool open_now();

 private:
  TlsPeer() = default;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
};

// "GET {target}" with the given Basic credentials ("user:password"), kept alive.
std::string guess_request(const std::string& target, const std::string& user_password);

}  // namespace korvendal::httpd::test

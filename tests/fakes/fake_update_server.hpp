#pragma once
// A small web server on 127.0.0.1 (ephemeral port) that serves fixed files, as the remote
// update source in tests. It speaks HTTPS with a certificate of its own test CA (made with the
// openssl program in a private folder, removed with the server), or plain HTTP when asked. It
// records the path of every request.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvendal::fakes {

class FakeUpdateServer {
 public:
  enum class Transport { Https, PlainHttp };

  // How a reply's body goes out.
  struct Sending {
    std::size_t trickle = 0;
    bool chunked = false;
  };

  explicit FakeUpdateServer(Transport transport = Transport::Https);
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // "https://127.0.0.1:PORT" ("http://…" for plain HTTP)
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  // The test CA's certificate (PEM) that signed the server's; empty for plain HTTP.
  std::filesystem::path ca_file() const;
  // TLS handshakes that failed (a client that did not trust the certificate).
  int tls_failures() const { return tls_failures_.load(); }

  // Answers GET `path` with `status` and `body`; unknown paths get 404.
  void set_file(const std::string& path, std::string body, int status = 200);
  // Answers GET `path` with `body` sent `step` bytes at a time, a short pause between steps,
  // until it is sent, the client goes or `end_trickles` is called.
  void set_trickled_file(const std::string& path, std::string body, std::size_t step);
  // Answers GET `path` with `body` in chunks, without announcing its length.
  void set_chunked_file(const std::string& path, std::string body);
  // Ends every trickled reply now and later ones at once.
  void end_trickles() { trickles_ended_ = true; }
  // Answers GET `path` with 302 to `location`.
  void set_redirect(const std::string& path, const std::string& location);
  void clear();
  // Request targets in the order they arrived.
  std::vector<std::string> requests() const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;
    std::size_t trickle = 0;  // bytes a step; 0: all at once
    bool chunked = false;
  };
  struct Impl;
  void serve();
  Reply reply_for(const std::string& target);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> tls_failures_{0};
  std::atomic<bool> trickles_ended_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> files_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace korvendal::fakes

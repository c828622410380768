#pragma once
// A small web server on 127.0.0.1 (ephemeral port) that serves fixed files, as the remote
// update source in tests. It speaks HTTPS with a certificate of its own test CA (made with the
// openssl program in a private folder, removed with the server), or plain HTTP when asked. It
// records the path and the Range header of every request. Bodies can go out at a set rate,
// be cut off, and answer a Range request with the part asked for (or ignore it).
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
    std::size_t rate = 0;                       // bytes a second; 0: as fast as it goes
    std::size_t cut_after = std::string::npos;  // body bytes sent before the connection closes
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
  // Answers GET `path` with `body`, but closes the connection after `bytes` of it (the length
  // announced is the whole one's).
  void set_cut_file(const std::string& path, std::string body, std::size_t bytes);
  // Sends every body at `bytes_per_second` (0: as fast as it goes).
  void set_rate(std::size_t bytes_per_second) { rate_ = bytes_per_second; }
  // Whether "Range: bytes=N-" is answered with 206 and the rest from N (the default), or
  // ignored with the whole body and 200.
  void set_ranges(bool honoured) { ranges_ = honoured; }
  // Ends every trickled or rate-limited reply now and later ones at once.
  void end_trickles() { trickles_ended_ = true; }
  // Answers GET `path` with 302 to `location`.
  void set_redirect(const std::string& path, const std::string& location);
  void clear();
  // Request targets in the order they arrived.
  std::vector<std::string> requests() const;
  // Their Range headers, in the same order ("" for none).
  std::vector<std::string> ranges() const;

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;
    std::size_t trickle = 0;  // bytes a step; 0: all at once
    bool chunked = false;
    std::size_t cut_after = std::string::npos;
    std::string content_range = {};
  };
  struct Impl;
  void serve();
  Reply reply_for(const std::string& target, const std::string& range);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> tls_failures_{0};
  std::atomic<bool> trickles_ended_{false};
  std::atomic<std::size_t> rate_{0};
  std::atomic<bool> ranges_{true};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> files_;
  std::vector<std::string> requests_;
  std::vector<std::string> ranges_asked_;
  std::thread thread_;
};

}  // namespace korvendal::fakes

#pragma once
// The site started in-process for tests and benchmarks: a temp folder with
// config.json and a fresh certificate, a fake service behind the site's
// ServiceLink, an io_context on a few threads, and a libcurl client over real TLS.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "fsops/stick_places.hpp"
#include "httpd/server.hpp"
#include "httpd/state.hpp"
#include "support/temp_dir.hpp"

namespace korvendal::httpd::test {

// A cheap Argon2id hash (tiny memory and time cost) for the password: checks stay
// fast under the sanitizers; the verifier takes the cost from the PHC string.
std::string cheap_hash(const std::string& password);

// Self-signed certificate for "localhost" (openssl req), written to dir.
void make_certificate(const std::filesystem::path& dir);

// Base64 of `text` with padding (Basic credentials).
std::string base64(std::string_view text);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// The service as far as the site sees it.
class FakeService {
 public:
  ServiceLink link();
  void set_copy(const records::CopyStatus& status);
  void push(LogLevel level, std::string message, std::uint64_t ts);
  std::vector<LogLine> log() const;  // oldest first
  int cache_fills() const;
  std::vector<std::uint8_t> update_windows() const;  // hours, in call order

 private:
  mutable std::mutex mutex_;
  records::CopyStatus copy_;
  std::vector<LogLine> log_;
  int fills_ = 0;
  std::vector<std::uint8_t> windows_;
};

struct HttpResult {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds elapsed{0};
  long new_connections = 0;  // connections this call had to open
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::optional<std::string> content_type = "application/x-www-form-urlencoded";
  std::optional<std::string> user_password;  // Basic credentials "user:password"
};

// A client with one kept-alive connection (reused across calls).
class Client {
 public:
  // `local_address`: the loopback address to connect from (another client's address).
  Client(std::uint16_t port, std::filesystem::path ca_file,
         std::optional<std::string> local_address = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  HttpResult call(const HttpCall& call);
  HttpResult get(const std::string& target, std::optional<std::string> user_password = {});

 private:
  std::uint16_t port_;
  std::filesystem::path ca_file_;
  std::optional<std::string> local_address_;
  void* curl_;
};

struct SiteHarnessOptions {
  SiteOptions site;
  // The mount table and the stick folders of the service's modules; the default table is
  // one of the harness's own.
  std::filesystem::path proc_mounts = "/proc/mounts";
  std::vector<std::string> stick_prefixes = fsops::stick_places();
  // Limits and time-outs of the server (its address, port and certificate are the harness's).
  ServerConfig server;
  std::optional<std::string> password;  // stored as a cheap hash in config.json
  bool production_hash = false;         // hash it with the production cost instead
  unsigned io_threads = 4;
  std::string version = "0.0.40";
  // Whether a copy is writing onto the stick at a mount point (the service's state); empty:
  // none is.
  std::function<bool(const std::string& mountpoint)> copy_runs_on;
};

class SiteHarness {
 public:
  explicit SiteHarness(SiteHarnessOptions options = {});
  ~SiteHarness();
  SiteHarness(const SiteHarness&) = delete;
  SiteHarness& operator=(const SiteHarness&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_file() const { return dir_ / "config.json"; }
  std::filesystem::path cert_file() const { return dir_ / "cert.pem"; }
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  FakeService& service() { return *service_; }
  WebState& state() { return *state_; }
  std::unique_ptr<Client> client() const;

  // Stores `password` (cheap hash, or with `production` the real cost) or no hash.
  void set_password(const std::optional<std::string>& password, bool production = false);
  // A fake program in bin/ (a shell script body).
  void fake_program(const std::string& name, const std::string& body);

 private:
  void shutdown();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<korvendal::testing::TempDir> temp_;
  std::filesystem::path dir_;  // temp_'s
  std::shared_ptr<FakeService> service_;
  std::shared_ptr<WebState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace korvendal::httpd::test

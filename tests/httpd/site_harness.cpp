/*
 * Runs the real site inside the test process and talks to it over TLS. The harness fills a
 * temporary folder with a certificate and a config file, joins a fake service to the real modules,
 * and serves the site on a free loopback port from its own io threads. Clients send requests
 * through curl and trust just that certificate, while the fake service records, under one mutex,
 * what the site asked of it. The files must exist before the site state is created, and on
 * shutdown the worker pools are joined before the io threads stop.
 */
#include "site_harness.hpp"

#include <argon2.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "cache/folder.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/services_real.hpp"
#include "daemon/site_link.hpp"
#include "httpd/async.hpp"
#include "httpd/listener.hpp"
#include "httpd/server.hpp"
#include "update/package.hpp"
#include "util/process.hpp"

namespace korvendal::httpd::test {

namespace fs = std::filesystem;

// Makes an Argon2id hash at the lowest cost the library accepts, one pass over 8 KiB in one lane,
// so that logins in tests take little time. The encoded text carries these parameters, so a
// verifier reads them from there. The fixed 16-byte salt gives the same text for the same
// password.
std::string cheap_hash(const std::string& password) {
  const std::string salt = "kv-test-salt-16b";
  char encoded[256] = {};
  const int rc = argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(),
                                       salt.size(), 32, encoded, sizeof encoded);
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  return encoded;
}

// Makes a self-signed certificate that also serves as the client's trust anchor. The name
// localhost has to be in it because curl compares it with the host in the URL, and -nodes leaves
// the key without a passphrase so the server can load it unattended.
void make_certificate(const fs::path& dir) {
  auto r = util::run_process(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "2",
                  "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  if (!r || !r->success()) {
    // Two failures are told apart: the program could not be run, or it ran and ended badly, in
    // which case its own error output is reported.
    throw std::runtime_error("openssl req: " + (r ? r->err_text() : r.error()));
  }
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base64(std::string_view s) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The sum stands on the left because size() - 2 would wrap round for inputs shorter than two
  // bytes. Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46 and so
  // "TWFu".
  for (; i + 2 < s.size(); i += 3) {
    // Without the casts a byte from 0x80 up could be negative as a char and would spread ones over
    // the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                       (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  // One byte left over fills two characters and two padding signs, so "M" gives "TQ==". Two bytes
  // fill three characters, so "Ma" gives "TWE=".
  if (s.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    const unsigned v =
        (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read or run at once.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// ---------------------------------------------------------------------------

ServiceLink FakeService::link() {
  // The functions set here capture this object by pointer, so it has to outlive the link and
  // whatever the link is moved into.
  ServiceLink l;
  l.copy_status = [this] {
    std::lock_guard lock(mutex_);
    return copy_;
  };
  // The log is kept oldest first and handed out newest first, with at most n lines.
  l.recent_log = [this](std::size_t n) {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> out;
    for (auto it = log_.rbegin(); it != log_.rend() && out.size() < n; ++it) out.push_back(*it);
    return out;
  };
  // The time is fixed, so log lines shown by the site do not depend on the clock.
  l.log = [this](LogLevel level, std::string message) {
    push(level, std::move(message), 1700000000);
  };
  l.start_cache_fill = [this](const fs::path&) {
    {
      // This lock ends with its block, before push takes the same mutex. A std::mutex cannot be
      // locked twice by one thread.
      std::lock_guard lock(mutex_);
      ++fills_;
    }
    push(LogLevel::Info, "Cache-Füllung gestartet", 1700000000);
  };
  // The service's folder judges; the drop-in follows a changed hour.
  l.config_checks.folders.cache = [](const std::string& dir) -> std::optional<std::string> {
    // The answer is turned round: the judge returns an error for a bad folder, while the link
    // expects text for a refusal and nothing for consent.
    auto judged = cache::judge_cache_folder(dir);
    if (judged) return std::nullopt;
    return judged.error();
  };
  l.config_checks.folders.update = [](const std::string& dir) {
    return update::update_folder_refusal(dir);
  };
  // Its address judges: each client's own parse.
  l.config_checks.addresses = daemon::client_address_judges();
  l.config_checks.stored = [this](const config::Config& before, const config::Config& after) {
    // An unchanged hour leaves no entry, so the list holds one value for each save that altered
    // it, in order.
    if (before.update.window_hour == after.update.window_hour) return;
    std::lock_guard lock(mutex_);
    windows_.push_back(after.update.window_hour);
  };
  return l;
}

void FakeService::set_copy(const records::CopyStatus& status) {
  std::lock_guard lock(mutex_);
  copy_ = status;
}

void FakeService::push(LogLevel level, std::string message, std::uint64_t ts) {
  std::lock_guard lock(mutex_);
  // The oldest line goes before the new one is added, so the log holds at most 200 lines.
  if (log_.size() == 200) log_.erase(log_.begin());
  log_.push_back(LogLine{ts, level, std::move(message)});
}

// Returns a copy made while the lock is held, so a test can look through it while server threads
// go on logging.
std::vector<LogLine> FakeService::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::uint8_t> FakeService::update_windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

int FakeService::cache_fills() const {
  std::lock_guard lock(mutex_);
  return fills_;
}

// ---------------------------------------------------------------------------

std::optional<std::string> HttpResult::header(std::string_view name) const {
  // Header names are compared without regard to case, as HTTP requires, and the first match wins.
  // The lengths are compared first because std::equal would otherwise read past the end of a
  // shorter name.
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {
// curl may deliver a body in several pieces, so each is appended. Returning any other count than
// the one received makes curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) headers->clear();  // a 100 Continue came first
  // The split is at the first colon, so a value such as a URL keeps its own. The blank line that
  // ends the headers has none and is passed over.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}
}  // namespace

Client::Client(std::uint16_t port, fs::path ca_file, std::optional<std::string> local_address)
    : port_(port),
      ca_file_(std::move(ca_file)),
      local_address_(std::move(local_address)),
      curl_(curl_easy_init()) {}

Client::~Client() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResult Client::call(const HttpCall& c) {
  CURL* curl = static_cast<CURL*>(curl_);
  // The reset clears the options of the last call but keeps open connections, so a second request
  // can reuse the first one's.
  curl_easy_reset(curl);
  HttpResult result;
  const std::string url = fmt::format("https://localhost:{}{}", port_, c.target);
  const std::string resolve = fmt::format("localhost:{}:127.0.0.1", port_);
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  curl_slist* headers = nullptr;
  for (const auto& h : c.headers) headers = curl_slist_append(headers, h.c_str());
  if (c.body && c.content_type) {
    headers = curl_slist_append(headers, ("Content-Type: " + *c.content_type).c_str());
  } else if (c.body) {
    // A header with nothing after the colon tells curl to leave it out. Otherwise curl would add
    // its own form content type, and a request without one could not be tested.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  // Keeps curl from announcing a larger body and waiting for the server's consent before sending
  // it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The prefix makes curl take the text as a host or address, not as the name of a network
  // interface.
  const std::string local = local_address_ ? "host!" + *local_address_ : std::string();
  if (local_address_) curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  if (c.user_password) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, c.user_password->c_str());
  }
  if (c.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string& body = c.body ? *c.body : std::string();
    // The size has to be set before the body is copied. Without it curl would measure the text
    // itself and stop at the first zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (c.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  }
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(curl);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // curl does not copy these lists, so they have to last until the transfer is over. They are
  // freed before the throw below so that a failed call does not leak them.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolves);
  // Only a failed transfer throws. An HTTP error such as 404 or 500 is an ordinary result with its
  // status filled in.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &result.new_connections);
  return result;
}

HttpResult Client::get(const std::string& target, std::optional<std::string> user_password) {
  HttpCall c;
  c.target = target;
  c.user_password = std::move(user_password);
  return call(c);
}

// ---------------------------------------------------------------------------

struct SiteHarness::Impl {
  boost::asio::io_context io;
  // Keeps run() from returning while there is nothing to do, so the threads stay until shutdown.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

SiteHarness::SiteHarness(SiteHarnessOptions options) : impl_(std::make_unique<Impl>()) {
  dir_ = temp_.emplace().path();
  fs::create_directories(bin_dir());
  make_certificate(dir_);
  set_password(options.password, options.production_hash);

  service_ = std::make_shared<FakeService>();
  // The cache folder, the mounts and the programs through the service's real modules, on the
  // fixture's mount table, stick folders and fake programs; a test that names no mount table
  // gets one of its own.
  if (options.proc_mounts == SiteHarnessOptions{}.proc_mounts) {
    options.proc_mounts = dir_ / "mounts";
    write_file(options.proc_mounts, "/dev/root / ext4 rw 0 0\n");
  }
  mounts::Host host;
  host.proc_mounts = options.proc_mounts.string();
  host.stick_prefixes = options.stick_prefixes;
  host.media_dir = (dir_ / "media").string();
  // Programs are looked up in the fixture's folder, where fake_program puts its scripts, so the
  // modules run those and not the system's.
  host.run.search_path = bin_dir().string();
  ServiceLink link = service_->link();
  daemon::link_site_to_modules(link, std::make_shared<daemon::RealModules>(std::move(host)),
                               options.copy_runs_on);
  state_ = WebState::create(options.version, config_file(), std::move(link), options.site);

  ServerConfig server = options.server;
  server.address = "127.0.0.1";
  server.cert_pem = read_file(dir_ / "cert.pem");
  server.key_pem = read_file(dir_ / "key.pem");
  // The site's listener as the service makes its own, on a port the system picks.
  auto serving = make_site_serving(server, state_);
  if (!serving) throw std::runtime_error(serving.error());
  auto acceptor =
      listen_on(impl_->io.get_executor(), boost::asio::ip::make_address_v4(server.address), 0);
  if (!acceptor) throw std::runtime_error(acceptor.error().message());
  // Port 0 let the system choose, so the real number is known only once the socket is bound.
  // Clients take it from here.
  port_ = (*acceptor)->local_endpoint().port();
  // This merely queues the accept loop. It starts to run with the threads below, when everything
  // it uses has been set up.
  boost::asio::co_spawn(impl_->io, accept_loop(*acceptor, *serving, impl_->io.get_executor()),
                        boost::asio::detached);
  for (unsigned i = 0; i < options.io_threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

SiteHarness::~SiteHarness() {
  shutdown();
}

void SiteHarness::shutdown() {
  // A test may shut down early and the destructor calls this again, so the second call has to do
  // nothing.
  if (!impl_) return;
  // Let blocking work finish while the io threads still take its completions.
  state_->pools().argon2.join();
  state_->pools().blocking.join();
  impl_->work.reset();
  // The accept loop would wait for connections without end, so giving up the work guard is not
  // enough to make run() return.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  // The io context goes first because coroutines still suspended in it are destroyed with it and
  // may refer to the site state. The folder goes last, after its users.
  impl_.reset();
  state_.reset();
  temp_.reset();
}

std::unique_ptr<Client> SiteHarness::client() const {
  // Each client has its own curl handle and therefore its own connections.
  return std::make_unique<Client>(port_, dir_ / "cert.pem");
}

// Writes a whole new config, so settings changed earlier return to their defaults. Without a
// password no hash is set. The production choice uses the program's own hashing in place of the
// cheap one.
void SiteHarness::set_password(const std::optional<std::string>& password, bool production) {
  config::Config c;
  if (password && production) {
    auto h = config::hash_password(*password);
    if (!h) throw std::runtime_error(h.error());
    c.passwords.https_hash = *h;
  } else if (password) {
    c.passwords.https_hash = cheap_hash(*password);
  }
  // Keeps the cache inside the temporary folder and away from the default place on the machine.
  c.cache.path = (dir_ / "cache").string();
  auto saved = config::save_config(c, config_file());
  if (!saved) throw std::runtime_error(saved.error());
}

// Puts a shell script where the modules look for programs, replacing an earlier one of the same
// name. The execute bit is needed because write_file does not set it.
void SiteHarness::fake_program(const std::string& name, const std::string& body) {
  const auto p = bin_dir() / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

}  // namespace korvendal::httpd::test

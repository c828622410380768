/*
 * Serves files from memory over HTTP or HTTPS on a loopback port, with replies that can be
 * trickled, rate-limited, chunked, cut short or redirected. The set_ methods fill a table of
 * replies by path; one thread runs serve, which accepts a connection, looks up each request
 * through reply_for and writes the result at once or through send_paced. The mutex guards the
 * table and the request logs. Connections are handled one after another, so a second client waits
 * until the first is done. For HTTPS the constructor creates a throwaway CA, whose certificate
 * ca_file gives to clients.
 */
#include "fakes/fake_update_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; it passes the test's own environment to the child.
extern char** environ;

namespace korvendal::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Runs the openssl program quietly; throws when it fails (a fake without its certificate
// cannot serve).
void openssl(std::vector<std::string> args) {
  // argv[0] is by convention the program's name, which makes args[1] the subcommand quoted in the
  // error below.
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must not change until the spawn. The null
  // pointer added next ends the array.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null too, so openssl meets an end of file instead of waiting at a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly and does not report through errno.
  if (rc != 0) throw std::runtime_error("openssl not runnable");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An openssl ended by a signal counts as failed too, since it has no exit status to look at.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed");
  }
}

// A CA and a server certificate for 127.0.0.1 and localhost that it signed, in `dir`.
void make_test_ca(const fs::path& dir) {
  const std::string ca_key = (dir / "ca.key").string();
  const std::string ca = (dir / "ca.pem").string();
  const std::string key = (dir / "server.key").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  // Three runs build the chain: a self-signed CA, a key with a signing request for the server, and
  // the server certificate signed by that CA. The keys carry no passphrase, because nobody is
  // there to type one.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-days", "2", "-subj", "/CN=korvendal test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
           "-keyout", ca_key, "-out", ca});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
           "/CN=localhost", "-keyout", key, "-out", csr});
  // Clients check the host against subjectAltName, and base_url uses the IP address, so it needs
  // an IP entry. The temporary stream is closed at the end of this statement, so the file is
  // complete before openssl reads it.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n";
  openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
           "-extfile", ext, "-out", (dir / "server.pem").string()});
}

}  // namespace

// The io_context is never run: the socket calls here are blocking ones. It is declared before the
// acceptor that is built on it and so outlives it.
struct FakeUpdateServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stop{false};
  std::optional<korvendal::testing::TempDir> certificates;  // for HTTPS only
  fs::path dir;                                             // its, or empty
  std::optional<ssl::context> tls;
};

FakeUpdateServer::FakeUpdateServer(Transport transport) : impl_(std::make_unique<Impl>()) {
  if (transport == Transport::Https) {
    // The TempDir is kept in Impl so that ca.pem stays on disk for clients as long as the server
    // exists.
    impl_->dir = impl_->certificates.emplace().path();
    make_test_ca(impl_->dir);
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file((impl_->dir / "server.pem").string());
    impl_->tls->use_private_key_file((impl_->dir / "server.key").string(), ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free one, which is read back after the bind.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, because serve uses the acceptor and the TLS context. The socket already listens,
  // so a client may connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeUpdateServer::~FakeUpdateServer() {
  // Set before the connect below: serve looks at the flag when accept returns and leaves without
  // answering that connection.
  impl_->stop = true;
  // Wakes the blocking accept.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  if (thread_.joinable()) thread_.join();
}

std::string FakeUpdateServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Gives an empty path for plain HTTP, where no certificates are made.
fs::path FakeUpdateServer::ca_file() const {
  return impl_->dir.empty() ? fs::path() : impl_->dir / "ca.pem";
}

void FakeUpdateServer::set_file(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  // Replaces the whole entry, so a trickle, chunked or cut setting made earlier for this path is
  // gone.
  files_[path] = Reply{status, std::move(body), {}};
}

void FakeUpdateServer::set_trickled_file(const std::string& path, std::string body,
                                         std::size_t step) {
  std::lock_guard lock(mutex_);
  Reply r{200, std::move(body), {}};
  // Zero means "not trickled" to the sending code, so a step of 0 is raised to 1 byte.
  r.trickle = step == 0 ? 1 : step;
  files_[path] = std::move(r);
}

void FakeUpdateServer::set_chunked_file(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  Reply r{200, std::move(body), {}};
  r.chunked = true;
  files_[path] = std::move(r);
}

void FakeUpdateServer::set_cut_file(const std::string& path, std::string body, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Reply r{200, std::move(body), {}};
  // Counted from the start of the body; 0 sends the header alone, which still announces the full
  // length.
  r.cut_after = bytes;
  files_[path] = std::move(r);
}

void FakeUpdateServer::set_redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mutex_);
  files_[path] = Reply{302, {}, location};
}

// Forgets the request logs along with the files, so a test can count afresh.
void FakeUpdateServer::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
  requests_.clear();
  ranges_asked_.clear();
}

std::vector<std::string> FakeUpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeUpdateServer::ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_asked_;
}

// Logs the target and the Range text together, with an empty text when there was none, so equal
// indexes in the two logs belong to one request. Requests that end in 404 are logged too.
FakeUpdateServer::Reply FakeUpdateServer::reply_for(const std::string& target,
                                                    const std::string& range) {
  std::lock_guard lock(mutex_);
  requests_.push_back(target);
  ranges_asked_.push_back(range);
  auto it = files_.find(target);
  if (it == files_.end()) return Reply{404, "not found", {}};
  // Works on a copy: cutting it to the range leaves the stored file whole for the next request.
  Reply r = it->second;
  // "bytes=N-", the one form the program asks for.
  constexpr std::string_view kPrefix = "bytes=";
  if (!ranges_ || r.status != 200 || !range.starts_with(kPrefix) || !range.ends_with('-')) {
    return r;
  }
  // For "bytes=100-" this takes 10 - 6 - 1 = 3 characters, "100". For "bytes=-" nothing is left,
  // stoull throws and the whole file is sent.
  const std::string from_text = range.substr(kPrefix.size(), range.size() - kPrefix.size() - 1);
  const std::size_t size = r.body.size();
  std::size_t from = 0;
  try {
    from = std::stoull(from_text);
  } catch (...) {
    return r;
  }
  if (from >= size) {
    Reply refused{416, "", {}};
    refused.content_range = "bytes */" + std::to_string(size);
    return refused;
  }
  // Asking for 4 onwards of a 10-byte file gives "bytes 4-9/10" and a 6-byte body.
  r.status = 206;
  r.content_range =
      "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
  r.body = r.body.substr(from);
  // The cut is a position in the full file, so it shifts with the range: a cut at 6 leaves 2 bytes
  // when starting from 4, and none when starting from 8. A resumed download thus stops at the same
  // place.
  if (r.cut_after != std::string::npos) r.cut_after = r.cut_after > from ? r.cut_after - from : 0;
  return r;
}

namespace {

// Sends the header with the whole body's length, then the body a few bytes at a time: `step`
// bytes every 20 ms, or at `rate` bytes a second, up to `cut` bytes. Always ends the
// connection (false).
template <class Stream>
bool send_paced(Stream& stream, http::response<http::string_body>& res,
                const FakeUpdateServer::Sending& how, const std::atomic<bool>& ended) {
  using Clock = std::chrono::steady_clock;
  beast::error_code ec;
  // A copy of the header with an empty body type, so it can go out alone while the body follows in
  // slices.
  http::response<http::empty_body> head{res.result(), res.version()};
  for (const auto& field : res.base()) head.set(field.name_string(), field.value());
  // Announces the full body even if less will be sent; that is how a client notices a cut.
  head.content_length(res.body().size());
  head.keep_alive(false);
  http::response_serializer<http::empty_body> sr{head};
  http::write_header(stream, sr, ec);
  if (ec) return false;
  const std::string& body = res.body();
  // Without a cut, cut_after is the largest size_t, so the minimum is the body's size.
  const std::size_t end = std::min(how.cut_after, body.size());
  // A rate takes precedence over a trickle and is split into 50 slices a second: 100000 bytes a
  // second gives 2000 per slice, and a rate below 50 is raised to 1 byte. With a cut alone,
  // everything goes in one slice. The step is at least 1 there even if nothing is to be sent.
  const std::size_t step = how.rate > 0      ? std::max<std::size_t>(how.rate / 50, 1)
                           : how.trickle > 0 ? how.trickle
                                             : std::max<std::size_t>(end, 1);
  const auto start = Clock::now();
  // The flag is looked at between slices, so setting it ends the reply early with the body
  // incomplete.
  for (std::size_t at = 0; at < end && !ended; at += step) {
    asio::write(stream, asio::buffer(body.data() + at, std::min(step, end - at)), ec);
    if (ec) return false;
    if (how.rate > 0) {
      // Deadlines count from the start, so time spent writing does not add up. At 1000 bytes a
      // second with 20-byte slices, the slice at 180 is due at 200 / 1000 = 0.2 s.
      const auto due = std::chrono::duration<double>(static_cast<double>(at + step) /
                                                     static_cast<double>(how.rate));
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(due));
    } else if (how.trickle > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

template <class Stream>
void answer_requests(
    Stream& stream,
    const std::function<FakeUpdateServer::Sending(const http::request<http::string_body>&,
                                                  http::response<http::string_body>&)>& reply,
    const std::atomic<bool>& trickles_ended) {
  // Kept across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    // The callback fills in the response and returns separately how its body is to be sent.
    const FakeUpdateServer::Sending how = reply(req, res);
    res.keep_alive(req.keep_alive());
    // The largest size_t stands for "no cut", so a cut at 0 also takes this path.
    if (how.trickle > 0 || how.rate > 0 || how.cut_after != std::string::npos) {
      if (!send_paced(stream, res, how, trickles_ended)) break;
      continue;
    }
    // Reached only without pacing. A chunked reply carries no Content-Length, so the client cannot
    // know the size beforehand.
    if (how.chunked) {
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    http::write(stream, res, ec);
    if (ec || !req.keep_alive()) break;
  }
}

}  // namespace

void FakeUpdateServer::serve() {
  const auto reply = [this](const http::request<http::string_body>& req,
                            http::response<http::string_body>& res) {
    const Reply r = reply_for(std::string(req.target()), std::string(req[http::field::range]));
    res.result(static_cast<http::status>(r.status));
    res.set(http::field::content_type, "application/octet-stream");
    if (!r.location.empty()) res.set(http::field::location, r.location);
    if (!r.content_range.empty()) res.set(http::field::content_range, r.content_range);
    res.body() = r.body;
    // The rate applies to file content alone; redirects and errors go out unthrottled. It is read
    // once per request, so a change takes effect with the next one.
    return Sending{r.trickle, r.chunked, r.status < 300 ? rate_.load() : 0, r.cut_after};
  };
  while (!impl_->stop) {
    tcp::socket sock(impl_->io);
    beast::error_code ec;
    impl_->acceptor.accept(sock, ec);
    // The second test catches the destructor's wake-up connection.
    if (ec || impl_->stop) break;
    // A client that stops talking must not hold the server forever.
    struct timeval tv {
      5, 0
    };
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (impl_->tls) {
      // The TLS stream only refers to the socket, so sock stays the owner and the shutdown after
      // both branches works for either transport.
      beast::ssl_stream<tcp::socket&> stream(sock, *impl_->tls);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) {
        // A failed handshake is counted, and the server moves on to the next connection.
        ++tls_failures_;
      } else {
        answer_requests(stream, reply, trickles_ended_);
        // Closes TLS properly even after a cut body, so it is the unmet Content-Length that tells
        // the client bytes are missing.
        stream.shutdown(ec);
      }
    } else {
      answer_requests(sock, reply, trickles_ended_);
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace korvendal::fakes

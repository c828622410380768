/*
 * Plays the Nextcloud side of tests on the loopback address, with a scripted HTTP server run
 * in-process and a real rclone process run as a child. In the scripted server one thread runs an
 * io_context: an accept loop spawns a coroutine per connection, which reads requests, asks for an
 * answer and carries out the action it names. Tests talk to it from their own threads, so routes,
 * scripts, recorded requests and counters share one mutex, and changes to the listening socket are
 * posted to the server's thread. The login flow and capabilities helpers at the end are ordinary
 * routes built on that server.
 */
#include "fakes/fake_nextcloud.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// inherits the environment of the test.
extern char** environ;

namespace korvendal::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Makes an awaited operation return its error code as a tuple element instead of throwing, so a
// client that hangs up ends a coroutine through a plain check.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Folds ASCII letters only and so does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Enough for element text. Quotes are left as they are, so the result does not fit inside an
// attribute value.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Route {
  std::string method;
  std::string path;
  FakeHandler handler;
  bool matches(const FakeRequest& r) const {
    if (method != "*" && method != r.method) return false;
    if (!path.empty() && path.back() == '*')
      return r.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
    return r.path == path;
  }
};

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Gives nullopt when the header is absent, has another scheme or decodes to text without a colon.
// "Basic " is compared with case.
std::optional<std::pair<std::string, std::string>> FakeRequest::basic_auth() const {
  const auto value = header("authorization");
  if (!value || !value->starts_with("Basic ")) return std::nullopt;
  const std::string_view encoded = std::string_view(*value).substr(6);
  // decoded_size is an upper bound that ignores padding, hence the resize below: the 12 characters
  // "YW5uYTpwdw==" reserve 9 bytes and decode to the 7 of "anna:pw".
  std::string decoded(beast::detail::base64::decoded_size(encoded.size()), '\0');
  const auto [n, used] =
      beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size());
  decoded.resize(n);
  // The first colon separates, so a password may contain colons: "a:b:c" gives user "a" and
  // password "b:c".
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

FakeResponse FakeResponse::with_status(int status, std::string body, FakeHeaders headers) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

FakeResponse FakeResponse::reset() {
  FakeResponse r;
  r.action = Action::Reset;
  return r;
}

FakeResponse FakeResponse::stalled(std::chrono::milliseconds how_long) {
  FakeResponse r;
  r.action = Action::Stall;
  r.stall = how_long;
  return r;
}

// The body is kept whole because session() takes the promised Content-Length from its size. A
// send_bytes beyond the body's size is clamped there.
FakeResponse FakeResponse::cut(int status, std::string body, std::size_t send_bytes) {
  FakeResponse r;
  r.action = Action::CutBody;
  r.status = status;
  r.body = std::move(body);
  r.cut_after = send_bytes;
  return r;
}

// The mutex guards the members declared below it. The acceptor has no lock: the constructor opens
// it before the thread exists, and later changes go through on_server(). `io` comes first so that
// it is destroyed last, after the acceptor that refers to it.
struct FakeNextcloud::Impl {
  asio::io_context io;
  // Keeps io.run() going while nothing else is pending. Without it the thread would end once
  // stop_listening() has closed the acceptor and no session is left, and a later on_server() would
  // wait forever.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<Route> routes;
  std::map<std::string, std::deque<FakeResponse>> scripts;
  std::vector<FakeRequest> requests;
  int in_flight = 0;
  int peak = 0;

  static std::string key(std::string_view method, std::string_view path) {
    return std::string(method) + ' ' + std::string(path);
  }

  // Records the request and picks its answer; the request is in flight from here.
  FakeResponse answer(const FakeRequest& r) {
    // Scripts go first, then routes from the newest to the oldest, then 404. Each call must be
    // matched by one done(), or in_flight never comes down again.
    std::unique_lock lock(mutex);
    requests.push_back(r);
    ++in_flight;
    peak = std::max(peak, in_flight);
    // Script keys are compared literally, so a path ending in "*" is no prefix here, while the
    // method "*" does work. Each request uses up one entry: with two 503 answers scripted for "GET
    // /a", the third GET finds the queue empty and falls through to the routes.
    for (const auto& k : {key(r.method, r.path), key("*", r.path)}) {
      auto it = scripts.find(k);
      if (it != scripts.end() && !it->second.empty()) {
        FakeResponse resp = std::move(it->second.front());
        it->second.pop_front();
        return resp;
      }
    }
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->matches(r)) {
        // The handler is copied and the lock released before the call, so a handler may itself use
        // requests(), on() or clear() without locking the mutex twice or losing the function it is
        // running in.
        const FakeHandler handler = it->handler;
        lock.unlock();
        try {
          return handler(r);
        } catch (const std::exception& e) {
          // Turning the exception into an answer keeps it from leaving session() before done() has
          // run.
          return FakeResponse::with_status(500, e.what());
        }
      }
    }
    return FakeResponse::with_status(404, "not found");
  }

  void done() {
    std::lock_guard lock(mutex);
    --in_flight;
  }

  // The first call binds port 0 and stores the number the kernel chose; later calls bind that same
  // number, so base_url() stays valid across stop_listening() and resume_listening().
  void open_acceptor() {
    acceptor = std::make_unique<tcp::acceptor>(io);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(ep.protocol());
    // Lets the same port be bound again while earlier connections on it still linger in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(*acceptor), asio::detached);
  }

  awaitable<void> accept_loop(tcp::acceptor& acc) {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(kTuple);
      // Closing the acceptor completes the pending accept with an error, which is how
      // stop_listening() ends this loop. Sessions run as coroutines of their own and go on.
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  // Writes the head by hand because the length it promises may differ from what is sent: a
  // 100-byte body with cut_after 40 still announces "Content-Length: 100". `headers` should not
  // hold a Content-Length of its own, or it would appear twice.
  static std::string raw_head(const FakeResponse& r, std::size_t content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(r.status))) +
                       "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return head;
  }

  // Serves one connection, request after request, until the client leaves, keep-alive ends or an
  // action closes it. The coroutine owns the socket, so returning closes it.
  awaitable<void> session(tcp::socket sock) {
    // Lives outside the loop because a read may already take in the first bytes of the next
    // request, which the next round needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 256 MiB, well above the parser's default, so that large uploads get through. A larger body
      // makes the read fail, and the connection closes without the request being recorded.
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await http::async_read(sock, buffer, parser, kTuple);
      if (ec) co_return;
      auto req = parser.release();
      FakeRequest fr;
      fr.method = std::string(req.method_string());
      fr.target = std::string(req.target());
      // "/a?b=1" gives path "/a" and query "b=1". Without a "?", q is npos and substr returns the
      // whole target.
      const auto q = fr.target.find('?');
      fr.path = fr.target.substr(0, q);
      if (q != std::string::npos) fr.query = fr.target.substr(q + 1);
      for (const auto& f : req) fr.headers.emplace_back(f.name_string(), f.value());
      // Only the body is moved out; the version is still read from `req` when the response is
      // built.
      fr.body = std::move(req.body());
      fr.arrived = std::chrono::steady_clock::now();
      const bool keep_alive = req.keep_alive();

      FakeResponse resp = answer(fr);
      asio::steady_timer timer(sock.get_executor());
      // The request was counted by answer() above, so the delay is part of its time in flight.
      // Waiting on a timer rather than sleeping leaves the one thread free for other connections.
      if (resp.delay.count() > 0) {
        timer.expires_after(resp.delay);
        co_await timer.async_wait(kTuple);
      }
      switch (resp.action) {
        case FakeResponse::Action::Reset: {
          // Counted down before the close, so a client that has seen the reset finds in_flight
          // already lowered.
          done();
          beast::error_code ignored;
          // Lingering for zero seconds makes close() send RST and drop unsent data; a plain close
          // would end the connection in the normal way.
          sock.set_option(asio::socket_base::linger(true, 0), ignored);
          sock.close(ignored);
          co_return;
        }
        case FakeResponse::Action::Stall: {
          if (resp.stall_after_head) {
            const std::string head = raw_head(resp, resp.body.size());
            co_await asio::async_write(sock, asio::buffer(head), kTuple);
            co_await asio::async_write(
                sock, asio::buffer(resp.body.data(), std::min(resp.cut_after, resp.body.size())),
                kTuple);
          }
          // The socket is not read during the stall, so the request stays in flight for the full
          // time even if the client gives up earlier.
          timer.expires_after(resp.stall);
          co_await timer.async_wait(kTuple);
          done();
          beast::error_code ignored;
          sock.close(ignored);
          co_return;
        }
        case FakeResponse::Action::CutBody: {
          const std::string head = raw_head(resp, resp.body.size());
          co_await asio::async_write(sock, asio::buffer(head), kTuple);
          // The request stops counting as in flight once the head is out, before the partial body
          // is sent.
          done();
          co_await asio::async_write(
              sock, asio::buffer(resp.body.data(), std::min(resp.cut_after, resp.body.size())),
              kTuple);
          beast::error_code ignored;
          sock.shutdown(tcp::socket::shutdown_both, ignored);
          sock.close(ignored);
          co_return;
        }
        case FakeResponse::Action::Respond: {
          http::response<http::string_body> res;
          res.version(req.version());
          res.result(static_cast<unsigned>(resp.status));
          for (const auto& [k, v] : resp.headers) res.insert(k, v);
          res.body() = std::move(resp.body);
          // Sets the Connection header to suit the request's HTTP version; prepare_payload() then
          // derives Content-Length from the body, so the body must be in place before it.
          res.keep_alive(keep_alive);
          res.prepare_payload();
          auto [wec, wn] = co_await http::async_write(sock, res, kTuple);
          // Runs after the write, also when that failed. A client can therefore hold the full
          // answer a moment before in_flight falls, and a test should wait for the count rather
          // than read it once.
          done();
          if (wec || !keep_alive) {
            beast::error_code ignored;
            sock.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
          }
          break;
        }
      }
    }
  }

  // Runs `fn` on the server's thread and waits for it.
  void on_server(std::function<void()> fn) {
    // The lambda refers to `fn` and `done` on this stack frame, which the wait below keeps alive.
    // Never call this from a handler: handlers run on the server's thread, which would then wait
    // for itself.
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// The acceptor opens before the thread starts, so the port is known when the constructor returns,
// and a client that connects early waits in the listen queue.
FakeNextcloud::FakeNextcloud() : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->io.get_executor());
  impl_->open_acceptor();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeNextcloud::~FakeNextcloud() {
  impl_->work.reset();
  // Dropping the work guard alone would leave run() busy with the pending accept and any stalled
  // session; stop() makes it return at once. The join must come before the members are destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeNextcloud::port() const {
  return impl_->port;
}

std::string FakeNextcloud::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeNextcloud::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

// Adds to the answers still queued for that key instead of replacing them.
void FakeNextcloud::script(std::string method, std::string path,
                           std::vector<FakeResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  auto& q = impl_->scripts[Impl::key(method, path)];
  for (auto& r : responses) q.push_back(std::move(r));
}

void FakeNextcloud::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.clear();
  impl_->scripts.clear();
  impl_->requests.clear();
  // Requests still being answered keep their count, since their done() is yet to come; zeroing
  // in_flight would drive it negative. The peak restarts from that number.
  impl_->peak = impl_->in_flight;
}

std::vector<FakeRequest> FakeNextcloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeNextcloud::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

int FakeNextcloud::peak_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

int FakeNextcloud::in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_flight;
}

void FakeNextcloud::stop_listening() {
  impl_->on_server([this] {
    beast::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
  });
}

void FakeNextcloud::resume_listening() {
  impl_->on_server([this] { impl_->open_acceptor(); });
}

// Optional properties are left out when unset. An href is escaped for XML but not percent-encoded,
// so callers pass it already encoded. No entries give an empty multistatus element.
std::string fake_multistatus(const std::vector<FakeDavEntry>& entries) {
  std::string xml = R"(<?xml version="1.0"?>)"
                    R"(<d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">)";
  for (const auto& e : entries) {
    xml += "<d:response><d:href>" + xml_escape(e.href) + "</d:href><d:propstat><d:prop>";
    if (e.last_modified)
      xml += "<d:getlastmodified>" + xml_escape(*e.last_modified) + "</d:getlastmodified>";
    xml +=
        e.is_collection ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
    if (e.size) xml += "<d:getcontentlength>" + std::to_string(*e.size) + "</d:getcontentlength>";
    xml += "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  }
  xml += "</d:multistatus>";
  return xml;
}

std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

namespace {

// Connects once and drops the connection again. It shows that something listens on the port, not
// who.
bool port_accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Starts `program` found through PATH with every standard stream on /dev/null, so that a
// server left behind by a crashed test cannot hold the test runner's output pipe open.
std::expected<pid_t, std::string> spawn_silent(const std::string& program,
                                               std::vector<std::string> args) {
  // By convention argv[0] is the program's own name. The pointers collected next point into the
  // strings of `args`, which must not change until the spawn is done.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno. After a success the
  // caller owns the child and has to reap it with waitpid.
  if (rc != 0) return std::unexpected(program + " cannot be started: " + std::string(strerror(rc)));
  return pid;
}

}  // namespace

// Starts rclone, then polls its log and its process state until it accepts connections, ends, or
// patience runs out. The checks after the wait decide the result.
std::expected<std::unique_ptr<RcloneWebdav>, std::string> RcloneWebdav::start(
    std::string root, std::string user, std::string password, std::optional<Tls> tls,
    std::vector<std::string> extra_args) {
  // rclone binds a port the kernel gives it and names it in its log: a port picked beforehand
  // can be taken by a test beside this one, and a connection to a port nobody listens on can
  // succeed against itself, so neither a free port nor a first connection proves rclone serves.
  std::unique_ptr<RcloneWebdav> server(new RcloneWebdav());
  server->log_dir_ = std::make_unique<korvendal::testing::TempDir>();
  const std::string log = (server->log_dir_->path() / "rclone.log").string();
  server->tls_ = tls.has_value();
  // Port 0 leaves the choice to the kernel, the base URL copies Nextcloud's layout, and /dev/null
  // as configuration keeps the developer's own rclone settings out. The log goes to a file because
  // spawn_silent() discards the standard streams.
  std::vector<std::string> args = {"serve",
                                   "webdav",
                                   root,
                                   "--addr",
                                   "127.0.0.1:0",
                                   "--baseurl",
                                   "/remote.php/dav/files/" + user,
                                   "--user",
                                   user,
                                   "--pass",
                                   password,
                                   "--config",
                                   "/dev/null",
                                   "--log-level",
                                   "NOTICE",
                                   "--log-file",
                                   log};
  if (tls) args.insert(args.end(), {"--cert", tls->cert_file, "--key", tls->key_file});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto spawned = spawn_silent("rclone", std::move(args));
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // Stored at once, so that each later return with an error stops the child through the destructor
  // of `server`.
  server->pid_ = pid;
  static const std::regex kStarted(R"(started on https?://127\.0\.0\.1:([0-9]+)/)");
  bool ended = false;
  korvendal::testing::eventually(
      [&] {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. Getting the pid back means it has
        // ended and is reaped, so pid_ is cleared: the destructor must not signal a number the
        // system may have given to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          server->pid_ = -1;
          ended = true;
          return true;
        }
        std::smatch m;
        const std::string text = korvendal::testing::read_file(log);
        if (!std::regex_search(text, m, kStarted)) return false;
        server->port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        return port_accepts(server->port_);
      },
      korvendal::testing::kPatience, std::chrono::milliseconds(20));
  if (ended) {
    return std::unexpected("rclone ended before it served: " + korvendal::testing::read_file(log));
  }
  // Port 0 means the log never named one; otherwise a last connection attempt settles whether the
  // server is there.
  if (server->port_ == 0 || !port_accepts(server->port_)) {
    return std::unexpected("rclone did not serve: " + korvendal::testing::read_file(log));
  }
  return server;
}

RcloneWebdav::~RcloneWebdav() {
  // Covers a child that never started or was already reaped. It also keeps kill() from getting 0
  // or -1, which would signal the process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows 100 rounds of 20 ms, about 2 s, for an orderly end before SIGKILL. The last waitpid
  // blocks, so no zombie is left behind.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string RcloneWebdav::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::expected<RcloneWebdav::Tls, std::string> make_test_certificate(const std::string& folder) {
  RcloneWebdav::Tls files{folder + "/cert.pem", folder + "/key.pem"};
  std::vector<std::string> args = {"req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:P-256",
                                   "-nodes",
                                   "-days",
                                   "2",
                                   "-subj",
                                   "/CN=localhost",
                                   "-addext",
                                   "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                   "-keyout",
                                   files.key_file,
                                   "-out",
                                   files.cert_file};
  auto spawned = spawn_silent("openssl", std::move(args));
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too. The message is short because openssl's own output
  // went to /dev/null.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("openssl req failed"));
  return files;
}

}  // namespace korvendal::fakes

// --- Login Flow v2 and OCS capabilities ------------------------------------------------------

namespace korvendal::fakes {

namespace {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 15];
      out += kHex[c & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The value of one field of an application/x-www-form-urlencoded body.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  // Splits before decoding, so an encoded "&" or "=" stays inside its value: "a=1&token=x%2By"
  // gives "x+y" for token. A name without "=" counts as present with an empty value, and the first
  // match wins.
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeResponse json_response(int status, std::string body) {
  return FakeResponse::with_status(status, std::move(body),
                                   {{"Content-Type", "application/json; charset=utf-8"}});
}

}  // namespace

void serve_login_flow(FakeNextcloud& nc, FakeLoginFlow flow) {
  struct State {
    std::mutex mutex;
    int polls = 0;
    bool used = false;
  };
  // Shared by both handlers through a pointer because answer() copies a handler before calling it;
  // state held by value would change in the copy and be lost.
  auto state = std::make_shared<State>();
  const std::string base = nc.base_url();
  if (flow.server.empty()) flow.server = base;
  nc.on("POST", kFakeLoginStart, [base, flow, state](const FakeRequest&) {
    {
      std::lock_guard lock(state->mutex);
      // Starting again makes the token usable once more and counts polls from zero.
      state->polls = 0;
      state->used = false;
    }
    return json_response(200, R"({"poll":{"token":)" + json_string(flow.token) + R"(,"endpoint":)" +
                                  json_string(base + kFakeLoginPoll) + R"(},"login":)" +
                                  json_string(base + "/index.php/login/v2/flow/Zx81qLm") + "}");
  });
  nc.on("POST", kFakeLoginPoll, [flow, state](const FakeRequest& r) {
    std::lock_guard lock(state->mutex);
    // A poll with a wrong, missing or used token is refused before it is counted. Scripted answers
    // do not reach this handler, so they do not count either.
    if (form_field(r.body, "token") != flow.token || state->used) {
      return json_response(404, "[]");
    }
    ++state->polls;
    // With confirm_on_poll 3, polls 1 and 2 get 404, poll 3 gets the result and poll 4 gets 404
    // again because the token is used up. Zero or less never confirms.
    if (flow.confirm_on_poll <= 0 || state->polls < flow.confirm_on_poll) {
      return json_response(404, "[]");
    }
    state->used = true;
    return json_response(200, R"({"server":)" + json_string(flow.server) + R"(,"loginName":)" +
                                  json_string(flow.login_name) + R"(,"appPassword":)" +
                                  json_string(flow.app_password) + "}");
  });
}

std::string fake_capabilities_json(const std::optional<std::string>& websocket) {
  std::string caps = R"({"core":{"pollinterval":60,"webdav-root":"remote.php/webdav"},)"
                     R"("files":{"bigfilechunking":true,"versioning":true})";
  if (websocket) {
    // The opening comma continues the object begun above, and the two braces at the end close
    // "endpoints" and "notify_push". The brace added after this block closes the capabilities.
    caps += R"(,"notify_push":{"type":["files","activities","notifications"],)"
            R"("endpoints":{"websocket":)" +
            json_string(*websocket) +
            R"(,"pre_auth":"https://cloud.example/apps/notify_push/)"
            R"(pre_auth"}})";
  }
  caps += "}";
  return R"({"ocs":{"meta":{"status":"ok","statuscode":200,"message":"OK"},"data":{)"
         R"("version":{"major":28,"minor":0,"micro":4,"string":"28.0.4"},"capabilities":)" +
         caps + "}}}";
}

void serve_capabilities(FakeNextcloud& nc, std::string user, std::string password,
                        std::optional<std::string> websocket) {
  // The credentials are captured by value, since the handler outlives this call. An absent or
  // malformed Authorization header is treated like a wrong password.
  nc.on("GET", kFakeCapabilities, [user, password, websocket](const FakeRequest& r) {
    const auto auth = r.basic_auth();
    if (!auth || auth->first != user || auth->second != password) {
      return json_response(
          401, R"({"ocs":{"meta":{"status":"failure","statuscode":997,"message":"Current )"
               R"(user is not logged in"},"data":[]}})");
    }
    return json_response(200, fake_capabilities_json(websocket));
  });
}

}  // namespace korvendal::fakes

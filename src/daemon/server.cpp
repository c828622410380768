#include "daemon/server.hpp"

#include <fmt/core.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "daemon/background.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/services_real.hpp"
#include "daemon/tls_cert.hpp"
#include "ipc/messages.hpp"
#include "util/connection_slots.hpp"
#include "util/unicode.hpp"

namespace korvendal::daemon {

namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;

// A request line longer than this closes the connection.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
constexpr std::size_t kReadBuffer = 8192;
// All connections together hold at most this much of unfinished request lines; the
// connection whose line would go beyond it is closed.
constexpr std::size_t kLineBudget = std::size_t{64} << 20;
// Only root, the service's own user and members of this group may use the socket.
constexpr const char* kSocketGroup = "korvendal";
constexpr std::string_view kAccessDenied = "Zugriff verweigert.";
constexpr int kMaxRefusing = 64;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// The socket's runtime, run by exactly one thread: the accept loop and every connection
// live there from accept to close. Reading, answering a quick request and writing never
// hand over to another thread (each hand-over costs a wake-up), as in a plain epoll loop;
// requests that may block go to the pool and come back when done.
struct SocketRuntime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
};

struct Server {
  Server(std::shared_ptr<DaemonState> s, Options o, unsigned blocking)
      : pool(blocking), state(std::move(s)), options(std::move(o)) {
    dispatch.state = state;
    dispatch.services = options.services;
    dispatch.spawn = [this](std::function<void()> job) { asio::post(pool, std::move(job)); };
  }

  SocketRuntime socket;
  // The site, the watcher and the scheduler.
  asio::io_context io;
  asio::thread_pool pool;
  std::shared_ptr<DaemonState> state;
  Options options;
  Dispatch dispatch;

  std::mutex error_mutex;
  std::string error;

  std::shared_ptr<util::ConnectionSlots> slots =
      util::ConnectionSlots::create(options.max_connections);
  std::atomic<std::size_t> line_bytes{0};
  std::shared_ptr<std::atomic<int>> refusing = std::make_shared<std::atomic<int>>(0);
  std::optional<gid_t> socket_group;

  // Each refused user and each shortage of descriptors is logged once.
  std::mutex notice_mutex;
  std::set<uid_t> refused_logged;
  bool out_of_descriptors = false;

  // Ends the service with `text` (the first failure wins).
  void fail(std::string text) {
    {
      std::lock_guard lock(error_mutex);
      if (error.empty()) error = std::move(text);
    }
    io.stop();
    socket.io.stop();
  }
};

// A plain coroutine owns `fn` in its frame (a capturing lambda coroutine would not).
template <class Fn>
awaitable<std::invoke_result_t<Fn&>> call(Fn fn) {
  co_return fn();
}

// Runs `fn` on the blocking pool and resumes the caller with its result.
template <class Fn>
awaitable<std::invoke_result_t<Fn&>> on_pool(Server& s, Fn fn) {
  auto result = co_await asio::co_spawn(s.pool, call(std::move(fn)), use_awaitable);
  co_return result;
}

awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto now = asio::steady_timer::clock_type::now();
  if (d >= asio::steady_timer::clock_type::time_point::max() - now) {
    timer.expires_at(asio::steady_timer::clock_type::time_point::max());
  } else {
    timer.expires_after(d);
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Waits `secs` scheduler seconds, or the longest the timer allows.
awaitable<void> sleep_secs(const Server& s, std::uint64_t secs) {
  const auto unit = std::max<std::int64_t>(s.options.timing.scheduler_second.count(), 1);
  const auto max = std::chrono::nanoseconds::max().count();
  if (secs > static_cast<std::uint64_t>(max / unit)) {
    co_await sleep_for(std::chrono::nanoseconds::max());
  } else {
    co_await sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * unit));
  }
}

awaitable<void> cache_fill_scheduler(Server& s) {
  co_await sleep_secs(s, kFirstFillWaitSecs);
  for (;;) {
    std::uint64_t wait = kFillOffWaitSecs;
    try {
      wait = co_await on_pool(s, [&s] { return cache_fill_pass(*s.state, *s.options.services); });
    } catch (...) {
      // A failing pass must not end the task; the next one tries again.
    }
    co_await sleep_secs(s, wait);
  }
}

awaitable<void> mounts_watcher(Server& s) {
  for (;;) {
    co_await sleep_for(s.options.timing.watcher_period);
    try {
      co_await on_pool(s, [&s] {
        mounts_watcher_pass(*s.state, *s.options.services);
        return 0;
      });
    } catch (...) {
    }
  }
}

// The unfinished request lines of one connection, counted against the budget that all
// connections share.
class LineBuffer {
 public:
  explicit LineBuffer(std::atomic<std::size_t>& total) : total_(total) {}
  ~LineBuffer() { total_.fetch_sub(counted_); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string& text() { return text_; }
  // Appends; false when the shared budget is used up.
  bool append(std::string_view bytes) {
    text_.append(bytes);
    return recount();
  }
  std::string take(std::size_t n) {
    std::string out = text_.substr(0, n);
    text_.erase(0, n);
    // A large buffer that has been emptied gives its memory back.
    if (text_.empty() && text_.capacity() > 4 * kReadBuffer) std::string().swap(text_);
    recount();
    return out;
  }

 private:
  bool recount() {
    const std::size_t now = text_.capacity();
    if (now >= counted_) {
      const std::size_t grow = now - counted_;
      const std::size_t total = total_.fetch_add(grow) + grow;
      counted_ = now;
      return total <= kLineBudget;
    }
    total_.fetch_sub(counted_ - now);
    counted_ = now;
    return true;
  }
  std::atomic<std::size_t>& total_;
  std::string text_;
  std::size_t counted_ = 0;
};

using Socket = stream_protocol::socket;

// One accepted connection: answers each request line in order. An unfinished line that
// makes no progress for the time-out closes the connection.
awaitable<void> ipc_connection_task(std::shared_ptr<Socket> socket, Server& s,
                                    std::unique_ptr<util::ConnectionSlots::Slot> slot, Peer peer) {
  using namespace asio::experimental::awaitable_operators;
  LineBuffer pending(s.line_bytes);
  std::array<char, kReadBuffer> chunk;
  for (;;) {
    std::string line;
    bool last = false;
    const std::size_t nl = pending.text().find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxLine) co_return;
      line = pending.take(nl + 1);
      line.pop_back();
    } else {
      if (pending.text().size() > kMaxLine) co_return;
      boost::system::error_code ec;
      std::size_t n = 0;
      if (pending.text().empty()) {
        std::tie(ec, n) =
            co_await socket->async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
      } else {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(s.options.timing.stalled_line);
        auto got =
            co_await (socket->async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(use_awaitable)));
        if (got.index() == 1) co_return;  // no progress on the line
        std::tie(ec, n) = std::get<0>(got);
      }
      if (!ec) {
        if (!pending.append(std::string_view(chunk.data(), n))) co_return;
        continue;
      }
      // End of the stream, a read error, or a line over the limit: close quietly. A last
      // line without its "\n" is answered all the same.
      if (ec != asio::error::eof || pending.text().empty()) co_return;
      line = pending.take(pending.text().size());
      last = true;
    }
    if (!util::is_valid_utf8(line)) co_return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (util::trim(line).empty()) {
      if (last) co_return;
      continue;
    }

    slot->busy(true);
    bool shutdown = false;
    ipc::Response reply;
    auto request = ipc::parse_request(line);
    if (!request) {
      reply = ipc::resp::Error{"ungültige Anfrage: " + request.error()};
    } else {
      shutdown = std::holds_alternative<ipc::req::Shutdown>(*request);
      if (is_quick_request(*request)) {
        reply = handle_request(std::move(*request), s.dispatch, peer);
      } else {
        ipc::Request& r = *request;  // lives in this frame while the pool works
        reply = co_await on_pool(
            s, [&s, &r, peer] { return handle_request(std::move(r), s.dispatch, peer); });
      }
    }
    std::string out = ipc::serialize_response(reply);
    out.push_back('\n');
    boost::system::error_code ec;
    co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (shutdown) {
      s.options.on_shutdown();
      co_return;
    }
    if (last) co_return;
    slot->busy(false);
  }
}

// Root, the service's own user and members of the socket group; the peer's groups come
// from the kernel at connect time.
bool peer_allowed(int fd, const std::optional<gid_t>& group, ucred& peer) {
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (!group) return false;
  if (peer.gid == *group) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 3; ++attempt) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), *group) != groups.end();
    }
    if (errno != ERANGE) return false;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return false;
}

// Tells a refused peer why and logs each user once. The reply goes out at once; what the
// peer sends is read and dropped for a moment, so that its request write does not fail
// before it has read the refusal.
awaitable<void> refuse(std::shared_ptr<Socket> socket, std::shared_ptr<std::atomic<int>> refusing) {
  using namespace asio::experimental::awaitable_operators;
  const std::string line =
      ipc::serialize_response(ipc::resp::Error{std::string(kAccessDenied)}) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    std::array<char, 4096> scratch;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(2));
    for (std::size_t total = 0; total < (std::size_t{64} << 10);) {
      auto got =
          co_await (socket->async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(use_awaitable)));
      if (got.index() == 1) break;
      auto [read_ec, n] = std::get<0>(got);
      if (read_ec) break;
      total += n;
    }
  }
  socket->close(ec);
  refusing->fetch_sub(1);
}

void log_refusal(Server& s, const ucred& peer) {
  bool first = false;
  {
    std::lock_guard lock(s.notice_mutex);
    // Bounded: a user who tries again and again is noted once, and so are at most 64.
    if (s.refused_logged.size() < 64) first = s.refused_logged.insert(peer.uid).second;
  }
  if (first) {
    s.state->log.warn(
        fmt::format("Socket: Zugriff verweigert für Benutzer {} (PID {})", peer.uid, peer.pid));
  }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

awaitable<void> accept_loop(Server& s, stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
        continue;
      }
      if (out_of_descriptors(ec)) {
        // The connection waits in the backlog; try again once others have closed.
        bool first = false;
        {
          std::lock_guard lock(s.notice_mutex);
          first = !std::exchange(s.out_of_descriptors, true);
        }
        if (first) s.state->log.warn("Socket: " + error_text(ec));
        co_await sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      s.fail(error_text(ec));
      co_return;
    }
    {
      std::lock_guard lock(s.notice_mutex);
      s.out_of_descriptors = false;
    }
    auto socket = std::make_shared<Socket>(std::move(accepted));
    ucred peer{};
    if (!peer_allowed(socket->native_handle(), s.socket_group, peer)) {
      log_refusal(s, peer);
      // A few refusals at a time; beyond them the connection is just closed.
      if (s.refusing->fetch_add(1) < kMaxRefusing) {
        auto ex = socket->get_executor();
        asio::co_spawn(ex, refuse(std::move(socket), s.refusing), asio::detached);
      } else {
        s.refusing->fetch_sub(1);
      }
      continue;
    }
    auto slot = s.slots->admit([weak = std::weak_ptr<Socket>(socket), ex = socket->get_executor()] {
      asio::post(ex, [weak] {
        if (auto sock = weak.lock()) {
          boost::system::error_code ignored;
          sock->close(ignored);
        }
      });
    });
    if (!slot) continue;  // every slot is answering a request: the new one is closed
    auto ex = socket->get_executor();
    // The peer's user from its credentials decides what its requests may change.
    asio::co_spawn(ex, ipc_connection_task(std::move(socket), s, std::move(slot), Peer{peer.uid}),
                   asio::detached);
  }
}

// The group of the socket file, when the system has it.
std::optional<gid_t> socket_group() {
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(kSocketGroup, &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// Whether a service answers at `path` already (a stale file refuses the connection).
bool socket_answers(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return answers;
}

unsigned default_io_threads() {
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  return std::min(hw, 8u);
}

config::Config load_or_default(const DaemonState& state, const ServiceModules* services) {
  if (!services) return config::Config{};
  return services->load_config(state.config_path).value_or(config::Config{});
}

void start_https_site(Server& s, std::uint16_t port) {
  const DaemonState& state = *s.state;
  const std::filesystem::path config_path(state.config_path);
  std::filesystem::path dir = config_path.parent_path();
  if (dir.empty()) dir = ".";
  auto pair = tls_load_or_create_cert((dir / "cert.pem").string(), (dir / "key.pem").string(),
                                      {"localhost"});
  if (!pair) {
    fmt::print(stderr, "HTTPS-Zertifikat nicht bereitstellbar: {}\n", pair.error());
    state.log.error("HTTPS-Zertifikat nicht bereitstellbar: " + pair.error());
    return;
  }
  if (!s.options.hooks.start_https) return;  // no settings site in this build
  HttpsSite site{port, std::move(pair->cert_pem), std::move(pair->key_pem), s.state, {}, {}};
  site.start_cache_fill = [&s] { start_cache_fill(s.dispatch); };
  if (s.options.hooks.write_update_window) {
    site.write_update_window = [&s](std::uint8_t hour) {
      s.options.hooks.write_update_window(hour, s.state->log);
    };
  }
  s.options.hooks.start_https(s.io, std::move(site));
}

std::string run_service(std::shared_ptr<DaemonState> state, const std::string& socket_path,
                        Options options) {
  if (!options.on_shutdown) {
    options.on_shutdown = [] {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    };
  }
  const unsigned io_threads = options.io_threads ? options.io_threads : default_io_threads();
  const unsigned blocking = options.blocking_threads ? options.blocking_threads : 16;
  // A second service would take the socket path from the one that runs; it stops
  // before it changes anything.
  if (socket_answers(socket_path)) {
    return fmt::format("Der Hintergrunddienst läuft bereits und lauscht auf {}.", socket_path);
  }
  Server s(std::move(state), std::move(options), blocking);
  const ServiceModules* services = s.options.services.get();
  DaemonState& st = *s.state;

  // The configuration first: everything after it reads its settings. A file from before
  // versioning is raised and saved once, so that later readers see the current version.
  config::Config config;
  {
    std::lock_guard lock(*st.config_lock);
    config = load_or_default(st, services);
    st.log.info(fmt::format("Dienst gestartet (Version {})", st.version));
    if (config::migrate_config(config)) {
      auto saved = services ? services->save_config(config, st.config_path)
                            : std::expected<void, std::string>{};
      if (!saved) {
        st.log.error("Konfig-Migration speichern: " + saved.error());
      } else {
        st.log.info("Konfiguration auf aktuelle Version migriert");
      }
    }
  }
  // Temporary files of downloads cut off when the service was killed (a copy or a fill in
  // the middle of a file) hold no recording; nothing downloads yet.
  if (services) {
    if (const std::size_t n = services->remove_partial_downloads(config.cache.path); n > 0) {
      st.log.info(fmt::format("Cache: {} unvollständige Download(s) entfernt", n));
    }
  }
  // The update timer follows the configured hour, which may have changed while stopped.
  if (s.options.hooks.write_update_window) {
    s.options.hooks.write_update_window(config.update.window_hour, st.log);
  }
  // Certificate, settings site and its firewall port. Without a certificate the site stays
  // off but the socket still serves the window.
  start_https_site(s, config.https_port);

  // The socket: a stale file from an earlier run is replaced (a running service was ruled
  // out above).
  ::unlink(socket_path.c_str());
  stream_protocol::acceptor acceptor(s.socket.io);
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error_text(ec);
  // root:korvendal 0660, or root alone when the group is missing; each peer is checked
  // again when it connects.
  s.socket_group = socket_group();
  if (s.socket_group && ::chown(socket_path.c_str(), ::geteuid(), *s.socket_group) == 0) {
    ::chmod(socket_path.c_str(), 0660);
  } else {
    ::chmod(socket_path.c_str(), 0600);
  }

  // The background tasks and the accept loop all run on the same runtime.
  // Without modules neither task has anything to watch or fill.
  if (services && s.options.start_watcher) {
    asio::co_spawn(s.io, mounts_watcher(s), asio::detached);
  }
  if (services && s.options.start_scheduler) {
    asio::co_spawn(s.io, cache_fill_scheduler(s), asio::detached);
  }
  asio::co_spawn(s.socket.io, accept_loop(s, acceptor), asio::detached);
  // The stop function may outlive this call; it does nothing once the service ended.
  struct StopHandle {
    std::mutex mutex;
    Server* server;
  };
  auto handle = std::make_shared<StopHandle>();
  handle->server = &s;
  if (s.options.on_listening) {
    s.options.on_listening([handle] {
      std::lock_guard lock(handle->mutex);
      if (handle->server != nullptr) handle->server->fail("Dienst angehalten");
    });
  }

  auto run = [&s](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        s.fail(fmt::format("Interner Fehler: {}", e.what()));
      } catch (...) {
        s.fail("Interner Fehler");
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&run, &s] { run(s.socket.io); });
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([&run, &s] { run(s.io); });
  run(s.io);
  for (auto& t : threads) t.join();
  s.pool.join();
  {
    std::lock_guard lock(handle->mutex);
    handle->server = nullptr;
  }
  std::lock_guard lock(s.error_mutex);
  return s.error.empty() ? std::string("Dienst angehalten") : s.error;
}

}  // namespace

std::string daemon_main(std::shared_ptr<DaemonState> state, const std::string& socket_path,
                        Options options) {
  try {
    return run_service(std::move(state), socket_path, std::move(options));
  } catch (const std::exception& e) {
    return fmt::format("Interner Fehler: {}", e.what());
  } catch (...) {
    return "Interner Fehler";
  }
}

std::string run_daemon(std::string_view version, const std::string& socket_path, Hooks hooks) {
  auto state = make_daemon_state(std::string(version), config::config_path().string());
  Options options;
  options.services = std::make_shared<const RealModules>();
  if (!hooks.start_https) hooks.start_https = real_https_site();
  options.hooks = std::move(hooks);
  return daemon_main(std::move(state), socket_path, std::move(options));
}

}  // namespace korvendal::daemon

#include "daemon/server.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "daemon/background.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/tls_cert.hpp"
#include "ipc/client.hpp"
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

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

struct Server {
  Server(std::shared_ptr<DaemonState> s, Options o, unsigned blocking)
      : pool(blocking), state(std::move(s)), options(std::move(o)) {
    dispatch.state = state;
    dispatch.services = options.services;
    dispatch.spawn = [this](std::function<void()> job) { asio::post(pool, std::move(job)); };
  }

  asio::io_context io;
  asio::thread_pool pool;
  std::shared_ptr<DaemonState> state;
  Options options;
  Dispatch dispatch;

  std::mutex error_mutex;
  std::string error;

  // Ends the service with `text` (the first failure wins).
  void fail(std::string text) {
    {
      std::lock_guard lock(error_mutex);
      if (error.empty()) error = std::move(text);
    }
    io.stop();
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

// One accepted connection: answers each request line in order.
awaitable<void> ipc_connection_task(stream_protocol::socket socket, Server& s) {
  std::string buffer;
  buffer.reserve(kReadBuffer);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine + 1), '\n',
                                        asio::redirect_error(use_awaitable, ec));
    std::string line;
    bool last = false;
    if (!ec) {
      line.assign(buffer, 0, n);
      buffer.erase(0, n);
      line.pop_back();
    } else if (ec == asio::error::eof && !buffer.empty()) {
      // A last line without its "\n" is answered all the same; the stream has ended.
      line.swap(buffer);
      last = true;
    } else {
      // End of the stream, a read error, or a line over the limit: close quietly.
      co_return;
    }
    if (!util::is_valid_utf8(line)) co_return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (util::trim(line).empty()) {
      if (last) co_return;
      continue;
    }

    bool shutdown = false;
    ipc::Response reply;
    auto request = ipc::parse_request(line);
    if (!request) {
      reply = ipc::resp::Error{"ungültige Anfrage: " + request.error()};
    } else {
      shutdown = std::holds_alternative<ipc::req::Shutdown>(*request);
      if (is_quick_request(*request)) {
        reply = handle_request(std::move(*request), s.dispatch);
      } else {
        ipc::Request& r = *request;  // lives in this frame while the pool works
        reply = co_await on_pool(s, [&s, &r] { return handle_request(std::move(r), s.dispatch); });
      }
    }
    std::string out = ipc::serialize_response(reply);
    out.push_back('\n');
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (shutdown) {
      s.options.on_shutdown();
      co_return;
    }
    if (last) co_return;
  }
}

awaitable<void> accept_loop(Server& s, stream_protocol::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    stream_protocol::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
        continue;
      }
      s.fail(error_text(ec));
      co_return;
    }
    asio::co_spawn(s.io, ipc_connection_task(std::move(socket), s), asio::detached);
  }
}

unsigned default_io_threads() {
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  return std::min(hw, 8u);
}

config::Config load_or_default(const DaemonState& state, const Services& services) {
  if (!services.load_config) return config::Config{};
  return services.load_config(state.config_path).value_or(config::Config{});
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
  site.start_cache_fill = [&s] {
    asio::post(s.pool, [state = s.state, services = s.options.services] {
      if (!services->fill_cache) return;
      try {
        services->fill_cache(state->config_path, state->log);
      } catch (...) {
        state->log.error("Cache-Füllung: interner Fehler");
      }
    });
  };
  if (s.options.hooks.write_update_window) {
    site.write_update_window = [&s](std::uint8_t hour) {
      s.options.hooks.write_update_window(hour, s.state->log);
    };
  }
  s.options.hooks.start_https(s.io, std::move(site));
}

std::string run_service(std::shared_ptr<DaemonState> state, const std::string& socket_path,
                        Options options) {
  if (!options.services) options.services = std::make_shared<Services>();
  if (!options.on_shutdown) {
    options.on_shutdown = [] {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    };
  }
  const unsigned io_threads = options.io_threads ? options.io_threads : default_io_threads();
  const unsigned blocking = options.blocking_threads ? options.blocking_threads : 16;
  Server s(std::move(state), std::move(options), blocking);
  const Services& services = *s.options.services;
  DaemonState& st = *s.state;

  // 1–3: configuration, with the migration of a file that has no version yet.
  config::Config config;
  {
    std::lock_guard lock(*st.config_lock);
    config = load_or_default(st, services);
    st.log.info(fmt::format("Dienst gestartet (Version {})", st.version));
    if (config.config_version == 0) {
      config.config_version = 1;
      auto saved = services.save_config ? services.save_config(config, st.config_path)
                                        : std::expected<void, std::string>{};
      if (!saved) {
        st.log.error("Konfig-Migration speichern: " + saved.error());
      } else {
        st.log.info("Konfiguration auf aktuelle Version migriert");
      }
    }
  }
  // 4: the update timer's hour.
  if (s.options.hooks.write_update_window) {
    s.options.hooks.write_update_window(config.update.window_hour, st.log);
  }
  // 5–7: certificate, settings site and firewall.
  start_https_site(s, config.https_port);

  // 8–10: the socket.
  ::unlink(socket_path.c_str());
  stream_protocol::acceptor acceptor(s.io);
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error_text(ec);
  ::chmod(socket_path.c_str(), 0666);

  // 11–13: watcher, scheduler, accept loop.
  if (s.options.start_watcher) asio::co_spawn(s.io, mounts_watcher(s), asio::detached);
  if (s.options.start_scheduler) asio::co_spawn(s.io, cache_fill_scheduler(s), asio::detached);
  asio::co_spawn(s.io, accept_loop(s, acceptor), asio::detached);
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

  auto run = [&s] {
    for (;;) {
      try {
        s.io.run();
        return;
      } catch (const std::exception& e) {
        s.fail(fmt::format("Interner Fehler: {}", e.what()));
      } catch (...) {
        s.fail("Interner Fehler");
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back(run);
  run();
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
  options.services = std::make_shared<Services>(real_services());
  if (!hooks.start_https) hooks.start_https = real_https_site();
  options.hooks = std::move(hooks);
  return daemon_main(std::move(state), socket_path, std::move(options));
}

int daemon_entry(std::string_view version, Hooks hooks) {
  const std::string socket_path = ipc::socket_path();
  fmt::print(stderr, "korvendal {}: Hintergrunddienst lauscht auf {}\n", version, socket_path);
  std::fflush(stderr);
  const std::string error = run_daemon(version, socket_path, std::move(hooks));
  fmt::print(stderr, "Daemon-Fehler: {}\n", error);
  return 1;
}

}  // namespace korvendal::daemon

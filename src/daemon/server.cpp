#include "daemon/server.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "daemon/background.hpp"
#include "daemon/config_reading.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/liveness.hpp"
#include "daemon/probation.hpp"
#include "daemon/runtime.hpp"
#include "daemon/service_lock.hpp"
#include "daemon/services_real.hpp"
#include "daemon/tls_cert.hpp"
#include "fsops/fsops.hpp"
#include "ipc/messages.hpp"
#include "update/install.hpp"
#include "update/probation.hpp"
#include "util/asio_error.hpp"
#include "util/connection_slots.hpp"
#include "util/fd.hpp"
#include "util/memory.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::daemon {

namespace {

namespace asio = boost::asio;
using sock::kSocketGroup;
using sock::Server;
using sock::stream_protocol;
using util::error_text;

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

// Tells systemd that the service serves, once both runtimes turn (the socket's and the
// site's), and then at half the watchdog's period that they still do: a service whose loops
// stopped is killed and started again, and a build that never gets this far fails its start.
// A runtime turns when a handler posted to it runs and none of its threads has been held by
// one handler for half the period: one free thread beside others stuck is not enough.
// The messages go out on the notifier's thread, so that a systemd that does not read them
// holds up no runtime.
asio::awaitable<void> notify_systemd(Server& s) {
  const auto period = s.watchdog / 2;
  const auto probation = s.probation;
  const char* message = "READY=1";
  for (;;) {
    co_await asio::post(asio::bind_executor(s.io, asio::use_awaitable));
    co_await asio::post(asio::bind_executor(s.socket.io, asio::use_awaitable));
    if (period.count() > 0) {
      const auto since = LoopThreads::Clock::now() - period;
      if (!s.site_threads.free_since(since) || !s.socket_threads.free_since(since)) {
        co_await sock::sleep_for(period / 4);
        continue;
      }
    }
    s.notifier.send(message);
    probation->reported();
    if (period.count() == 0) co_return;
    message = "WATCHDOG=1";
    co_await sock::sleep_for(period);
  }
}

unsigned default_io_threads() {
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  return std::min(hw, 8u);
}

config::Config load_or_default(const DaemonState& state, const ServiceModules* services) {
  if (!services) return config::Config{};
  return load_service_config(state, *services).value_or(config::Config{});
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
  HttpsSite site{port, std::move(pair->cert_pem), std::move(pair->key_pem), s.state, {}, {},
                 {},   s.options.services};
  site.start_cache_fill = [&s] { start_cache_fill(s.dispatch); };
  if (s.options.services) {
    site.prepare_cache_folder = [services = s.options.services](const std::string& dir) {
      return services->prepare_cache_folder(dir);
    };
  }
  site.config_checks = config_checks(s.dispatch);
  s.options.hooks.start_https(s.io, std::move(site));
}

// The configuration first: everything after it reads its settings. A file from before
// versioning is raised and saved once, so that later readers see the current version.
config::Config read_configuration(Server& s) {
  const ServiceModules* services = s.options.services.get();
  DaemonState& st = *s.state;
  std::lock_guard lock(*st.config_lock);
  st.log.info(fmt::format("Dienst gestartet (Version {})", st.version));
  config::Config config = load_or_default(st, services);
  // What the log says of the file is said where the start is read too.
  ConfigReading reading;
  {
    auto lock = st.config_reading->lock();
    reading = *lock;
  }
  if (reading.unreadable) fmt::print(stderr, "{}\n", *reading.unreadable);
  for (const std::string& note : reading.notes) fmt::print(stderr, "{}\n", note);
  if (config::migrate_config(config)) {
    auto saved = services ? services->save_config(config, st.config_path)
                          : std::expected<void, std::string>{};
    if (!saved) {
      st.log.error("Konfig-Migration speichern: " + saved.error());
    } else {
      st.log.info("Konfiguration auf aktuelle Version migriert");
    }
  }
  return config;
}

// What a killed service left half written.
void remove_leftovers(Server& s, const config::Config& config) {
  const ServiceModules* services = s.options.services.get();
  DaemonState& st = *s.state;
  // A save cut off by a kill leaves its temporary file beside config.json for good: no later
  // save reuses its random name.
  if (auto n = fsops::remove_write_leftovers(st.config_path); !n) {
    st.log.warn("Konfiguration: temporäre Dateien nicht entfernt: " + n.error());
  } else if (*n > 0) {
    st.log.info(fmt::format("Konfiguration: {} liegengebliebene temporäre Datei(en) entfernt", *n));
  }
  // Temporary files of downloads cut off when the service was killed (a copy or a fill in
  // the middle of a file) hold no recording; nothing downloads yet.
  if (services) {
    // A configured folder that may not be the cache (on a stick, say) is named at once.
    if (auto n = services->remove_partial_downloads(config.cache.path); !n) {
      st.log.error(n.error());
    } else {
      for (const std::string& kept : n->kept) st.log.warn("Cache: " + kept);
      if (n->removed > 0) {
        st.log.info(fmt::format("Cache: {} unvollständige Download(s) entfernt", n->removed));
      }
    }
  }
}

// The socket: a stale file from an earlier run is replaced (the lock rules out a running
// service).
std::expected<void, std::string> listen_on_socket(Server& s, stream_protocol::acceptor& acceptor,
                                                  const std::string& socket_path) {
  ::unlink(socket_path.c_str());
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(error_text(ec));
  // root:korvendal 0660, or root alone when the group is missing; each peer is checked
  // again when it connects.
  s.socket_group = s.options.socket_group ? s.options.socket_group() : socket_group();
  if (s.socket_group && ::chown(socket_path.c_str(), ::geteuid(), *s.socket_group) == 0) {
    ::chmod(socket_path.c_str(), 0660);
  } else {
    ::chmod(socket_path.c_str(), 0600);
  }
  return {};
}

void start_tasks(Server& s, stream_protocol::acceptor& acceptor) {
  const ServiceModules* services = s.options.services.get();
  // A copy the service was writing when it stopped left an unfinished album on its stick:
  // cleared once the socket and the site serve, whatever the sticks hold. Until then the
  // listings leave out what its mark names, and a copy onto that stick waits for its clear.
  if (services) asio::co_spawn(s.io, clear_sticks_when_serving(s), asio::detached);
  // The background tasks and the accept loop all run on the same runtime.
  // Without modules neither task has anything to watch or fill.
  if (services && s.options.start_watcher) {
    asio::co_spawn(s.io, mounts_watcher(s), asio::detached);
  }
  if (services && s.options.start_scheduler) {
    asio::co_spawn(s.io, cache_fill_scheduler(s), asio::detached);
  }
  asio::co_spawn(s.socket.io, accept_loop(s, acceptor), asio::detached);
  asio::co_spawn(s.socket.io, notify_systemd(s), asio::detached);
}

// SIGTERM: systemd stops the unit (or the system goes down). The service ends by that
// signal, as it would without this handler, once its probation's time is written, so that
// the unit and its recovery step see the stop they asked for.
void stop_on_signal(Server& s, asio::signal_set& signals) {
  signals.async_wait([&s](const boost::system::error_code& ec, int) {
    if (ec) return;
    sock::note_stop_asked(s);
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    ::kill(::getpid(), SIGTERM);
  });
}

// Turns both runtimes, the socket's on a thread of its own and the site's on `io_threads`
// (this one among them), until the service stops; then waits for the blocking pool.
void run_runtimes(Server& s, unsigned io_threads) {
  // Idle threads note that they are free a few times within each watchdog period.
  const auto wake = s.watchdog / 4;
  auto run = [&s, wake](asio::io_context& io, LoopThreads& loop, std::size_t index) {
    for (;;) {
      try {
        loop.run(io, index, wake);
        return;
      } catch (const std::exception& e) {
        s.fail(fmt::format("Interner Fehler: {}", e.what()));
      } catch (...) {
        s.fail("Interner Fehler");
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&run, &s] { run(s.socket.io, s.socket_threads, 0); });
  for (unsigned i = 1; i < io_threads; ++i) {
    threads.emplace_back([&run, &s, i] { run(s.io, s.site_threads, i); });
  }
  run(s.io, s.site_threads, 0);
  for (auto& t : threads) t.join();
  s.pool.join();
}

std::string run_service(std::shared_ptr<DaemonState> state, const std::string& socket_path,
                        Options options) {
  if (!options.on_shutdown) {
    options.on_shutdown = [] {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(kShutdownExitStatus);
    };
  }
  const unsigned io_threads = options.io_threads ? options.io_threads : default_io_threads();
  const unsigned blocking = options.blocking_threads ? options.blocking_threads : 16;
  // A second service would take the socket path from the one that runs; it stops
  // before it changes anything. The lock goes with the process, however it ends, so a
  // stale file never keeps the next start out; the file is never removed (that would let
  // two services in).
  auto held = take_service_lock(service_lock_path(socket_path), socket_path);
  if (!held) return held.error();
  Server s(std::move(state), std::move(options), blocking, io_threads);
  if (std::uint64_t usec = 0; ::sd_watchdog_enabled(0, &usec) > 0) {
    s.watchdog = std::chrono::microseconds(usec);
  }

  const config::Config config = read_configuration(s);
  remove_leftovers(s, config);
  // The update timer follows the configured hour, which may have changed while stopped.
  if (s.options.hooks.write_update_window) {
    s.options.hooks.write_update_window(config.update.window_hour, s.state->log);
  }
  // Certificate, settings site and its firewall port. Without a certificate the site stays
  // off but the socket still serves the window. A stored port 0 (which would put the site on
  // a random port nobody can find) was read as the default port.
  start_https_site(s, config.https_port);

  stream_protocol::acceptor acceptor(s.socket.io);
  if (auto listening = listen_on_socket(s, acceptor, socket_path); !listening) {
    return listening.error();
  }
  s.probation = sock::keep_probation(s, s.watchdog);
  asio::signal_set signals(s.socket.io);
  if (s.options.handle_stop_signal) {
    signals.add(SIGTERM);
    stop_on_signal(s, signals);
  }
  start_tasks(s, acceptor);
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

  if (s.options.on_runtimes) s.options.on_runtimes(s.io, s.socket.io);
  run_runtimes(s, io_threads);
  {
    std::lock_guard lock(handle->mutex);
    handle->server = nullptr;
  }
  std::lock_guard lock(s.error_mutex);
  return s.error.empty() ? std::string("Dienst angehalten") : s.error;
}

}  // namespace

namespace sock {

void note_stop_asked(Server& s) {
  if (!s.probation) return;
  const auto period = s.watchdog / 2;
  const auto since = LoopThreads::Clock::now() - period;
  s.probation->stopping(period.count() > 0 && s.site_threads.free_since(since) &&
                        s.socket_threads.free_since(since));
}

}  // namespace sock

std::string service_lock_path(const std::string& socket_path) {
  return (std::filesystem::path(socket_path).parent_path() / "korvendal.lock").string();
}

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
  mounts::Host host;
  // Set by the unit that gives the service a mount namespace of its own: sticks are mounted
  // in the system's (see mounts::Host).
  if (const char* ns = std::getenv("KORVENDAL_MOUNT_NAMESPACE"); ns != nullptr && ns[0] == '/') {
    host.mount_namespace = ns;
  }
  options.services = std::make_shared<const RealModules>(std::move(host));
  options.probation.period = update::probation_period(std::getenv("KORVENDAL_PROBATION_SECONDS"));
  options.probation.invocation = update::invocation_of(std::getenv("INVOCATION_ID"));
  options.handle_stop_signal = true;
  if (!hooks.start_https) hooks.start_https = real_https_site();
  options.hooks = std::move(hooks);
  return daemon_main(std::move(state), socket_path, std::move(options));
}

}  // namespace korvendal::daemon

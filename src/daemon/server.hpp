#pragma once
// The background service: start-up, the socket server, the watcher and the scheduler.
#include <sys/types.h>
#include <chrono>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/actions.hpp"
#include "daemon/services.hpp"
#include "daemon/state.hpp"
#include "update/probation.hpp"

namespace boost::asio {
class io_context;
}

namespace korvendal::daemon {

// What the start-up hands the settings site.
struct HttpsSite {
  std::uint16_t port = 0;
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<DaemonState> state;
  // Starts one cache fill as a task of the service (the site's button).
  std::function<void()> start_cache_fill;
  // What every change of config.json passes and what follows a save, as for the socket.
  actions::ConfigChecks config_checks;
  // Makes and marks a cache folder the site just chose.
  std::function<std::expected<void, std::string>(const std::string& dir)> prepare_cache_folder;
  // The modules through which the site reaches the cache folder and the mounts.
  std::shared_ptr<const ServiceModules> services;
};

// The steps of the start-up that other modules provide. Empty members are left out.
struct Hooks {
  // Refreshes the update timer's drop-in for the configured hour.
  std::function<void(std::uint8_t hour, const DaemonLog& log)> write_update_window;
  // Starts the settings site as a task of its own on the runtime, announces it on
  // standard error and in the log, and opens its port in firewalld. Returns once the
  // firewall step is done; the site reports its own end on standard error.
  std::function<void(boost::asio::io_context& io, HttpsSite site)> start_https;
};

// The settings site of this build (the HTTPS module), as `Hooks::start_https` wants it.
std::function<void(boost::asio::io_context& io, HttpsSite site)> real_https_site();

// Lengths of the background tasks' waits; tests shorten them.
struct Timing {
  // How long one second of the refill scheduler's waits lasts.
  std::chrono::nanoseconds scheduler_second = std::chrono::seconds(1);
  std::chrono::nanoseconds watcher_period = std::chrono::seconds(2);
  // A socket connection whose unfinished request line gets no byte for this long is closed.
  std::chrono::nanoseconds stalled_line = std::chrono::seconds(30);
  // So is one whose client takes no byte of its reply for this long.
  std::chrono::nanoseconds stalled_reply = std::chrono::seconds(30);
};

// The probation of an install (see update/probation.hpp): how long this build must serve before
// it clears the record of its install, the program file whose record it is and whose bytes it
// is (empty: this process's own), and systemd's name of this start of the service (see
// update::invocation_of).
struct ProbationOptions {
  std::chrono::seconds period = update::kProbationPeriod;
  std::string program;
  std::string invocation = "-";
};

// The exit status of a service that a `Shutdown` request ended: a stop that was asked for,
// which its unit neither restarts nor counts as a failure (RestartPreventExitStatus=,
// SuccessExitStatus=). Any other end, status 0 included, is one nobody asked for.
inline constexpr int kShutdownExitStatus = KORVENDAL_SHUTDOWN_STATUS;

struct Options {
  // The modules the arms and tasks call; null in a build without them.
  std::shared_ptr<const ServiceModules> services;
  Hooks hooks;
  Timing timing;
  unsigned io_threads = 0;        // the site's runtime; 0: from the number of processors
  unsigned blocking_threads = 0;  // 0: a pool for copies, formats and program runs
  // Socket connections held at once; beyond it a new one takes the slot of the longest idle.
  std::size_t max_connections = 256;
  bool start_watcher = true;
  bool start_scheduler = true;
  ProbationOptions probation;
  // The socket's group (members may use the socket). Empty: the system's group "korvendal".
  std::function<std::optional<gid_t>()> socket_group;
  // Runs after the reply to `Shutdown` was written. Default: the process ends with
  // kShutdownExitStatus.
  std::function<void()> on_shutdown;
  // SIGTERM (a stop of the service's unit, the system shutting down) ends the process as it
  // would without a handler, once what the build served in its probation is written.
  bool handle_stop_signal = false;
  // Called once the socket listens, with a function that stops the service; daemon_main
  // then returns "Dienst angehalten". For tests that run the service in-process.
  std::function<void(std::function<void()> stop)> on_listening;
  // Called once before the runtimes turn, with the site's runtime and the socket's: tests and
  // benchmarks put probes of their own on them.
  std::function<void(boost::asio::io_context& site, boost::asio::io_context& socket)> on_runtimes;
};

// The lock file that admits one service per socket folder: "korvendal.lock" beside the
// socket (/run/korvendal.lock for the default socket).
std::string service_lock_path(const std::string& socket_path);

// Runs the service until it fails: the lock file (held until it returns), configuration
// migration, update window, certificate and settings site, the socket (stale file removed;
// root and the group "korvendal" only), watcher, scheduler and the accept loop. Returns the
// error that ended it, at once when another service holds the lock.
std::string daemon_main(std::shared_ptr<DaemonState> state, const std::string& socket_path,
                        Options options);

// The service as the `--daemon` mode runs it: the state for `version` and this process's
// config.json, the real modules, the given start-up hooks (the real settings site unless
// `hooks.start_https` is set). Returns the error that ended
// it (a `Shutdown` request ends the process with kShutdownExitStatus instead, SIGTERM by
// that signal).
std::string run_daemon(std::string_view version, const std::string& socket_path, Hooks hooks = {});

}  // namespace korvendal::daemon

/*
 * Joins the update timer to the service: `service_hooks` builds the hook that writes the update
 * window, and `run_daemon_mode` passes it to the service.
 */
#include "app/daemon_mode.hpp"

#include <utility>

namespace korvendal::app {

daemon::Hooks service_hooks(update::UpdateWindowEnv window_env) {
  daemon::Hooks hooks;
  // `window_env` moves into the closure because the hook outlives this call; `log` is only
  // borrowed for one invocation.
  hooks.write_update_window = [env = std::move(window_env)](std::uint8_t hour,
                                                            const daemon::DaemonLog& log) {
    update::write_update_window(
        hour, [&log](std::string_view line) { log.push_str(daemon::LogLevel::Info, line); }, env);
  };
  return hooks;
}

std::expected<void, std::string> run_daemon_mode(std::string_view version,
                                                 const std::string& socket) {
  // The service runs until it fails; `Shutdown` ends the process itself.
  return std::unexpected(daemon::run_daemon(version, socket, service_hooks()));
}

}  // namespace korvendal::app

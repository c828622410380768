/*
 * Creates the service's shared state: takes both strings over, sizes the log and leaves the rest
 * at its defaults.
 */
#include "daemon/state.hpp"

namespace korvendal::daemon {

std::shared_ptr<DaemonState> make_daemon_state(std::string version, std::string config_path) {
  auto state = std::make_shared<DaemonState>();
  state->version = std::move(version);
  state->config_path = std::move(config_path);
  state->log = DaemonLog(kLogEntries);
  return state;
}

}  // namespace korvendal::daemon

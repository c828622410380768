#pragma once
// `--daemon`: the service with the start-up steps of the other modules joined in.
#include <expected>
#include <string>
#include <string_view>

#include "daemon/server.hpp"
#include "update/timer.hpp"

namespace korvendal::app {

// The start-up hooks: the update timer's drop-in, written for the configured hour and
// logged in the service's log ring.
daemon::Hooks service_hooks(update::UpdateWindowEnv window_env = {});

// Runs the service until it fails; the error text that ended it.
std::expected<void, std::string> run_daemon_mode(std::string_view version,
                                                 const std::string& socket);

}  // namespace korvendal::app

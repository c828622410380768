#pragma once
// Running `systemctl` (found through PATH) with an argument list and the process's own
// standard streams.
#include <expected>
#include <string>
#include <vector>

namespace korvendal::update {

// Runs `systemctl` with `args` and waits for it. Returns the exit status (-1 when a signal
// ended it), or an error text when it could not be started.
std::expected<int, std::string> run_systemctl(const std::vector<std::string>& args);

// `systemctl restart korvendal-daemon.service --no-block`; "systemctl restart fehlgeschlagen" when
// it does not end with status 0.
std::expected<void, std::string> restart_daemon_service();

}  // namespace korvendal::update

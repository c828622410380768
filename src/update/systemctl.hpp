#pragma once
// Running `systemctl` (found through PATH) with an argument list and the process's own
// standard streams, and reading what systemd says of the service's unit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::update {

inline constexpr std::string_view kDaemonUnit = "korvendal-daemon.service";

// Runs `systemctl` with `args` and waits for it. Returns the exit status (-1 when a signal
// ended it), or an error text when it could not be started.
std::expected<int, std::string> run_systemctl(const std::vector<std::string>& args);

// `systemctl restart korvendal-daemon.service --no-block`; "systemctl restart fehlgeschlagen" when
// it does not end with status 0.
std::expected<void, std::string> restart_daemon_service();

// What `systemctl show` says of a unit.
struct UnitState {
  std::string active_state;    // ActiveState: active, activating, failed, inactive, …
  std::string sub_state;       // SubState: running, start-pre, auto-restart, …
  std::string result;          // Result: success, exit-code, timeout, watchdog, …
  std::string invocation;      // InvocationID: a new one for every start; empty while none
  std::uint64_t restarts = 0;  // NRestarts: automatic restarts since the last manual start
  // TimeoutStartUSec and TimeoutStopUSec; nothing for "infinity" or a text not understood.
  std::optional<std::chrono::microseconds> start_limit;
  std::optional<std::chrono::microseconds> stop_limit;
};

// A time span as systemd writes it ("3min", "1min 30s", "1.500000s", "500ms"); nothing for
// "infinity", 0 (no limit) and anything else.
std::optional<std::chrono::microseconds> parse_timespan(std::string_view text);

// `KEY=VALUE` lines of `systemctl show`; nothing without an ActiveState line.
std::optional<UnitState> parse_unit_show(std::string_view text);

// The service's unit as systemd has it now; nothing when systemd cannot tell (not running,
// no systemctl).
std::optional<UnitState> daemon_unit_state();

}  // namespace korvendal::update

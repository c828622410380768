#pragma once
// Opening the site's port in firewalld (default zone, running and permanent).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "httpd/state.hpp"

namespace korvendal::httpd {

struct FirewallNotRunning {
  bool operator==(const FirewallNotRunning&) const = default;
};
struct FirewallAlreadyOpen {
  bool operator==(const FirewallAlreadyOpen&) const = default;
};
struct FirewallAdded {
  bool operator==(const FirewallAdded&) const = default;
};
// "firewall-cmd add-port {} fehlgeschlagen (Laufzeit={}, permanent={})"
struct FirewallFailed {
  std::string text;
  bool operator==(const FirewallFailed&) const = default;
};
using FirewallOutcome =
    std::variant<FirewallNotRunning, FirewallAlreadyOpen, FirewallAdded, FirewallFailed>;

// Runs `firewall-cmd` with `args` through `run`, its output discarded: true when it started
// and ended with status 0.
bool firewall_cmd(const std::vector<std::string>& args, const actions::RunProgram& run);

// --state; --query-port; else --add-port and --permanent --add-port. Without `run` no
// firewall can be asked: not running.
FirewallOutcome firewall_open_port(std::uint16_t port, const actions::RunProgram& run);

// What the service start logs of the outcome: `Added` as Info
// "firewalld: Port {}/tcp freigegeben", a failure as Warn "firewalld: {}".
void log_firewall_outcome(const FirewallOutcome& outcome, std::uint16_t port,
                          const std::function<void(LogLevel, std::string)>& log);

}  // namespace korvendal::httpd

/*
 * Opens a TCP port through firewall-cmd and turns the outcome into a log line where there is
 * something to tell. Each step goes by success or failure of the command alone: is the firewall
 * running, is the port open, did adding it work.
 */
#include "httpd/firewall.hpp"

#include <fmt/format.h>

namespace korvendal::httpd {

bool firewall_cmd(const std::vector<std::string>& args, const actions::RunProgram& run) {
  if (!run) return false;
  auto result = run("firewall-cmd", args);
  return result && result->success();
}

FirewallOutcome firewall_open_port(std::uint16_t port, const actions::RunProgram& run) {
  if (!firewall_cmd({"--state"}, run)) return FirewallNotRunning{};
  const std::string p = fmt::format("{}/tcp", port);
  if (firewall_cmd({"--query-port=" + p}, run)) return FirewallAlreadyOpen{};
  // Both adds run even if the first fails, as they change separate settings, the running and the
  // permanent ones; the error text reports each result.
  const bool runtime = firewall_cmd({"--add-port=" + p}, run);
  const bool permanent = firewall_cmd({"--permanent", "--add-port=" + p}, run);
  if (runtime && permanent) return FirewallAdded{};
  return FirewallFailed{
      fmt::format("firewall-cmd add-port {} fehlgeschlagen (Laufzeit={}, permanent={})", p, runtime,
                  permanent)};
}

void log_firewall_outcome(const FirewallOutcome& outcome, std::uint16_t port,
                          const std::function<void(LogLevel, std::string)>& log) {
  if (!log) return;
  // A firewall that is not running and a port already open are not logged.
  if (std::holds_alternative<FirewallAdded>(outcome)) {
    log(LogLevel::Info, fmt::format("firewalld: Port {}/tcp freigegeben", port));
  } else if (const auto* failed = std::get_if<FirewallFailed>(&outcome)) {
    log(LogLevel::Warn, "firewalld: " + failed->text);
  }
}

}  // namespace korvendal::httpd

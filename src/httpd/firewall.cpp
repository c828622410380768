#include "httpd/firewall.hpp"

#include <fmt/format.h>

#include "util/process.hpp"

namespace korvendal::httpd {

bool firewall_cmd(const std::vector<std::string>& args,
                  const std::optional<std::string>& search_path) {
  util::RunOptions options;
  options.search_path = search_path;
  // Its output never reaches the service's streams or log; keep little of it.
  options.max_output = 4096;
  auto result = util::run_process("firewall-cmd", args, options);
  return result && result->success();
}

FirewallOutcome firewall_open_port(std::uint16_t port,
                                   const std::optional<std::string>& search_path) {
  if (!firewall_cmd({"--state"}, search_path)) return FirewallNotRunning{};
  const std::string p = fmt::format("{}/tcp", port);
  if (firewall_cmd({"--query-port=" + p}, search_path)) return FirewallAlreadyOpen{};
  const bool runtime = firewall_cmd({"--add-port=" + p}, search_path);
  const bool permanent = firewall_cmd({"--permanent", "--add-port=" + p}, search_path);
  if (runtime && permanent) return FirewallAdded{};
  return FirewallFailed{
      fmt::format("firewall-cmd add-port {} fehlgeschlagen (Laufzeit={}, permanent={})", p, runtime,
                  permanent)};
}

void log_firewall_outcome(const FirewallOutcome& outcome, std::uint16_t port,
                          const std::function<void(LogLevel, std::string)>& log) {
  if (!log) return;
  if (std::holds_alternative<FirewallAdded>(outcome)) {
    log(LogLevel::Info, fmt::format("firewalld: Port {}/tcp freigegeben", port));
  } else if (const auto* failed = std::get_if<FirewallFailed>(&outcome)) {
    log(LogLevel::Warn, "firewalld: " + failed->text);
  }
}

}  // namespace korvendal::httpd

#include "update/systemctl.hpp"

#include <cstdio>

#include "util/process.hpp"

namespace korvendal::update {

std::expected<int, std::string> run_systemctl(const std::vector<std::string>& args) {
  auto result = util::run_process("systemctl", args);
  if (!result) return std::unexpected(result.error());
  // What systemctl said belongs in this process's own streams (the unit's journal).
  std::fwrite(result->out.data(), 1, result->out.size(), stdout);
  std::fwrite(result->err.data(), 1, result->err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return result->term_signal != 0 ? -1 : result->exit_code;
}

std::expected<void, std::string> restart_daemon_service() {
  // Queued, not waited for: the service's start ends only once it serves (or its start
  // time-out passes), and the confirmation that follows is what judges the build.
  auto rc = run_systemctl({"restart", "korvendal-daemon.service", "--no-block"});
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0) return std::unexpected("systemctl restart fehlgeschlagen");
  return {};
}

}  // namespace korvendal::update

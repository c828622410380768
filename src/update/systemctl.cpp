/*
 * Drives systemctl for the service's unit and turns its printed properties into values the update
 * run can judge. A restart goes through run_systemctl, which passes the command's output on to
 * this process's streams; a state query keeps the output instead and hands it to parse_unit_show,
 * which reads the time limits with parse_timespan. No state is kept between calls, so the caller
 * must take a unit state before the restart to recognise the new start by its changed invocation.
 */
#include "update/systemctl.hpp"

#include <array>
#include <cstdio>
#include <utility>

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
  // A systemctl ended by a signal becomes -1, so that restart_daemon_service cannot take it for a
  // success.
  return result->term_signal != 0 ? -1 : result->exit_code;
}

std::expected<void, std::string> restart_daemon_service() {
  // Queued, not waited for: the service's start ends only once it serves (or its start
  // time-out passes), and the wait that follows is what judges the build.
  auto rc = run_systemctl({"restart", std::string(kDaemonUnit), "--no-block"});
  if (!rc) return std::unexpected(rc.error());
  // systemctl's own words have already gone to stderr through run_systemctl; the error carries
  // only this fixed text.
  if (*rc != 0) return std::unexpected("systemctl restart fehlgeschlagen");
  return {};
}

// Adds up pairs of number and unit: "1min 30s" gives 60,000,000 + 30,000,000 = 90,000,000 µs. Text
// that starts with no number, such as "infinity", gives nothing, as do an unknown unit and a total
// of zero; confirm_limit then uses its default for the start limit and adds nothing for the stop
// limit.
std::optional<std::chrono::microseconds> parse_timespan(std::string_view text) {
  // The units systemd writes, and their length in microseconds.
  static constexpr std::array<std::pair<std::string_view, double>, 16> kUnits{{
      {"us", 1.0},
      {"µs", 1.0},
      {"ms", 1e3},
      {"s", 1e6},
      {"sec", 1e6},
      {"m", 60e6},
      {"min", 60e6},
      {"h", 3600e6},
      {"hr", 3600e6},
      {"d", 86400e6},
      {"w", 604800e6},
      {"M", 2629800e6},
      {"month", 2629800e6},
      {"months", 2629800e6},
      {"y", 31557600e6},
      {"years", 31557600e6},
  }};
  double total = 0;
  bool any = false;
  std::size_t i = 0;
  const auto space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  };
  space();
  while (i < text.size()) {
    const std::size_t number_start = i;
    double whole = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole = whole * 10 + (text[i] - '0');
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      // Each further digit weighs a tenth of the one before: "1.5" becomes 1 + 5 * 0.1.
      double scale = 0.1;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
        whole += (text[i] - '0') * scale;
      }
    }
    if (i == number_start) return std::nullopt;
    const std::size_t unit_start = i;
    // A digit ends the unit as white space does, so "1min30s" reads like "1min 30s".
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
           !(text[i] >= '0' && text[i] <= '9')) {
      ++i;
    }
    const std::string_view unit = text.substr(unit_start, i - unit_start);
    double factor = 0;
    if (unit.empty()) {
      factor = 1e6;  // a bare number counts seconds
    } else {
      for (const auto& [name, length] : kUnits) {
        if (name == unit) factor = length;
      }
      // No unit in the table has length 0, so 0 here means that none matched; one unknown unit
      // voids the whole text.
      if (factor == 0) return std::nullopt;
    }
    total += whole * factor;
    any = true;
    space();
  }
  // Beyond a year the limit is as good as none (and would overflow the arithmetic below).
  if (!any || total <= 0 || total > 31557600e6) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(total));
}

// Takes the "key=value" lines in any order and passes over unknown keys. Without a non-empty
// ActiveState the result is nothing, since the other values alone cannot tell whether the unit
// runs.
std::optional<UnitState> parse_unit_show(std::string_view text) {
  UnitState state;
  bool active_seen = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    // The last line may lack its line feed; start then lands past the end and the loop stops.
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "ActiveState") {
      state.active_state = value;
      active_seen = !value.empty();
    } else if (key == "SubState") {
      state.sub_state = value;
    } else if (key == "Result") {
      state.result = value;
    } else if (key == "InvocationID") {
      state.invocation = value;
    } else if (key == "NRestarts") {
      std::uint64_t n = 0;
      // Nineteen digits at most stay below 2^64, so the sum cannot overflow; a value that is no
      // such number leaves restarts untouched.
      bool digits = !value.empty() && value.size() <= 19;
      for (const char c : value) {
        if (c < '0' || c > '9') digits = false;
        if (digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits) state.restarts = n;
    } else if (key == "TimeoutStartUSec") {
      state.start_limit = parse_timespan(value);
    } else if (key == "TimeoutStopUSec") {
      state.stop_limit = parse_timespan(value);
    }
  }
  if (!active_seen) return std::nullopt;
  return state;
}

// Nothing before the restart makes confirm_daemon_version judge by the service's answer alone;
// nothing during the wait only makes it look again after the next pause.
std::optional<UnitState> daemon_unit_state() {
  util::RunOptions options;
  // A systemd that does not answer counts as one that cannot tell.
  options.timeout = std::chrono::seconds(10);
  auto result =
      util::run_process("systemctl",
                        {"show", "--all", "-p", "ActiveState", "-p", "SubState", "-p", "Result",
                         "-p", "InvocationID", "-p", "NRestarts", "-p", "TimeoutStartUSec", "-p",
                         "TimeoutStopUSec", std::string(kDaemonUnit)},
                        options);
  if (!result || !result->success()) return std::nullopt;
  return parse_unit_show(result->out);
}

}  // namespace korvendal::update

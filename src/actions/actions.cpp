/*
 * Decides whether a self-update or a cache fill may start, starts it, and returns the step it
 * reached together with any error text. Both starts ask about a running copy first and touch
 * nothing else when there is one. The program runner and the fill queue come in as callables.
 * `update_refusal` then takes what `start_update` returned and words it for one door, reading only
 * the field that belongs to the step.
 */
#include "actions/actions.hpp"

#include <fmt/format.h>
#include <string.h>

#include <cstdio>

namespace korvendal::actions {

namespace {

// "5", "Signal 9", "Zeitüberschreitung".
std::string short_exit_text(const util::ProcessResult& r) {
  // The signal comes before the time-out, so a result with both `term_signal` 9 and `timed_out`
  // set reads "Signal 9".
  if (r.term_signal != 0) return fmt::format("Signal {}", r.term_signal);
  if (r.timed_out) return "Zeitüberschreitung";
  return std::to_string(r.exit_code);
}

// The exit status as the service prints it: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(const util::ProcessResult& r) {
  if (r.term_signal != 0) {
    // Gives the name without its prefix ("KILL" for 9) and null for a number it does not know,
    // hence the form without a name.
    const char* name = ::sigabbrev_np(r.term_signal);
    return name ? fmt::format("signal: {} (SIG{})", r.term_signal, name)
                : fmt::format("signal: {}", r.term_signal);
  }
  return fmt::format("exit status: {}", r.exit_code);
}

}  // namespace

UpdateStart start_update(bool copy_running, std::string_view requested,
                         const std::function<void(std::string)>& log_info, const RunProgram& run) {
  if (copy_running) return {UpdateStep::CopyRunning, {}, {}};
  if (log_info) log_info(std::string(requested));
  // With `--no-block` systemctl returns once the start is queued, so `Started` means the request
  // was accepted, not that the update finished.
  auto result = run("systemctl", {"start", "--no-block", "korvendal-update.service"});
  if (!result) return {UpdateStep::NotRunnable, std::move(result.error()), {}};
  // systemctl talks to the service's own streams.
  if (!result->out.empty()) std::fwrite(result->out.data(), 1, result->out.size(), stdout);
  if (!result->err.empty()) std::fwrite(result->err.data(), 1, result->err.size(), stderr);
  if (!result->success()) return {UpdateStep::Failed, {}, std::move(*result)};
  return {UpdateStep::Started, {}, std::move(*result)};
}

std::optional<std::string> update_refusal(const UpdateStart& started, Door door) {
  switch (started.step) {
    case UpdateStep::CopyRunning:
      return door == Door::Socket ? "Kopiervorgang läuft – Update später."
                                  : "Update verschoben: Kopiervorgang läuft.";
    case UpdateStep::NotRunnable:
      return "systemctl nicht ausführbar: " + started.error;
    case UpdateStep::Failed:
      return door == Door::Socket
                 ? "update.service Exit-Status " + short_exit_text(started.result)
                 : "Fehler: update.service Exit " + exit_status_text(started.result);
    case UpdateStep::Started:
      break;
  }
  return std::nullopt;
}

FillStart start_cache_fill(bool copy_running,
                           const std::function<std::optional<std::string>()>& queue_fill) {
  if (copy_running) return {FillStep::CopyRunning, {}};
  // A returned text means refusal, an empty optional means the fill was handed over. Unlike
  // `log_info`, `queue_fill` is called without a check and must be set.
  if (auto refused = queue_fill()) return {FillStep::Refused, std::move(*refused)};
  return {FillStep::Started, {}};
}

}  // namespace korvendal::actions

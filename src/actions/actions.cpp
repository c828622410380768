#include "actions/actions.hpp"

#include <cstdio>

namespace korvendal::actions {

UpdateStart start_update(bool copy_running, std::string_view requested,
                         const std::function<void(std::string)>& log_info, const RunProgram& run) {
  if (copy_running) return {UpdateStep::CopyRunning, {}, {}};
  if (log_info) log_info(std::string(requested));
  auto result = run("systemctl", {"start", "--no-block", "korvendal-update.service"});
  if (!result) return {UpdateStep::NotRunnable, std::move(result.error()), {}};
  // systemctl talks to the service's own streams.
  if (!result->out.empty()) std::fwrite(result->out.data(), 1, result->out.size(), stdout);
  if (!result->err.empty()) std::fwrite(result->err.data(), 1, result->err.size(), stderr);
  if (!result->success()) return {UpdateStep::Failed, {}, std::move(*result)};
  return {UpdateStep::Started, {}, std::move(*result)};
}

FillStart start_cache_fill(bool copy_running,
                           const std::function<std::optional<std::string>()>& queue_fill) {
  if (copy_running) return {FillStep::CopyRunning, {}};
  if (auto refused = queue_fill()) return {FillStep::Refused, std::move(*refused)};
  return {FillStep::Started, {}};
}

}  // namespace korvendal::actions

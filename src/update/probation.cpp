/*
 * Counts how long an installed build has served and carries the count across restarts in the
 * install's record. The counter takes the recorded time through recorded() and adds the gaps
 * between calls of reported(). When save_due() holds, served() gives the total for
 * keep_probation_record(), which works under the update lock, and saved() then restarts the save
 * interval.
 */
#include "update/probation.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace korvendal::update {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// 600 s gives 60 s; 5 s divides to 0 and is raised to 1 s, since an interval of 0 would make every
// save due.
seconds save_interval(seconds period) {
  return std::clamp(period / 10, seconds(1), seconds(std::chrono::minutes(1)));
}

}  // namespace

Probation::Probation(seconds period) : period_(period) {}

void Probation::recorded(seconds already) {
  already_ = already;
  saved_ = already;
}

// The first report only sets the starting point. A gap over `limit` is dropped whole, yet the next
// one is measured from here.
void Probation::reported(Clock::time_point now, Clock::duration limit) {
  if (reporting_ && now >= last_ && now - last_ <= limit) here_ += now - last_;
  last_ = now;
  reporting_ = true;
}

// Fractions stay in `here_` and are cut only here, so short gaps add up.
seconds Probation::served() const {
  return already_ + duration_cast<seconds>(here_);
}

// Stays true once the period is reached, whatever was saved, so a final step that met a busy lock
// comes due again.
bool Probation::save_due() const {
  const seconds now = served();
  return now >= period_ || now - saved_ >= save_interval(period_);
}

void Probation::saved(seconds served) {
  saved_ = served;
}

seconds probation_period(const char* seconds_text) {
  if (seconds_text == nullptr || *seconds_text == '\0') return kProbationPeriod;
  std::int64_t n = 0;
  for (const char* c = seconds_text; *c != '\0'; ++c) {
    // Tested before multiplying, so `n` cannot overflow.
    if (*c < '0' || *c > '9' || n > 1'000'000'000) return kProbationPeriod;
    n = n * 10 + (*c - '0');
  }
  return n >= 1 ? seconds(n) : kProbationPeriod;
}

std::optional<PendingInstall> own_probation_record(const std::filesystem::path& program,
                                                   std::string_view own_sha256) {
  auto record = pending_install(program);
  if (!record || !record->probation || record->sha256 != own_sha256) return std::nullopt;
  return record;
}

std::expected<ProbationStep, std::string> keep_probation_record(
    const std::filesystem::path& program, std::string_view own_sha256, seconds served,
    seconds period, std::string_view invocation, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  auto lock = take_update_lock(program);
  // Only a stop waits: held for short by the recovery step or a run that finds the probation
  // under way.
  while (lock && !*lock && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock = take_update_lock(program);
  }
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return ProbationStep::Busy;
  // Read only under the lock: the record may have changed during the wait.
  auto record = own_probation_record(program, own_sha256);
  if (!record) return ProbationStep::NotOurs;
  if (served >= period) {
    if (auto cleared = clear_pending_install(program); !cleared) {
      return std::unexpected(cleared.error());
    }
    return ProbationStep::Finished;
  }
  // Never lowers the count: with 300 s recorded, a call with 20 s leaves 300 s.
  record->probation->served = std::max(record->probation->served, served);
  record->run = ServiceRun{std::string(invocation), ServiceRun::State::Serving};
  if (auto written = record_pending_install(program, *record); !written) {
    return std::unexpected(written.error());
  }
  return ProbationStep::Saved;
}

}  // namespace korvendal::update

#pragma once
// The probation of an installed build. The install's record stays until the new build has
// served for a period (READY sent and every watchdog kept, counted across restarts and
// reboots); the build itself then clears it. Until then every start after a failure of the
// build counts a try (a start after a stop that was asked for, or after a power cut while it
// served, does not), and the recovery step puts the previous build back after the third.
//
// `Probation` keeps the count of one service process: it is told each time the service told
// systemd that it serves and says when the time served is to be written into the record and
// when the probation is over. It reads no clock itself: the caller passes the times.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/install.hpp"

namespace korvendal::update {

inline constexpr std::chrono::seconds kProbationPeriod = std::chrono::minutes(10);

class Probation {
 public:
  using Clock = std::chrono::steady_clock;

  // `period`: the time to serve in all.
  explicit Probation(std::chrono::seconds period);

  // What earlier processes served, as the record says (known only once it is read; the
  // reports before count all the same).
  void recorded(std::chrono::seconds already);

  // The service told systemd that it serves (READY, then WATCHDOG=1) at `now`. The time since
  // the last report counts only when it is at most `limit` (the watchdog's period): a longer
  // gap was not served, whatever ended it.
  void reported(Clock::time_point now, Clock::duration limit);

  // The time served in all: the record's and this process's.
  std::chrono::seconds served() const;
  bool finished() const { return served() >= period_; }

  // Whether the time served should be written into the record now: when the probation is
  // over, and otherwise a tenth of the period (at least 1 s, at most a minute) after the last
  // write, so that a power cut loses little of it.
  bool save_due() const;
  // The time served that was written.
  void saved(std::chrono::seconds served);

 private:
  std::chrono::seconds period_;
  std::chrono::seconds already_{0};
  Clock::duration here_{};  // served by this process
  Clock::time_point last_{};
  bool reporting_ = false;
  std::chrono::seconds saved_{0};
};

// The period the service's environment sets (KORVENDAL_PROBATION_SECONDS: whole seconds, at
// least 1; the test machines shorten it); kProbationPeriod when unset or not such a number.
std::chrono::seconds probation_period(const char* seconds_text);

// What a service did with the record of its own build.
enum class ProbationStep {
  NotOurs,   // no record, an older run's, or one of another build: nothing to do
  Busy,      // an update run holds the lock: tried again later
  Saved,     // the time served is in the record
  Finished,  // the probation is over and the record is gone
};

// The record beside `program` when it names the build whose SHA-256 is `own_sha256` and
// counts a probation; nothing otherwise.
std::optional<PendingInstall> own_probation_record(const std::filesystem::path& program,
                                                   std::string_view own_sha256);

// Writes `served` into that record, with the service's start `invocation` (see
// invocation_of) as serving, or clears it when `served` reaches `period`. Only under the
// update lock (an update run at work may be rolling back or installing; a lock held by
// another waits up to `wait`) and only a record that still names the build.
std::expected<ProbationStep, std::string> keep_probation_record(
    const std::filesystem::path& program, std::string_view own_sha256, std::chrono::seconds served,
    std::chrono::seconds period, std::string_view invocation,
    std::chrono::milliseconds wait = std::chrono::milliseconds(0));

}  // namespace korvendal::update

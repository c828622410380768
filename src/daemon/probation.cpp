/*
 * Counts how long this build serves and keeps that time in the record of its install, as a state
 * machine under one mutex. The first reported() posts look_up(), which enters Keeping when it
 * finds a record for this program and its hash, and Off otherwise. Later reports post save() when
 * a write is due, and its result continues or ends the probation. stopping() waits for a job under
 * way, then does the last write on the caller's thread. The record is written with the mutex
 * released; writing_ holds back a second write meanwhile.
 */
#include "daemon/probation.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/runtime.hpp"
#include "update/install.hpp"
#include "update/package.hpp"
#include "update/probation.hpp"
#include "update/run.hpp"

namespace korvendal::daemon::sock {

namespace {

class Keeper final : public ProbationKeeper, public std::enable_shared_from_this<Keeper> {
 public:
  Keeper(Server& s, std::chrono::microseconds watchdog)
      : s_(s),
        watchdog_(watchdog),
        period_(s.options.probation.period),
        probation_(period_),
        phase_(watchdog.count() > 0 ? Phase::Unknown : Phase::Off) {}

  void reported() override {
    const auto now = update::Probation::Clock::now();
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Off || stopping_) return;
    // Reports are passed on in each phase but Off, so also while the look-up still runs.
    probation_.reported(now, watchdog_);
    if (phase_ == Phase::Unknown) {
      phase_ = Phase::LookingUp;
      post([self = shared_from_this()] { self->look_up(); });
    } else if (phase_ == Phase::Keeping && !writing_ && (!marked_ || probation_.save_due())) {
      // Set before the job is posted, so a save still waiting in the pool's queue counts as under
      // way for later reports and for stopping().
      writing_ = true;
      post([self = shared_from_this(), served = probation_.served()] { self->save(served); });
    }
  }

  void stopping(bool serving_now) override {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::Off || stopping_) return;
    stopping_ = true;
    if (serving_now) probation_.reported(update::Probation::Clock::now(), watchdog_);
    // A look-up or a save under way ends first: either may still find or write the record.
    idle_.wait_for(lock, kStopWait, [this] { return phase_ != Phase::LookingUp && !writing_; });
    // Ends here when there is no record to keep or when a job outlasted the wait; a write beside
    // that job would put two threads on the record.
    if (phase_ != Phase::Keeping || writing_) return;
    writing_ = true;
    const std::chrono::seconds served = probation_.served();
    // Released for the write, so a report that comes meanwhile returns at once on stopping_
    // instead of waiting for the disk.
    lock.unlock();
    auto step = update::keep_probation_record(program_, own_sha256_, served, period_,
                                              s_.options.probation.invocation, kStopWait);
    lock.lock();
    writing_ = false;
    phase_ = Phase::Off;
    // NotOurs and Busy pass without a message.
    if (step && *step == update::ProbationStep::Saved) {
      say(LogLevel::Info, fmt::format("Version {} hält an: {} von {} s ihrer Bewährung gedient",
                                      s_.state->version, served.count(), period_.count()));
    } else if (step && *step == update::ProbationStep::Finished) {
      say_finished(served);
    } else if (!step) {
      say(LogLevel::Warn, "Bewährung: Vermerk der Installation nicht geschrieben: " + step.error());
    }
  }

 private:
  // Unknown lasts until the first report, LookingUp until look_up() ends; Off is final.
  enum class Phase { Unknown, LookingUp, Keeping, Off };
  // The longest a stop waits for the record.
  static constexpr std::chrono::seconds kStopWait{5};

  // asio's post does not run the job inside the call, so callers may hold mutex_ although the job
  // locks it too.
  void post(std::function<void()> job) { boost::asio::post(s_.pool, std::move(job)); }

  void say(LogLevel level, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    s_.state->log.push(level, text);
  }

  // Whether a record names this build: only then is its file hashed.
  void look_up() {
    const std::string& configured = s_.options.probation.program;
    std::filesystem::path program = configured;
    std::filesystem::path bytes = configured;
    // A configured program is both located and hashed by its path; without one, the path only
    // locates the record and the hash comes from the running process.
    if (configured.empty()) {
      auto own = update::own_program_path();
      if (!own) return stop();
      program = *own;
      bytes = "/proc/self/exe";  // the running build, also once another replaced its file
    }
    struct stat st {};
    const auto record = program.parent_path() / update::kPendingName;
    if (::lstat(record.c_str(), &st) != 0) return stop();
    auto sum = update::file_sha256_hex(bytes);
    if (!sum) {
      say(LogLevel::Warn, "Bewährung: eigenes Programm nicht lesbar: " + sum.error());
      return stop();
    }
    auto pending = update::own_probation_record(program, *sum);
    if (!pending) return stop();
    std::lock_guard lock(mutex_);
    // Both are set before phase_ becomes Keeping and stay unchanged after it, so save() and
    // stopping() read them without the mutex.
    program_ = std::move(program);
    own_sha256_ = std::move(*sum);
    probation_.recorded(pending->probation->served);
    phase_ = Phase::Keeping;
    idle_.notify_all();
    say(LogLevel::Info,
        fmt::format("Version {} bewährt sich: {}. Versuch, bisher {} von {} s im Betrieb",
                    s_.state->version, pending->probation->tries,
                    pending->probation->served.count(), period_.count()));
    // That this start serves goes into the record at once: a power cut from now on does not
    // count as a try.
    if (!stopping_) {
      writing_ = true;
      post([self = shared_from_this(), served = probation_.served()] { self->save(served); });
    }
  }

  void say_finished(std::chrono::seconds served) {
    say(LogLevel::Info,
        fmt::format("Version {} hat sich bewährt ({} s im Betrieb) – die Installation ist "
                    "bestätigt.",
                    s_.state->version, served.count()));
  }

  void save(std::chrono::seconds served) {
    auto step = update::keep_probation_record(program_, own_sha256_, served, period_,
                                              s_.options.probation.invocation);
    std::lock_guard lock(mutex_);
    // Cleared on each outcome, failures included; otherwise no later save would be posted and a
    // stop would wait its full five seconds.
    writing_ = false;
    idle_.notify_all();
    if (!step) {
      // Tried again at the next report; said once.
      if (!error_said_) {
        error_said_ = true;
        s_.state->log.warn("Bewährung: Vermerk der Installation nicht geschrieben: " +
                           step.error());
      }
      return;
    }
    switch (*step) {
      case update::ProbationStep::Saved:
        // Passes on the time captured when the job was posted, since that is what the record now
        // holds, not what has been served since.
        probation_.saved(served);
        marked_ = true;
        break;
      case update::ProbationStep::Finished:
        phase_ = Phase::Off;
        say_finished(served);
        break;
      case update::ProbationStep::NotOurs:
        phase_ = Phase::Off;
        break;
      case update::ProbationStep::Busy:
        // Neither saved() nor marked_ is touched, so a start not yet marked is tried again at the
        // next report.
        break;
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Off;
    // Wakes a stopping() that waits for the look-up; it then sees Off and returns without writing.
    idle_.notify_all();
  }

  // A plain reference: the Server must outlive the Keeper and its jobs, which use its pool,
  // options and log.
  Server& s_;
  const std::chrono::microseconds watchdog_;
  const std::chrono::seconds period_;
  std::mutex mutex_;
  std::condition_variable idle_;
  update::Probation probation_;
  Phase phase_;
  bool writing_ = false;
  bool marked_ = false;    // the record names this start as serving
  bool stopping_ = false;  // nothing is written after the stop's own write
  bool error_said_ = false;
  std::filesystem::path program_;
  std::string own_sha256_;
};

}  // namespace

// The Keeper has to be owned by a shared_ptr, because its jobs hold it through shared_from_this(),
// which throws without such an owner.
std::shared_ptr<ProbationKeeper> keep_probation(Server& s, std::chrono::microseconds watchdog) {
  return std::make_shared<Keeper>(s, watchdog);
}

}  // namespace korvendal::daemon::sock

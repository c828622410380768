#include "update/probation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "temp_dir.hpp"
#include "update/install.hpp"
#include "update/package.hpp"

namespace korvendal::update {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;
using Clock = Probation::Clock;

// Reports at the given offsets (seconds after the first) with a watchdog of 60 s.
std::chrono::seconds served_after(std::initializer_list<int> offsets,
                                  std::chrono::seconds already = 0s) {
  Probation p(600s);
  p.recorded(already);
  const auto t0 = Clock::time_point{} + 1h;
  for (const int at : offsets) p.reported(t0 + std::chrono::seconds(at), 60s);
  return p.served();
}

// Only the time between reports at most a watchdog period apart was served: READY alone is
// nothing yet, and a gap the watchdog would not have let pass (the loops stood still, the
// process was stopped) counts for nothing, whatever came after it.
TEST(Probation, CountsOnlyTheTimeTheWatchdogWasKept) {
  EXPECT_EQ(served_after({0}), 0s);
  EXPECT_EQ(served_after({0, 30, 60, 90}), 90s);
  EXPECT_EQ(served_after({0, 30, 60, 120}), 120s);  // a full period apart still counts
  EXPECT_EQ(served_after({0, 30, 200, 230}), 60s);
  EXPECT_EQ(served_after({0, 30, 60}, 500s), 560s);  // earlier processes' time adds
  // A clock that went back counts nothing and goes on from there.
  EXPECT_EQ(served_after({100, 130, 10, 40}), 60s);
}

TEST(Probation, WritesEveryTenthOfThePeriodAndWhenItIsOver) {
  Probation p(600s);
  p.recorded(100s);
  const auto t0 = Clock::time_point{} + 1h;
  p.reported(t0, 60s);
  EXPECT_FALSE(p.save_due());
  p.reported(t0 + 30s, 60s);
  EXPECT_FALSE(p.save_due());
  p.reported(t0 + 60s, 60s);  // 60 s since the record's 100 s
  EXPECT_TRUE(p.save_due());
  p.saved(p.served());
  EXPECT_FALSE(p.save_due());
  for (int at = 90; at <= 500; at += 30) p.reported(t0 + std::chrono::seconds(at), 60s);
  EXPECT_EQ(p.served(), 580s);
  EXPECT_FALSE(p.finished());
  p.reported(t0 + 530s, 60s);
  EXPECT_TRUE(p.finished());
  EXPECT_TRUE(p.save_due());

  // A short period is written at least every second, a long one at least every minute.
  Probation short_one(5s);
  short_one.reported(t0, 60s);
  short_one.reported(t0 + 1s, 60s);
  EXPECT_TRUE(short_one.save_due());
  Probation long_one(24h);
  long_one.reported(t0, 60s);
  long_one.reported(t0 + 59s, 60s);
  EXPECT_FALSE(long_one.save_due());
  long_one.reported(t0 + 60s, 60s);
  EXPECT_TRUE(long_one.save_due());
}

TEST(Probation, PeriodFromTheEnvironment) {
  EXPECT_EQ(probation_period(nullptr), kProbationPeriod);
  EXPECT_EQ(kProbationPeriod, 600s);
  EXPECT_EQ(probation_period("45"), 45s);
  for (const char* bad : {"", "0", "-5", "10s", " 10", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(probation_period(bad), kProbationPeriod);
  }
}

class ProbationRecord : public ::testing::Test {
 protected:
  void SetUp() override { write_file(program_, "new build", 0755); }
  void record(std::string_view build, std::optional<ProbationProgress> probation) {
    ASSERT_TRUE(record_pending_install(
                    program_, {"0.0.41", sha256_hex(build), sha256_hex("old build"), probation})
                    .has_value());
  }
  TempDir dir_;
  std::filesystem::path program_ = dir_ / "korvendal";
  const std::string own_ = sha256_hex("new build");
  const std::string kRun = "0123456789abcdef0123456789abcdef";
};

TEST_F(ProbationRecord, KeepsTheTimeServedAndClearsTheRecordAtTheEnd) {
  record("new build", ProbationProgress{2, 30s});
  auto own = own_probation_record(program_, own_);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->probation->served, 30s);

  EXPECT_EQ(keep_probation_record(program_, own_, 90s, 600s, kRun), ProbationStep::Saved);
  auto kept = pending_install(program_);
  ASSERT_TRUE(kept.has_value());
  // The recovery step's count stays as it is; this start serves.
  EXPECT_EQ(kept->probation, (ProbationProgress{2, 90s}));
  EXPECT_EQ(kept->run, (ServiceRun{kRun, ServiceRun::State::Serving}));
  EXPECT_EQ(kept->backup_sha256, sha256_hex("old build"));

  EXPECT_EQ(keep_probation_record(program_, own_, 600s, 600s, kRun), ProbationStep::Finished);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.pending"));
  EXPECT_EQ(keep_probation_record(program_, own_, 630s, 600s, kRun), ProbationStep::NotOurs);
}

// The service touches only a record that names its own build and counts a probation: another
// build's record (an install of a newer one while it runs), and an older run's record (which
// that run judges by one answer), stay as they are.
TEST_F(ProbationRecord, OnlyItsOwnBuildsRecord) {
  struct Case {
    std::string name, build;
    std::optional<ProbationProgress> probation;
  };
  for (const Case& c : {Case{"another build", "newer build", ProbationProgress{1, 0s}},
                        Case{"an older run's record", "new build", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    record(c.build, c.probation);
    const std::string before = read_file(dir_ / ".korvendal.pending");
    EXPECT_FALSE(own_probation_record(program_, own_).has_value());
    EXPECT_EQ(keep_probation_record(program_, own_, 600s, 600s, kRun), ProbationStep::NotOurs);
    EXPECT_EQ(read_file(dir_ / ".korvendal.pending"), before);
  }
}

// While an update run holds the lock it may be rolling back or installing: the record is left
// to it, and the next report tries again.
TEST_F(ProbationRecord, LeavesTheRecordToARunAtWork) {
  record("new build", ProbationProgress{1, 0s});
  const std::string before = read_file(dir_ / ".korvendal.pending");
  {
    auto run = take_update_lock(program_);
    ASSERT_TRUE(run.has_value() && run->has_value());
    EXPECT_EQ(keep_probation_record(program_, own_, 600s, 600s, kRun), ProbationStep::Busy);
    EXPECT_EQ(read_file(dir_ / ".korvendal.pending"), before);
  }
  EXPECT_EQ(keep_probation_record(program_, own_, 600s, 600s, kRun), ProbationStep::Finished);
}

// A stop waits for a lock held for short (the recovery step, a run that finds the probation
// under way), and writes once it is free.
TEST_F(ProbationRecord, AStopWaitsForALockHeldForShort) {
  record("new build", ProbationProgress{1, 0s});
  auto run = take_update_lock(program_);
  ASSERT_TRUE(run.has_value() && run->has_value());
  std::thread freeing([&] {
    std::this_thread::sleep_for(200ms);  // the holder's own work: what the wait is for
    run->reset();
  });
  EXPECT_EQ(keep_probation_record(program_, own_, 40s, 600s, kRun, 60s), ProbationStep::Saved);
  freeing.join();
  EXPECT_EQ(pending_install(program_).value_or(PendingInstall{}).probation,
            (ProbationProgress{1, 40s}));
}

}  // namespace
}  // namespace korvendal::update

#include "daemon/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "daemon/guarded.hpp"

namespace korvendal::daemon {
namespace {

using namespace std::chrono;

TEST(UnixSecs, CutsFractionsAndClampsBefore1970) {
  EXPECT_EQ(unix_secs(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_secs(system_clock::time_point{} + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_secs(system_clock::time_point{} - hours(24 * 200)), 0u);  // 1969
  EXPECT_EQ(unix_secs(system_clock::time_point{} - milliseconds(1)), 0u);
  EXPECT_GT(unix_time_secs(), 1'700'000'000u);
}

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

TEST(DaemonLog, KeepsTheNewestEntriesOldestFirst) {
  DaemonLog log(200);
  for (int i = 1; i <= 250; ++i) log.push(LogLevel::Info, std::to_string(i));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().message, "51");
  EXPECT_EQ(entries.back().message, "250");
  const auto newest = log.newest_first(50);
  ASSERT_EQ(newest.size(), 50u);
  EXPECT_EQ(newest.front().message, "250");
  EXPECT_EQ(newest.back().message, "201");
}

TEST(DaemonLog, ZeroMeansOneEntry) {
  DaemonLog log(0);
  EXPECT_EQ(log.max_entries(), 1u);
  log.push_str(LogLevel::Warn, "a");
  log.push_str(LogLevel::Error, "b");
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "b");
  EXPECT_EQ(log.entries()[0].level, LogLevel::Error);
}

TEST(DaemonLog, FewerEntriesThanRoom) {
  DaemonLog log(3);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(log.newest_first(50).empty());
  log.info("a");
  log.warn("b");
  EXPECT_EQ(messages(log.entries()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(messages(log.newest_first(50)), (std::vector<std::string>{"b", "a"}));
  log.error("c");
  log.info("d");
  EXPECT_EQ(messages(log.entries()), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(DaemonLog, CopiesShareOneRing) {
  DaemonLog a(10);
  DaemonLog b = a;
  b.info("x");
  EXPECT_EQ(messages(a.entries()), (std::vector<std::string>{"x"}));
}

// Whatever a line quotes, a server address keeps its password out of the ring.
TEST(DaemonLog, PasswordsInAddressesAreHidden) {
  DaemonLog log(5);
  log.warn(
      "Cache „G“ Fehler: HTTP-Fehler: error sending request for url "
      "(https://kiosk:app-pw@cloud.example/remote.php/dav/files/kiosk/x.mp3)");
  log.info("Home Assistant: http://ha:pw@127.0.0.1:8123 und ws://u:p@h");
  EXPECT_EQ(messages(log.entries()),
            (std::vector<std::string>{
                "Cache „G“ Fehler: HTTP-Fehler: error sending request for url "
                "(https://kiosk:***@cloud.example/remote.php/dav/files/kiosk/x.mp3)",
                "Home Assistant: http://ha:***@127.0.0.1:8123 und ws://u:***@h"}));
}

TEST(DaemonLog, EntriesCarryTheClockTime) {
  DaemonLog log(5);
  log.set_clock([] { return std::uint64_t{42}; });
  log.info("x");
  EXPECT_EQ(log.entries()[0].ts, 42u);
  EXPECT_EQ(json::to_json(log.entries()[0]), R"({"ts":42,"level":"Info","message":"x"})");
}

TEST(DaemonLog, APoisonedRingDropsAppendsAndShowsNothing) {
  DaemonLog log(5);
  log.info("before");
  EXPECT_THROW(log.with_lock_held([] { throw std::runtime_error("boom"); }), std::runtime_error);
  log.info("after");
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(log.newest_first(50).empty());
}

TEST(DaemonLog, ConcurrentAppendsAllLand) {
  DaemonLog log(100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 1000; ++i) log.info(std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.entries().size(), 8000u);
}

TEST(Guarded, PoisonMarkSurvivesAndStillExcludes) {
  Guarded<int> g(1);
  {
    auto lock = g.lock();
    EXPECT_FALSE(lock.poisoned());
    *lock = 2;
  }
  EXPECT_FALSE(g.is_poisoned());
  try {
    auto lock = g.lock();
    *lock = 3;
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
  auto lock = g.lock();
  EXPECT_TRUE(lock.poisoned());
  EXPECT_EQ(*lock, 3);
}

}  // namespace
}  // namespace korvendal::daemon

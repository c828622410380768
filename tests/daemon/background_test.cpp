#include "daemon/background.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fake_world.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeWorld;
using testing::ProgramCall;

class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = make_daemon_state("0.0.40", (tmp.path() / "etc" / "config.json").string());
  }
  void write_config(const std::function<void(config::Config&)>& edit) {
    config::Config c;
    edit(c);
    ASSERT_TRUE(config::save_config(c, state->config_path));
  }
  void poison(const std::function<void()>& take_lock) {
    try {
      take_lock();
    } catch (const std::runtime_error&) {
    }
  }
  testing::TempDir tmp;
  FakeWorld world;
  std::shared_ptr<DaemonState> state;
};

TEST_F(BackgroundTest, SchedulerPassWaitsByTheRules) {
  testing::FakeModules s{world};
  // No config.json: the defaults fill every 24 hours.
  EXPECT_EQ(cache_fill_pass(*state, s), 24u * 3600);
  EXPECT_EQ(world.fill_runs, 1);

  write_config([](config::Config& c) { c.cache.fill_interval_hours = 0; });
  EXPECT_EQ(cache_fill_pass(*state, s), 3600u);
  EXPECT_EQ(world.fill_runs, 1);

  write_config([](config::Config& c) { c.cache.fill_interval_hours = 2; });
  state->copy_status->lock()->active = true;
  EXPECT_EQ(cache_fill_pass(*state, s), 300u);
  EXPECT_EQ(world.fill_runs, 1);
  state->copy_status->lock()->active = false;
  EXPECT_EQ(cache_fill_pass(*state, s), 7200u);
  EXPECT_EQ(world.fill_runs, 2);

  // h × 3600 beyond 64 bits: the longest wait.
  write_config([](config::Config& c) { c.cache.fill_interval_hours = UINT64_MAX / 3600 + 1; });
  EXPECT_EQ(cache_fill_pass(*state, s), kLongestWait);
  write_config([](config::Config& c) { c.cache.fill_interval_hours = UINT64_MAX / 3600; });
  EXPECT_EQ(cache_fill_pass(*state, s), (UINT64_MAX / 3600) * 3600);
  EXPECT_TRUE(state->log.entries().size() >= 1);  // only the filler's own lines
  for (const auto& e : state->log.entries()) EXPECT_EQ(e.message, "Cache-Füllung gestartet");
}

TEST_F(BackgroundTest, APoisonedCopyStatusCountsAsIdle) {
  testing::FakeModules s{world};
  state->copy_status->lock()->active = true;
  poison([&] {
    auto lock = state->copy_status->lock();
    throw std::runtime_error("x");
  });
  EXPECT_EQ(cache_fill_pass(*state, s), 24u * 3600);
  EXPECT_EQ(world.fill_runs, 1);
}

TEST_F(BackgroundTest, WatcherMountsWhatIsNewAndForgetsWhatIsGone) {
  testing::FakeModules s{world};
  world.sticks = {{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}};
  world.usb_devices = {"/dev/sdb1", "/dev/sdb2", "/dev/sdc1", "/dev/sdd1"};
  world.failing_mounts = {"/dev/sdd1"};
  *state->ejected->lock() = {"/dev/sdc1", "/dev/sdx1"};
  mounts_watcher_pass(*state, s);
  // sdb1 is mounted, sdc1 ejected; sdx1 is gone and forgotten; sdd1 fails silently.
  EXPECT_EQ(world.mounted, (std::vector<std::string>{"/dev/sdb2", "/dev/sdd1"}));
  EXPECT_EQ(*state->ejected->lock(), (std::set<std::string>{"/dev/sdc1"}));
  ASSERT_EQ(state->log.entries().size(), 1u);
  EXPECT_EQ(state->log.entries()[0].message,
            "USB eingebunden: /dev/sdb2 → /run/media/korvendal/sdb2");

  // Pulled out for one pass, then back: mounted like a new stick.
  world.usb_devices = {"/dev/sdb1"};
  mounts_watcher_pass(*state, s);
  EXPECT_TRUE(state->ejected->lock()->empty());
  world.usb_devices = {"/dev/sdb1", "/dev/sdc1"};
  world.mounted.clear();
  mounts_watcher_pass(*state, s);
  EXPECT_EQ(world.mounted, (std::vector<std::string>{"/dev/sdc1"}));
}

// Devices that could not be read whole say nothing about a stick: nothing is unmounted,
// forgotten or mounted until a listing is whole again.
TEST_F(BackgroundTest, AListingNotReadWholeTakesNoStickForPulled) {
  testing::FakeModules s{world};
  world.sticks = {{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}};
  world.usb_devices = {"/dev/sdb1", "/dev/sdc1"};
  *state->ejected->lock() = {"/dev/sdc1"};
  mounts_watcher_pass(*state, s);
  world.usb_unread = "USB-Geräte nicht vollständig gelesen: Ein-/Ausgabefehler";
  world.usb_devices = {"/dev/sdd1"};
  mounts_watcher_pass(*state, s);
  EXPECT_TRUE(world.calls.empty());
  EXPECT_TRUE(world.mounted.empty());
  EXPECT_EQ(*state->ejected->lock(), (std::set<std::string>{"/dev/sdc1"}));
  world.usb_unread.reset();
  mounts_watcher_pass(*state, s);
  EXPECT_EQ(world.mounted, (std::vector<std::string>{"/dev/sdd1"}));
  EXPECT_EQ(world.calls,
            (std::vector<ProgramCall>{{"umount", {"-l", "--", "/run/media/korvendal/sdb1"}}}));
}

// A stick pulled out without ejecting stays in the mount table: the next pass that finds its
// device gone unmounts it lazily; a mount whose device the watcher never saw is left alone.
TEST_F(BackgroundTest, APulledStickIsUnmountedAtTheNextPass) {
  write_config([](config::Config& c) { c.auto_mount = false; });
  testing::FakeModules s{world};
  world.sticks = {{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"},
                  {"/dev/sdz1", "/media/fremd", "vfat"},
                  {"/dev/sdc1", "/run/media/korvendal/sdc1", "vfat"}};
  world.usb_devices = {"/dev/sdb1", "/dev/sdc1"};
  mounts_watcher_pass(*state, s);
  EXPECT_TRUE(world.calls.empty());

  // sdc is being formatted: its partitions come and go, and the format unmounts them.
  state->formatting->lock()->insert("/dev/sdc");
  world.usb_devices.clear();
  world.program_status["umount"] = 32;  // busy: tried again at the next pass
  mounts_watcher_pass(*state, s);
  world.program_status.erase("umount");
  mounts_watcher_pass(*state, s);
  const ProgramCall lazy{"umount", {"-l", "--", "/run/media/korvendal/sdb1"}};
  EXPECT_EQ(world.calls, (std::vector<ProgramCall>{lazy, lazy}));
  ASSERT_FALSE(state->log.entries().empty());
  EXPECT_EQ(state->log.entries().back().message,
            "USB-Stick entfernt, ohne ausgehängt zu sein: /dev/sdb1 (/run/media/korvendal/sdb1)");

  // Unmounted: nothing more to do.
  world.sticks.erase(world.sticks.begin());
  mounts_watcher_pass(*state, s);
  EXPECT_EQ(world.calls.size(), 2u);
}

// A clear that takes its time (a stick full of leftovers) holds up neither the socket nor the
// other sticks' service: the start-up clear runs once the socket serves. A copy onto a stick
// waits for a clear of it that has begun; a clear that begins after the copy was named leaves
// that stick alone.
TEST_F(BackgroundTest, TheStartUpClearRunsBehindTheSocketAndNeverUnderACopy) {
  struct SlowClear : testing::FakeModules {
    SlowClear(FakeWorld& world, std::shared_future<void> release)
        : FakeModules(world), release(std::move(release)) {}
    void clear_interrupted_copy(const std::string& mountpoint,
                                const DaemonLog& log) const override {
      began.set_value();
      release.wait();
      FakeModules::clear_interrupted_copy(mountpoint, log);
    }
    std::shared_future<void> release;
    mutable std::promise<void> began;
  };
  const std::string sdb1 = "/run/media/korvendal/sdb1";
  world.sticks = {{"/dev/sdb1", sdb1, "vfat"}};
  std::promise<void> release;
  auto services = std::make_shared<SlowClear>(world, release.get_future().share());
  auto began = services->began.get_future();
  // Whatever fails, the clear ends before the copy and the service are waited for.
  struct Released {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Released() { now(); }
  };
  fs::create_directories(tmp.path() / "service");
  testing::Harness h{tmp.path() / "service"};
  std::future<void> copy;
  Released released{release};
  Options o;
  o.services = services;
  o.start_watcher = false;
  o.start_scheduler = false;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
  ASSERT_EQ(began.wait_for(10s), std::future_status::ready);

  // A copy onto the stick being cleared starts once the clear is done.
  *h.state->copy_target->lock() = CopyTarget{"/dev/sdb1", sdb1};
  copy = std::async(std::launch::async, [&] { pass_stick_clears(*h.state); });
  EXPECT_EQ(copy.wait_for(200ms), std::future_status::timeout);
  released.now();
  ASSERT_EQ(copy.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(world.mutex);
    EXPECT_EQ(world.cleared, (std::vector<std::string>{sdb1}));
  }

  // While it copies, a clear of its stick passes it by.
  testing::FakeModules plain{world};
  clear_sticks_at_start(*h.state, plain);
  std::lock_guard lock(world.mutex);
  EXPECT_EQ(world.cleared, (std::vector<std::string>{sdb1}));
}

TEST_F(BackgroundTest, WhatTheWatcherMountsIsClearedOfInterruptedCopies) {
  testing::FakeModules s{world};
  world.usb_devices = {"/dev/sdb1", "/dev/sdc1"};
  world.failing_mounts = {"/dev/sdc1"};
  mounts_watcher_pass(*state, s);
  EXPECT_EQ(world.cleared, (std::vector<std::string>{"/run/media/korvendal/sdb1"}));
}

TEST_F(BackgroundTest, WatcherWithAutoMountOffOnlyForgets) {
  write_config([](config::Config& c) { c.auto_mount = false; });
  testing::FakeModules s{world};
  world.usb_devices = {"/dev/sdb1"};
  *state->ejected->lock() = {"/dev/sdc1"};
  mounts_watcher_pass(*state, s);
  EXPECT_TRUE(world.mounted.empty());
  EXPECT_TRUE(state->ejected->lock()->empty());
}

TEST_F(BackgroundTest, WatcherLeavesADiskBeingFormattedAlone) {
  testing::FakeModules s{world};
  world.usb_devices = {"/dev/sdb1", "/dev/sdc1"};
  state->formatting->lock()->insert("/dev/sdb");
  mounts_watcher_pass(*state, s);
  EXPECT_EQ(world.mounted, (std::vector<std::string>{"/dev/sdc1"}));
}

TEST_F(BackgroundTest, APoisonedEjectedSetIsNeitherPrunedNorHonoured) {
  testing::FakeModules s{world};
  world.usb_devices = {"/dev/sdb1"};
  *state->ejected->lock() = {"/dev/sdb1", "/dev/gone1"};
  poison([&] {
    auto lock = state->ejected->lock();
    throw std::runtime_error("x");
  });
  mounts_watcher_pass(*state, s);
  EXPECT_EQ(world.mounted, (std::vector<std::string>{"/dev/sdb1"}));
  auto lock = state->ejected->lock();
  EXPECT_EQ(*lock, (std::set<std::string>{"/dev/sdb1", "/dev/gone1"}));
}

// The two tasks on the running service, with time shortened.
TEST_F(BackgroundTest, TasksRunOnTheirSchedule) {
  write_config([](config::Config& c) { c.cache.fill_interval_hours = 1; });
  // Each pass of either task reads the configuration; the watcher's pass starts by listing the
  // devices. Reads on other threads are the scheduler's (and the start's).
  struct Recording : testing::FakeModules {
    using FakeModules::FakeModules;
    void fill_cache(const std::string&, const DaemonLog&) const override {
      std::lock_guard lock(m);
      fills.push_back(std::chrono::steady_clock::now());
    }
    mounts::UsbListing list_usb_devices() const override {
      {
        std::lock_guard lock(m);
        watcher_thread = std::this_thread::get_id();
      }
      return FakeModules::list_usb_devices();
    }
    std::expected<config::Config, std::string> load_config(const std::string& path) const override {
      {
        std::lock_guard lock(m);
        const auto self = std::this_thread::get_id();
        if (watcher_thread != self && self != test_thread) ++other_reads;
      }
      return FakeModules::load_config(path);
    }
    const std::thread::id test_thread = std::this_thread::get_id();
    mutable std::mutex m;
    mutable std::vector<std::chrono::steady_clock::time_point> fills;
    mutable std::optional<std::thread::id> watcher_thread;
    mutable int other_reads = 0;
  };
  auto s = std::make_shared<Recording>(world);
  std::mutex& m = s->m;
  const auto& fills = s->fills;
  const int& other_reads = s->other_reads;
  world.usb_devices = {"/dev/sdb1"};
  Options o;
  o.services = s;
  // One scheduler second lasts 100 µs: first fill after 6 ms, then every 360 ms; a busy
  // pass waits 30 ms.
  o.timing.scheduler_second = 100us;
  o.timing.watcher_period = 20ms;
  testing::Harness h(tmp.path());
  h.state = state;
  state->copy_status->lock()->active = true;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  // The watcher mounts the stick within a few periods.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(world.mutex);
    return world.mounted.size() == 1;
  }));
  // Several scheduler passes while the copy runs (each next pass starts after the last ended).
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(m);
    return other_reads >= 3;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(fills.empty());  // postponed while the copy runs
  }
  const auto copy_end = std::chrono::steady_clock::now();
  state->copy_status->lock()->active = false;
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(m);
    return fills.size() >= 2;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_GE(fills[0], copy_end);
    EXPECT_GE(fills[1] - fills[0], 360ms);
  }
  // An ejected stick stays unmounted while it is attached.
  state->ejected->lock()->insert("/dev/sdc1");
  int scans = 0;
  {
    std::lock_guard w(world.mutex);
    world.usb_devices.push_back("/dev/sdc1");
    scans = world.usb_scans;
  }
  // Two more passes have started, so one whole pass saw the attached stick.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard w(world.mutex);
    return world.usb_scans >= scans + 2;
  }));
  std::lock_guard w(world.mutex);
  EXPECT_EQ(world.mounted, (std::vector<std::string>{"/dev/sdb1"}));
}

}  // namespace
}  // namespace korvendal::daemon

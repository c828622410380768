// The watch on the stick a copy writes to: what makes it gone, and what does not.
#include "mounts/stick_watch.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "fixture.hpp"
#include "fsops/private_mounts.hpp"

namespace korvendal::mounts {
namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::write_file;

// A machine the size of a real one: twenty mounts, ten disks, one stick (sdb1) and one
// vfat mount on a fixed disk (sda1).
class StickWatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    host.sys_block = (tmp / "sys/block").string();
    host.proc_mounts = (tmp / "mounts").string();
    for (int i = 0; i < 8; ++i) write_file(tmp / fmt("sys/block/loop%d/removable", i), "0\n");
    write_file(tmp / "sys/block/vda/removable", "0\n");
    write_file(tmp / "sys/block/sda/removable", "0\n");
    fs::create_directories(tmp / "sys/block/sda/sda1");
    add_disk("sdb");
    fs::create_directories(stick);
    fs::create_directories(fixed);
    write_table(table_with("/dev/sdb1"));
  }

  static std::string fmt(const char* pattern, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, i);
    return buf;
  }
  void add_disk(const std::string& disk) {
    write_file(tmp / "sys/block" / disk / "removable", "1\n");
    fs::create_directories(tmp / "sys/block" / disk / (disk + "1"));
  }
  std::string table_with(const std::string& stick_device, const std::string& extra = "") const {
    std::string t = "/dev/vda / ext4 rw 0 0\n";
    for (int i = 0; i < 18; ++i) t += fmt("tmpfs /run/user/%d tmpfs rw 0 0\n", i);
    t += fixed_device + " " + fixed.string() + " vfat rw 0 0\n";
    if (!stick_device.empty()) t += stick_device + " " + stick.string() + " vfat rw 0 0\n";
    return t + extra;
  }
  // Replaced whole by a rename, as a program that edits the table does.
  void write_table(const std::string& text) const {
    write_file(host.proc_mounts + ".new", text);
    fs::rename(host.proc_mounts + ".new", host.proc_mounts);
  }
  void edit_table_in_place(const std::string& text) const { write_file(host.proc_mounts, text); }

  TempDir tmp;
  Host host;
  fs::path stick = tmp / "media/sdb1";
  fs::path fixed = tmp / "media/sda1";
  std::string fixed_device = "/dev/sda1";
};

struct Change {
  const char* name;
  std::function<void(StickWatchTest&)> make;
  bool gone;
};

class StickWatchChanges : public StickWatchTest, public ::testing::WithParamInterface<Change> {};

TEST_P(StickWatchChanges, TellTheStickGoneOrNot) {
  auto watch = StickWatch::start(host, "/dev/sdb1", stick.string());
  ASSERT_FALSE(watch->gone());
  GetParam().make(*this);
  EXPECT_EQ(watch->gone(), GetParam().gone);
  EXPECT_EQ(watch->gone(), GetParam().gone);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StickWatchChanges,
    ::testing::Values(
        Change{"NothingChanges", [](StickWatchTest&) {}, false},
        Change{"AnotherMountComesAndGoes",
               [](StickWatchTest& t) {
                 t.write_table(t.table_with("/dev/sdb1", "/dev/sdc1 /mnt vfat rw 0 0\n"));
                 t.write_table(t.table_with("/dev/sdb1"));
               },
               false},
        Change{"AnotherDiskComesAndGoes",
               [](StickWatchTest& t) {
                 t.add_disk("sdc");
                 fs::remove_all(t.tmp / "sys/block/sdc");
               },
               false},
        Change{"Unmounted", [](StickWatchTest& t) { t.write_table(t.table_with("")); }, true},
        Change{"AnotherDeviceAtItsMountPointEditedInPlace",
               [](StickWatchTest& t) { t.edit_table_in_place(t.table_with("/dev/sdc1")); }, true},
        Change{"PulledOutWhileItsMountStays",
               [](StickWatchTest& t) { fs::remove_all(t.tmp / "sys/block/sdb"); }, true},
        Change{"ReplacedByADiskOfTheSameName",
               [](StickWatchTest& t) {
                 fs::remove_all(t.tmp / "sys/block/sdb");
                 t.add_disk("sdb");
               },
               true}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

TEST_F(StickWatchTest, AGoneStickStaysGoneWhenTheTableShowsItAgain) {
  auto watch = StickWatch::start(host, "/dev/sdb1", stick.string());
  write_table(table_with(""));
  EXPECT_TRUE(watch->gone());
  write_table(table_with("/dev/sdb1"));
  EXPECT_TRUE(watch->gone());
}

TEST_F(StickWatchTest, AStickNotMountedAtTheStartIsGone) {
  write_table(table_with(""));
  EXPECT_TRUE(StickWatch::start(host, "/dev/sdb1", stick.string())->gone());
}

TEST_F(StickWatchTest, AnUnreadableTableCountsAsEmpty) {
  auto watch = StickWatch::start(host, "/dev/sdb1", stick.string());
  fs::remove(host.proc_mounts);
  EXPECT_TRUE(watch->gone());
}

// A stick mount on a disk the USB listing does not hold is judged by its mount alone.
TEST_F(StickWatchTest, AMountOnAFixedDiskIsJudgedByTheTableAlone) {
  auto watch = StickWatch::start(host, "/dev/sda1", fixed.string());
  fs::remove_all(tmp / "sys/block/sda");
  EXPECT_FALSE(watch->gone());
  fixed_device = "/dev/sdz9";
  write_table(table_with("/dev/sdb1"));
  EXPECT_TRUE(watch->gone());
}

// The kernel's own table: each change is told once, by the descriptor held open.
TEST(TableChanges, TheKernelsTableTellsEachChangeOnce) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir tmp;
  auto changes = TableChanges::open("/proc/self/mounts");
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->changed());
  {
    auto mounted = kvtest::Mount::tmpfs(tmp.path());
    ASSERT_TRUE(mounted) << mounted.error();
    EXPECT_TRUE(changes->changed());
    EXPECT_FALSE(changes->changed());
  }
  EXPECT_TRUE(changes->changed());
  EXPECT_FALSE(changes->changed());
}

// A real mount over the stick's mount point, the device staying the same in the table: the
// mount point no longer leads to the mount the watch began on.
TEST_F(StickWatchTest, AMountOverItsMountPointIsNoticed) {
  KV_NEED_PRIVATE_MOUNTS();
  host.proc_mounts = "/proc/self/mounts";
  auto mounted = kvtest::Mount::tmpfs(stick);
  ASSERT_TRUE(mounted) << mounted.error();
  // The tmpfs stands for the stick: its device as the kernel's table writes it.
  auto watch = StickWatch::start(host, "tmpfs", stick.string());
  ASSERT_FALSE(watch->gone());
  auto over = kvtest::Mount::tmpfs(stick);
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(watch->gone());
}

}  // namespace
}  // namespace korvendal::mounts

KV_PRIVATE_MOUNTS_MAIN()

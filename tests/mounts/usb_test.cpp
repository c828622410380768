/*
 * Checks the search for removable USB partitions and the mounting of one of them. The first group
 * builds a small copy of the kernel's disk folders and points the host's sys_block at it. The
 * second puts shell scripts named mount, umount and nsenter in a temporary folder and makes that
 * the search path, so no real mount takes place. The scripts append their arguments to a log, and
 * the tests compare that log, the fake mount table, the folders left behind and the messages with
 * what is expected.
 */
#include "mounts/usb.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fsops/entries.hpp"
#include "fsops/read_fault.hpp"
#include "mounts/fixture.hpp"

namespace fs = std::filesystem;
using namespace korvendal::mounts;
using kvtest::read_file;
using kvtest::write_file;
using kvtest::write_script;

namespace {

// Each test describes its disks through disk() and passes host() to the code under test, so the
// machine's own disks play no part.
class SysBlock : public ::testing::Test {
 protected:
  // A disk folder as the kernel shows it: a link from /sys/block into /sys/devices.
  void disk(const std::string& name, std::optional<std::string> removable,
            std::vector<std::string> partitions) {
    const auto real = dir_ / "devices" / name;
    // A folder without a partition file inside, which must not be taken for a partition.
    fs::create_directories(real / "queue");
    write_file(real / "size", "1000\n");
    // No value leaves the file out altogether, which is a different case from a file that is
    // empty.
    if (removable) write_file(real / "removable", *removable);
    for (const auto& p : partitions) write_file(real / p / "partition", "1\n");
    fs::create_directories(dir_ / "block");
    fs::create_directory_symlink(real, dir_ / "block" / name);
  }
  // Built anew on each call, so a test may change its copy without touching the others.
  Host host() const {
    Host h;
    h.sys_block = (dir_ / "block").string();
    return h;
  }
  kvtest::TempDir dir_;
};

// sda has partitions but its flag is 0, sdc is removable but has none, and loop0 has no flag file.
// None of these is an error; they just add nothing to the list.
TEST_F(SysBlock, RemovableDisksWithPartitionsOnly) {
  disk("sda", "0\n", {"sda1", "sda2"});
  disk("sdb", "1\n", {"sdb2", "sdb1"});
  disk("sdc", "1\n", {});  // card reader without card
  disk("loop0", std::nullopt, {});
  EXPECT_EQ(list_usb_devices(host()), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb2"}));
}

// Names are compared byte by byte and not as numbers, so sdb10 comes before sdb2. The order must
// not depend on how the folder happens to be read or on the order the disks were made in.
TEST_F(SysBlock, ByteOrderOfDisksAndPartitions) {
  disk("sdc", "1", {"sdc1"});
  disk("sdb", "1", {"sdb2", "sdb10", "sdb1"});
  disk("mmcblk0", "1", {"mmcblk0p1"});
  EXPECT_EQ(list_usb_devices(host()),
            (std::vector<std::string>{"/dev/mmcblk0p1", "/dev/sdb1", "/dev/sdb10", "/dev/sdb2",
                                      "/dev/sdc1"}));
}

// White space around the flag is ignored, and what remains must be exactly "1": "10" and "1 1" do
// not count.
TEST_F(SysBlock, RemovableFlagTable) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1\n", true}, {"1", true},   {" 1 \n", true}, {"0", false},
      {"", false},   {"10", false}, {"1 1", false},  {std::nullopt, false},
  };
  int i = 0;
  for (const auto& [flag, want] : cases) {
    const std::string name = "sd" + std::string(1, static_cast<char>('a' + i++));
    disk(name, flag, {name + "1"});
    EXPECT_EQ(is_removable("/dev/" + name, host()), want) << name;
    EXPECT_EQ(list_usb_devices(host()).value().size() == 1, want) << name;
    // Drops the link in block, so the next pass finds its own disk alone. The folder under devices
    // stays, but the listing does not look there.
    fs::remove(dir_ / "block" / name);
  }
}

// The files below are bait: each holds a "1" at a place that a careless join of sys_block and the
// name would reach. "/dev/.." would lead to the removable file beside block, and
// "/dev/disk/by-id/x" to the one deep inside it.
TEST_F(SysBlock, IsRemovableNeedsAPlainDevName) {
  disk("sdb", "1", {"sdb1"});
  fs::create_directories(dir_ / "block" / "disk" / "by-id" / "x");
  write_file(dir_ / "block" / "disk" / "by-id" / "x" / "removable", "1");
  write_file(dir_ / "removable", "1");
  EXPECT_TRUE(is_removable("/dev/sdb", host()));
  EXPECT_FALSE(is_removable("/dev/disk/by-id/x", host()));
  EXPECT_FALSE(is_removable("/dev/", host()));
  EXPECT_FALSE(is_removable("/dev/..", host()));
  EXPECT_FALSE(is_removable("sdb", host()));
  EXPECT_FALSE(is_removable("/devx/sdb", host()));
}

// Without the folder of disks, or with a disk whose flag is there but cannot be read (here a
// folder in its place), no stick can be told apart from none: the listing says why.
TEST_F(SysBlock, DevicesThatCannotBeReadAreNoDevices) {
  disk("sdb", "1", {"sdb1"});
  Host missing;
  missing.sys_block = (dir_ / "missing").string();
  EXPECT_EQ(list_usb_devices(missing),
            std::unexpected("USB-Geräte nicht lesbar: " + missing.sys_block + ": nicht vorhanden"));
  disk("sdc", std::nullopt, {"sdc1"});
  fs::create_directories(dir_ / "devices" / "sdc" / "removable");
  EXPECT_EQ(list_usb_devices(host()),
            std::unexpected("USB-Geräte nicht vollständig gelesen: " + host().sys_block +
                            "/sdc/removable: ist ein Ordner"));
  // Once the flag is gone altogether, sdc is simply not removable, and the listing succeeds again
  // with sdb1.
  fs::remove(dir_ / "devices" / "sdc" / "removable");
  EXPECT_EQ(list_usb_devices(host()), std::vector<std::string>{"/dev/sdb1"});
}

TEST_F(SysBlock, NamesThatAreNotUtf8AreMadeValid) {
  // A removable flag readable but the disk folder gone in between is not constructible
  // here; a name that is not UTF-8 is made valid and then cannot be read.
  disk("sdb", "1", {"sdb1", "sdb\xFF"});
  disk("sd\xFE", "1",
       {"sd\xFE"
        "1"});
  EXPECT_EQ(list_usb_devices(host()),
            (std::vector<std::string>{"/dev/sdb1", "/dev/sdb\xEF\xBF\xBD"}));
}

// A folder of /sys/block not read whole makes the listing an error, not a shorter list: the
// watcher would take a stick it did not see for pulled out.
TEST_F(SysBlock, AListingNotReadWholeIsAnError) {
  disk("sda", "0", {"sda1"});
  disk("sdb", "1", {"sdb1", "sdb2"});
  // Both levels are covered: the folder that lists the disks, and the folder of one disk with its
  // partitions. The second is named by its real place under devices, not by the link.
  for (const fs::path& unread : {dir_ / "block", dir_ / "devices/sdb"}) {
    for (const std::size_t after : {0u, 1u}) {
      const kvtest::ReadFault fault(unread, EIO, after);
      const auto listed = list_usb_devices(host());
      ASSERT_FALSE(listed) << unread << " after " << after;
      EXPECT_TRUE(listed.error().starts_with("USB-Geräte nicht vollständig gelesen: "))
          << listed.error();
    }
  }
  // With the faults out of scope the same tree lists in full, so the errors came from them and not
  // from the tree.
  EXPECT_EQ(list_usb_devices(host()), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb2"}));
}

// The folder takes the last component of the device name, or the whole name when it has no slash.
// media_dir replaces the part before it.
TEST(MountPoint, NameAfterLastSlash) {
  Host h;
  EXPECT_EQ(mount_point_for("/dev/sdb1", h), "/run/media/korvendal/sdb1");
  EXPECT_EQ(mount_point_for("/dev/mmcblk0p1", h), "/run/media/korvendal/mmcblk0p1");
  EXPECT_EQ(mount_point_for("sdc1", h), "/run/media/korvendal/sdc1");
  h.media_dir = "/x/media";
  EXPECT_EQ(mount_point_for("/dev/sdb1", h), "/x/media/sdb1");
}

// A fake "mount" that logs its arguments, and either fails (per the fixture's `mode`) or adds
// a line to the fixture mount table.
class Mounting : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "mounts", "/dev/sda1 / ext4 rw 0 0\n");
    // In the script $2 is the option text, $4 the device and $5 the mount point. It logs before it
    // decides, so refused tries show up too. Mode "no-utf8" refuses calls whose options begin with
    // utf8, and "fail" refuses them all. The mount point has to exist already, which holds the
    // caller to creating it first.
    write_script(dir_ / "bin" / "mount", R"(
d=)" + kvtest::sh_quote(dir_.str()) + R"(
printf '%s|' "$@" >> "$d/log"; echo >> "$d/log"
mode=$(cat "$d/mode" 2>/dev/null)
case "$mode:$2" in
  no-utf8:utf8*) echo "mount: unknown option utf8" >&2; exit 32 ;;
  fail:*) printf '  mount: %s: wrong fs type, bad superblock\n\n' "$4" >&2; exit 32 ;;
esac
[ -d "$5" ] || { echo "mount: $5: no dir" >&2; exit 32; }
echo "$4 $5 vfat rw,nosuid,nodev 0 0" >> "$d/mounts")");
  }
  Host host() const {
    Host h;
    h.proc_mounts = (dir_ / "mounts").string();
    h.media_dir = (dir_ / "media").string();
    h.run.search_path = (dir_ / "bin").string();
    return h;
  }
  // Cuts one line at a time off the front. Text without a closing newline is dropped, and a log
  // that was not written gives no lines.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string all = read_file(dir_ / "log");
    for (std::size_t p; (p = all.find('\n')) != std::string::npos; all.erase(0, p + 1)) {
      lines.push_back(all.substr(0, p));
    }
    return lines;
  }
  std::vector<std::string> logged_;
  InfoLog log = [this](std::string m) { logged_.push_back(std::move(m)); };
  kvtest::TempDir dir_;
};

// nosuid and nodev keep set-user-ID programs and device files on the stick without effect. The
// "--" ends the options, so the device and the folder cannot be read as further ones.
TEST_F(Mounting, FirstTryWithUtf8AndSafeOptions) {
  const std::string mp = (dir_ / "media" / "sdb1").string();
  auto r = mount_usb("/dev/sdb1", log, host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, mp);
  EXPECT_TRUE(fs::is_directory(mp));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"-o|utf8,nosuid,nodev|--|/dev/sdb1|" + mp + "|"}));
  EXPECT_EQ(logged_, (std::vector<std::string>{"USB eingebunden: /dev/sdb1 → " + mp}));
  EXPECT_NE(read_file(dir_ / "mounts").find("/dev/sdb1 " + mp + " vfat"), std::string::npos);
}

// A file system that does not know utf8 refuses the mount, so a second try leaves that option out
// but keeps nosuid and nodev. The refused first try is not reported to the log callback.
TEST_F(Mounting, SecondTryWithoutUtf8LogsOnce) {
  write_file(dir_ / "mode", "no-utf8");
  const std::string mp = (dir_ / "media" / "sdb1").string();
  auto r = mount_usb("/dev/sdb1", log, host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"-o|utf8,nosuid,nodev|--|/dev/sdb1|" + mp + "|",
                                                   "-o|nosuid,nodev|--|/dev/sdb1|" + mp + "|"}));
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(Mounting, BothTriesFailRemovesEmptyMountPoint) {
  write_file(dir_ / "mode", "fail");
  auto r = mount_usb("/dev/sdb1", log, host());
  ASSERT_FALSE(r);
  // The script prints leading spaces and an extra line end around this text, so the program's
  // words are passed on trimmed.
  EXPECT_EQ(r.error(), "mount: /dev/sdb1: wrong fs type, bad superblock");
  EXPECT_FALSE(fs::exists(dir_ / "media" / "sdb1"));
  // Just the stick's own folder is removed again; its parent stays.
  EXPECT_TRUE(fs::is_directory(dir_ / "media"));
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_TRUE(logged_.empty());
}

// Clearing up after a failure removes an empty folder only. One that holds files must survive, as
// they would be lost with it.
TEST_F(Mounting, FailedMountKeepsMountPointThatHoldsFiles) {
  write_file(dir_ / "mode", "fail");
  write_file(dir_ / "media" / "sdb1" / "keep.txt", "x");
  EXPECT_FALSE(mount_usb("/dev/sdb1", log, host()));
  EXPECT_TRUE(fs::exists(dir_ / "media" / "sdb1" / "keep.txt"));
}

// When the program cannot be started at all, the folder made for the mount stays, unlike after a
// mount that ran and failed.
TEST_F(Mounting, MissingMountProgramKeepsMountPoint) {
  auto h = host();
  h.run.search_path = (dir_ / "empty").string();
  auto r = mount_usb("/dev/sdb1", log, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nicht vorhanden");
  EXPECT_TRUE(fs::is_directory(dir_ / "media" / "sdb1"));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(Mounting, MountPointThatCannotBeCreated) {
  write_file(dir_ / "media", "a file where the folder should be");
  auto r = mount_usb("/dev/sdb1", log, host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Mountpunkt anlegen: kein Ordner");
  EXPECT_FALSE(fs::exists(dir_ / "log"));  // no program ran
}

TEST_F(Mounting, NoLogCallbackIsFine) {
  EXPECT_TRUE(mount_usb("/dev/sdc1", nullptr, host()));
}

// Where mount and umount run: in this process's namespace, or through nsenter in the one the
// host names when that is another (a fake nsenter logs its options and runs the rest).
TEST_F(Mounting, MountsInTheNamespaceTheHostNames) {
  // The fake logs its first two arguments without a line end and then becomes the command that
  // follows. The mount script adds its own arguments to the same line, so one logged line shows
  // both programs.
  write_script(dir_ / "bin" / "nsenter", R"(
d=)" + kvtest::sh_quote(dir_.str()) + R"(
printf 'nsenter %s %s|' "$1" "$2" >> "$d/log"
shift 2
exec "$@")");
  write_file(dir_ / "other-ns", "");
  const std::string mount = (dir_ / "bin" / "mount").string();
  const std::string mp = (dir_ / "media" / "sdb1").string();
  const std::string args = "-o|utf8,nosuid,nodev|--|/dev/sdb1|" + mp + "|";
  struct Case {
    std::string ns;
    std::string logged;
  };
  // An empty name, this process's own namespace and a path that does not exist all run mount
  // directly. A plain file is enough to stand for another namespace, since it exists and is not
  // the own one.
  const std::vector<Case> cases = {
      {"", args},
      {"/proc/self/ns/mnt", args},
      {(dir_ / "missing-ns").string(), args},
      {(dir_ / "other-ns").string(),
       "nsenter --mount=" + (dir_ / "other-ns").string() + " --|" + args},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    // The scripts append, so each pass needs a fresh log.
    fs::remove(dir_ / "log");
    auto h = host();
    h.mount_namespace = c.ns;
    auto r = mount_usb("/dev/sdb1", log, h);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{c.logged}));
  }
  // The program nsenter runs is the one this process found, by its full path; an unmount
  // there that left this namespace's copy (the table still has it) is repeated here.
  auto h = host();
  h.mount_namespace = (dir_ / "other-ns").string();
  fs::remove(dir_ / "log");
  // printf repeats its format for each argument, so one call with three arguments logs "umount "
  // three times.
  write_script(dir_ / "bin" / "umount",
               R"(printf 'umount %s|' "$@" >> )" + kvtest::sh_quote((dir_ / "log").string()));
  // This nsenter logs but runs nothing, so the table stays as the test wrote it, and the table
  // alone decides whether the unmount is repeated.
  write_script(dir_ / "bin" / "nsenter", R"(
printf '%s|' "$@" >> )" + kvtest::sh_quote((dir_ / "log").string()));
  const std::string there = "--mount=" + h.mount_namespace + "|--|" +
                            (dir_ / "bin" / "umount").string() + "|-l|--|" + mp + "|";
  // The mount point is not in the table, so the call through nsenter is the only one.
  write_file(dir_ / "mounts", "/dev/sda1 / ext4 rw 0 0\n");
  ASSERT_TRUE(run_mount_tool("umount", {"-l", "--", mp}, h));
  EXPECT_EQ(read_file(dir_ / "log"), there);
  fs::remove(dir_ / "log");
  // Now the table still lists the mount point after the call through nsenter, so umount runs a
  // second time, directly, with the same arguments.
  write_file(dir_ / "mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 " + mp + " vfat rw 0 0\n");
  ASSERT_TRUE(run_mount_tool("umount", {"-l", "--", mp}, h));
  EXPECT_EQ(read_file(dir_ / "log"), there + "umount -l|umount --|umount " + mp + "|");
}

}  // namespace

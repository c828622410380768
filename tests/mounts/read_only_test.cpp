// A stick the system set read-only, told apart from a locked one by the mount table's two sets
// of options: the mount's own and its file system's.
#include "mounts/read_only.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace korvendal::mounts {
namespace {

constexpr const char* kStick = "/run/media/korvendal/sdb1";

std::string line(const std::string& mountpoint, const std::string& mount_options,
                 const std::string& optional, const std::string& fs_options) {
  return "41 29 8:17 / " + mountpoint + " " + mount_options + optional + " - vfat /dev/sdb1 " +
         fs_options + "\n";
}

TEST(MountWrites, TheMountsOptionsApartFromItsFileSystems) {
  const std::string root = "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
  struct Case {
    const char* name;
    std::string table;
    std::optional<MountWrites> want;
  };
  const Case cases[] = {
      {"writable", root + line(kStick, "rw,nosuid,nodev", " shared:5", "rw,fmask=0022"),
       MountWrites{true, true}},
      // The kernel's "… set read-only" after a file-system error: the mount still allows it.
      {"set read-only by the system", root + line(kStick, "rw,nosuid,nodev", "", "ro,fmask=0022"),
       MountWrites{true, false}},
      // mount(8) falls back to a read-only mount for a locked stick.
      {"mounted read-only", root + line(kStick, "ro,nosuid,nodev", "", "ro,fmask=0022"),
       MountWrites{false, false}},
      {"several optional fields",
       root + line(kStick, "rw", " shared:5 master:2 propagate_from:1", "ro"),
       MountWrites{true, false}},
      // Mounted again at the same place: the last entry is the one seen there.
      {"the last of two", root + line(kStick, "ro", "", "ro") + line(kStick, "rw", "", "rw"),
       MountWrites{true, true}},
      {"an escaped mount point", root + line("/run/media/korvendal/MY\\040STICK", "rw", "", "ro"),
       std::nullopt},
      {"another mount", root + line("/run/media/korvendal/sdc1", "rw", "", "ro"), std::nullopt},
      {"a line cut short", root + "41 29 8:17 / /run/media/korvendal/sdb1 rw -\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mount_writes(c.table, kStick), c.want);
  }
  EXPECT_EQ(mount_writes(line("/run/media/korvendal/MY\\040STICK", "rw", "", "ro"),
                         "/run/media/korvendal/MY STICK"),
            (MountWrites{true, false}));
}

TEST(SetReadOnlyBySystem, FromTheTableTheHostNames) {
  kvtest::TempDir dir;
  Host host;
  host.proc_mountinfo = (dir / "mountinfo").string();
  // No table: nothing can be told, and the old words stay.
  EXPECT_FALSE(set_read_only_by_system(kStick, host));
  kvtest::write_file(host.proc_mountinfo,
                     line(kStick, "rw,nosuid", "", "ro") +
                         line("/run/media/korvendal/sdc1", "ro,nosuid", "", "ro") +
                         line("/run/media/korvendal/sdd1", "rw,nosuid", "", "rw"));
  EXPECT_TRUE(set_read_only_by_system(kStick, host));
  EXPECT_FALSE(set_read_only_by_system("/run/media/korvendal/sdc1", host));
  EXPECT_FALSE(set_read_only_by_system("/run/media/korvendal/sdd1", host));
  EXPECT_FALSE(set_read_only_by_system("/run/media/korvendal/sde1", host));
}

}  // namespace
}  // namespace korvendal::mounts

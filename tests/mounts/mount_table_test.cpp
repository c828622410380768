/*
 * Checks the reading of mount-table text and the questions asked of what was read. The text is
 * split into lines, each line is parsed into device, mount point and file system type, and the
 * resulting entries are then filtered, searched and matched against paths. Most tests work on text
 * alone; the last two use a temporary folder, for reading a table from disk and for resolving real
 * symlinks. Several results are pointers into the entry list passed in, so that list has to
 * outlive them.
 */
#include "mounts/mount_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "mounts/fixture.hpp"

using namespace korvendal::mounts;
using korvendal::records::UsbInfo;

namespace {

// An empty want means that the line as a whole is refused.
struct LineCase {
  std::string line;
  std::optional<MountEntry> want;
};

// In the first two fields a backslash with three octal digits is one character: \040 is 32, a
// space, and \134 is 92, a backslash. \377 is 255 and comes out as the two UTF-8 bytes C3 BF.
// Anything short of three octal digits stays as written: \04 has two, and \089 has an 8 and a 9 in
// it.
TEST(MountTable, ParseLineTable) {
  // The last letter of "Grüße" is written \x65 because a plain e after \x9F would be read as a
  // further hex digit.
  const std::vector<LineCase> cases = {
      {"/dev/sdb1 /run/media/korvendal/MY\\040STICK vfat rw,nosuid,nodev 0 0",
       MountEntry{"/dev/sdb1", "/run/media/korvendal/MY STICK", "vfat"}},
      {"/dev/sdc1 /media/a\\011b\\012c\\134d exfat rw 0 0",
       MountEntry{"/dev/sdc1", "/media/a\tb\nc\\d", "exfat"}},
      {"a\\134b x\\04 t", MountEntry{"a\\b", "x\\04", "t"}},
      {"dev a\\089 t", MountEntry{"dev", "a\\089", "t"}},
      {"dev end\\04", std::nullopt},  // two fields
      {"dev a\\04", std::nullopt},
      {"  \t/dev/sda1\t\t/  ext4   rw  ", MountEntry{"/dev/sda1", "/", "ext4"}},
      {"/dev/sdd1 /media/Gr\xC3\xBC\xC3\x9F\x65 vfat",
       MountEntry{"/dev/sdd1", "/media/Grüße", "vfat"}},
      {"d\xE2\x80\x83m\xC2\xA0t", MountEntry{"d", "m", "t"}},  // em space and no-break space
      {"d m \\101\\377", MountEntry{"d", "m", "\\101\\377"}},  // fstype is kept as written
      {"d \\101\\377 t", MountEntry{"d", "A\xC3\xBF", "t"}},
      {"d \\777 t", MountEntry{"d", "\xC7\xBF", "t"}},  // 511, written as UTF-8
      {"d \\ t", MountEntry{"d", "\\", "t"}},
      {"", std::nullopt},
      {"onlyone", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mount_line(c.line), c.want) << c.line;
  }
}

// "bad line" has two fields and the second line is blank, so five lines give three entries. A bad
// line is skipped and does not fail the table.
TEST(MountTable, LinesAndEntries) {
  const std::string text =
      "/dev/sda1 / ext4 rw 0 0\r\n"
      "\n"
      "bad line\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /run/media/korvendal/sdb1 vfat rw 0 0";  // no final "\n"
  auto entries = parse_mounts(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (MountEntry{"/dev/sda1", "/", "ext4"}));
  EXPECT_EQ(entries[1].fstype, "proc");
  EXPECT_EQ(entries[2].mountpoint, "/run/media/korvendal/sdb1");
  // One \r before the line end is dropped, so "b\r\r\n" keeps its first one. Blank lines are kept
  // here, unlike in parse_mounts.
  EXPECT_EQ(split_lines("a\r\nb\r\r\n\nc"), (std::vector<std::string_view>{"a", "b\r", "", "c"}));
  EXPECT_TRUE(split_lines("").empty());
  // A final "\n" ends its line and does not open an empty one after it.
  EXPECT_EQ(split_lines("x\n").size(), 1u);
  EXPECT_TRUE(parse_mounts("").empty());
}

// Both the place and the file system type have to fit. The mount point must lie below /media/ or
// /run/media/, so the folders themselves and /mediax fail, and the type is compared with its case.
TEST(MountTable, StickMountTable) {
  struct Case {
    MountEntry e;
    bool stick;
  };
  const std::vector<Case> cases = {
      {{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}, true},
      {{"/dev/sdb1", "/media/usb", "vfat"}, true},
      {{"/dev/sdb1", "/media/usb", "exfat"}, true},
      {{"/dev/sdb1", "/media/usb", "ntfs"}, true},
      {{"/dev/sdb1", "/media/usb", "ntfs3"}, true},
      {{"/dev/sdb1", "/run/media/x", "vfat"}, true},
      {{"/dev/sdb1", "/mnt/usb", "vfat"}, false},
      {{"/dev/sdb1", "/media/usb", "VFAT"}, false},
      {{"/dev/sdb1", "/media", "vfat"}, false},
      {{"/dev/sdb1", "/run/media", "vfat"}, false},
      {{"/dev/sdb1", "/media/usb", "ext4"}, false},
      {{"/dev/sdb1", "/media/usb", "fuseblk"}, false},
      {{"/dev/sdb1", "/mediax/usb", "vfat"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stick_mount(c.e), c.stick) << c.e.mountpoint << " " << c.e.fstype;
  }
}

TEST(MountTable, SticksAndUsbInfosKeepTableOrder) {
  auto entries = parse_mounts(
      "/dev/sdc1 /media/b vfat rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sdb1 /run/media/korvendal/sdb1 exfat rw 0 0\n");
  auto sticks = stick_mounts(entries);
  ASSERT_EQ(sticks.size(), 2u);
  // Addresses are compared, not contents: the result points into entries, so it must not be used
  // after that vector is gone or has grown. The order is that of the table, with sdc1 ahead of
  // sdb1.
  EXPECT_EQ(sticks[0], &entries[0]);
  EXPECT_EQ(sticks[1], &entries[2]);
  EXPECT_EQ(to_usb_infos(sticks),
            (std::vector<UsbInfo>{{"/dev/sdc1", "/media/b", "vfat"},
                                  {"/dev/sdb1", "/run/media/korvendal/sdb1", "exfat"}}));
  EXPECT_TRUE(stick_mounts(parse_mounts("")).empty());
}

TEST(MountTable, FindByMountpointNeedsExactText) {
  auto entries = parse_mounts(
      "/dev/sdb1 /media/usb vfat rw 0 0\n"
      "/dev/sdc1 /media/usb vfat rw 0 0\n");
  auto e = find_by_mountpoint(entries, "/media/usb");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->device, "/dev/sdb1");  // the first
  // A trailing slash is not dropped here, while path_is_under ignores it.
  EXPECT_FALSE(find_by_mountpoint(entries, "/media/usb/"));
  EXPECT_FALSE(find_by_mountpoint(entries, "/media"));
}

// The match ends at a whole path component, so STICK does not hold STICK2. Slashes at the end of
// the mount point do not count, a path lies under itself, and "/" holds absolute paths but not
// relative ones.
TEST(MountTable, PathIsUnderTable) {
  struct Case {
    std::string path, mp;
    bool under;
  };
  const std::vector<Case> cases = {
      {"/run/media/korvendal/STICK/Album", "/run/media/korvendal/STICK/", true},
      {"/run/media/korvendal/STICK", "/run/media/korvendal/STICK", true},
      {"/run/media/korvendal/STICK", "/run/media/korvendal/STICK//", true},
      {"/run/media/korvendal/STICK2", "/run/media/korvendal/STICK", false},
      {"/media/STICK2", "/media/STICK", false},
      {"/anything/at/all", "/", true},
      {"/", "/", true},
      {"relative", "/", false},
      {"/var", "/var/cache", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_under(c.path, c.mp), c.under) << c.path << " in " << c.mp;
  }
}

TEST(MountTable, MountForPathTakesLongestAndLaterOfEqual) {
  auto entries = parse_mounts(
      "rootfs / rootfs rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sda2 /var ext4 rw 0 0\n"
      "/dev/sda3 /var/cache/korvendal/ ext4 rw 0 0\n"
      "/dev/sda4 /var/cache/korvendal xfs rw 0 0\n"
      "/dev/sda5 /var/cache/korvendal2 ext4 rw 0 0\n");
  // sda3 and sda4 name the same place once the trailing slash is ignored, and the later line wins,
  // as a later mount covers an earlier one. Comparing raw text lengths would pick sda3. The longer
  // korvendal2 ends in the middle of a component and does not match.
  const auto* m = mount_for_path("/var/cache/korvendal/x", entries);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->device, "/dev/sda4");
  // No mount point below /var/cache matches, so the choice falls back to /var, which is longer
  // than "/".
  m = mount_for_path("/var/cache/other", entries);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->device, "/dev/sda2");
  m = mount_for_path("/etc", entries);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->device, "/dev/sda1");  // the last "/"
  EXPECT_EQ(mount_for_path("relative", entries), nullptr);
  EXPECT_EQ(mount_for_path("/x", {}), nullptr);
}

// The set takes the first field and leaves its escapes undecoded, so a lookup has to use the
// table's own spelling. One field is enough here: "lonely" is kept, although parse_mount_line
// would refuse that line.
TEST(MountTable, MountedDeviceSetKeepsFieldsAsWritten) {
  auto set = mounted_device_set(
      "/dev/sdb1 /media/a vfat rw 0 0\n"
      "/dev/my\\040disk /x ext4 rw 0 0\r\n"
      "\n"
      "   \n"
      "lonely\n");
  EXPECT_EQ(set, (std::set<std::string>{"/dev/sdb1", "/dev/my\\040disk", "lonely"}));
  EXPECT_TRUE(mounted_device_set("").empty());
}

TEST(MountTable, ReadMountTableTreatsMissingFileAsEmpty) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "mounts", "/dev/sdb1 /media/a vfat rw 0 0\n");
  EXPECT_EQ(read_mount_table((dir / "mounts").string()), "/dev/sdb1 /media/a vfat rw 0 0\n");
  EXPECT_EQ(read_mount_table((dir / "missing").string()), "");
  EXPECT_EQ(read_mount_table(dir.str()), "");  // a folder
}

TEST(MountTable, StickMountHoldingConfinesResolvedPaths) {
  kvtest::TempDir dir;
  // Mount tables name real paths; the temp folder itself may lie below a symlink.
  const auto base = std::filesystem::canonical(dir.path());
  const auto media = base / "media";
  std::filesystem::create_directories(media / "sdb1" / "Album");
  std::filesystem::create_directories(media / "sdb10");
  std::filesystem::create_directories(media / "sdb1" / "inner");
  std::filesystem::create_directories(base / "etc");
  std::filesystem::create_symlink(base / "etc", media / "sdb1" / "out");
  // The target is relative to the folder holding the link: two steps up from media/sdb1 is base,
  // so this ends at base/etc just like the absolute link.
  std::filesystem::create_symlink("../../etc", media / "sdb1" / "rel-out");
  std::filesystem::create_symlink(media / "sdb1", base / "link-to-stick");
  // Joining with an empty name adds the trailing slash that makes this a prefix for things below
  // media.
  const std::vector<std::string> prefixes = {(media / "").string()};
  // These entries are text; nothing is mounted. The folders exist so that paths can be resolved,
  // and the resolved path is then matched to its innermost entry, which must itself be a stick
  // mount.
  const std::vector<MountEntry> entries = {
      {"/dev/sda1", "/", "ext4"},
      {"/dev/sdb1", (media / "sdb1").string(), "vfat"},
      {"tmpfs", (media / "sdb1" / "inner").string(), "tmpfs"},
      {"/dev/sdc1", (media / "sdb10").string(), "ext4"},
  };
  struct Case {
    std::string path;
    bool inside;
  };
  // What counts is where a path ends after ".." and links are resolved. Album/../../sdb1 leaves
  // the stick and returns, so it is inside; Album/../.. stops at media, so it is not. A path that
  // does not exist has no resolved form and is refused.
  const std::vector<Case> cases = {
      {(media / "sdb1").string(), true},
      {(media / "sdb1/").string(), true},
      {(media / "sdb1" / "Album").string(), true},
      {(media / "sdb1" / "Album" / ".." / ".." / "sdb1").string(), true},
      {(base / "link-to-stick" / "Album").string(), true},  // resolved onto the stick
      {(media / "sdb1" / "Album" / ".." / "..").string(), false},
      {(media / "sdb1" / "out").string(), false},
      {(media / "sdb1" / "rel-out").string(), false},
      {(media / "sdb1" / "inner").string(), false},  // another file system inside the stick
      {(media / "sdb10").string(), false},           // not a stick file system
      {(media / "sdb1" / "missing").string(), false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    auto m = stick_mount_holding(c.path, entries, prefixes);
    EXPECT_EQ(m.has_value(), c.inside) << c.path;
    if (m) {
      EXPECT_EQ(m->device, "/dev/sdb1");
    }
  }
  // With the standard prefixes the fixture folder holds no stick at all.
  EXPECT_FALSE(stick_mount_holding((media / "sdb1").string(), entries));
}

}  // namespace

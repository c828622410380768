#include "format/format.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fsops/read_fault.hpp"
#include "mounts/fixture.hpp"

namespace fs = std::filesystem;
using namespace korvendal::format;
using korvendal::mounts::Host;
using kvtest::read_file;
using kvtest::write_file;
using kvtest::write_script;

namespace {

TEST(ParentDisk, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/sdb1", "/dev/sdb"},
      {"/dev/sdb", "/dev/sdb"},
      {"/dev/sdc12", "/dev/sdc"},
      {"/dev/mmcblk0p1", "/dev/mmcblk0"},
      {"/dev/mmcblk0", "/dev/mmcblk0"},
      {"/dev/mmcblk10p12", "/dev/mmcblk10"},
      {"/dev/nvme0n1p2", "/dev/nvme0n1"},
      {"/dev/nvme0n1", "/dev/nvme0n1"},
      {"/dev/mmcblkp1", "/dev/mmcblkp1"},  // no digit before the "p"
      {"/dev/mmcblk0p", "/dev/mmcblk0p"},  // nothing after it
      {"/dev/mmcblk0p1x", "/dev/mmcblk0p1x"},
      {"sdd1", "/dev/sdd"},
      {"/dev/123", "/dev/"},
      {"", "/dev/"},
  };
  for (const auto& [device, disk] : cases) EXPECT_EQ(parent_disk(device), disk) << device;
}

TEST(PartitionPath, Table) {
  EXPECT_EQ(partition_path("/dev/sdb", 1), "/dev/sdb1");
  EXPECT_EQ(partition_path("/dev/mmcblk0", 1), "/dev/mmcblk0p1");
  EXPECT_EQ(partition_path("/dev/nvme0n1", 2), "/dev/nvme0n1p2");
  EXPECT_EQ(partition_path("/dev/sdb", 10), "/dev/sdb10");
}

TEST(FatLabel, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Straße 1", "STRASSE1"},
      {"Gottesdienst am Sonntag", "GOTTESDIENS"},
      {"äöü", "USB"},
      {"!?. -", "USB"},
      {"", "USB"},
      {"abc123xyz789", "ABC123XYZ78"},
      {"straße straße", "STRASSESTRA"},
      {"\xEF\xAC\x81x", "FIX"},      // ﬁ ligature → FI
      {"\xC4\xB1i", "II"},           // dotless i and i
      {"\xC5\x89", "N"},             // ŉ → ʼN
      {"Ⅻ 2", "2"},                  // upper-case already, but not ASCII
      {"Gemeinde\xFF", "GEMEINDE"},  // invalid UTF-8 is dropped
      {"ＡＢＣ", "USB"},             // full-width letters are not ASCII
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fat_label(in), want) << in;
}

TEST(FormatCommands, ExactArgumentLists) {
  EXPECT_EQ(run_format_commands("/dev/sdb", "/dev/sdb1", "STICK"),
            (std::vector<Command>{
                {"wipefs", {"-a", "--", "/dev/sdb"}},
                {"parted", {"-s", "--", "/dev/sdb", "mklabel", "msdos"}},
                {"parted", {"-s", "--", "/dev/sdb", "mkpart", "primary", "fat32", "1MiB", "100%"}},
                {"udevadm", {"settle"}},
                {"mkfs.vfat", {"-F", "32", "-n", "STICK", "--", "/dev/sdb1"}},
            }));
}

// Fake programs that log "name|arg|arg|…|" to one log; a file "fail-NAME" makes NAME fail with
// an error output when its arguments contain the file's text. The fake umount also removes
// the mount point's line from the fixture mount table.
class Formatting : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = kvtest::sh_quote(dir_.str());
    const std::string common = "d=" + d + R"SH(
name=$(basename "$0")
printf '%s|' "$name" "$@" >> "$d/log"; echo >> "$d/log"
if [ -f "$d/fail-$name" ]; then
  case " $* " in *"$(cat "$d/fail-$name")"*) printf '  Error: %s kaputt \n\n' "$name" >&2; exit 1;; esac
fi
)SH";
    for (const char* p : {"wipefs", "parted", "udevadm", "mkfs.vfat"}) {
      write_script(dir_ / "bin" / p, common + "exit 0");
    }
    write_script(
        dir_ / "bin" / "umount",
        common +
            R"SH(grep -v -F " $2 " "$d/mounts" > "$d/mounts.new"; mv "$d/mounts.new" "$d/mounts")SH");
    disk("sda", "0", {"sda1"});
    disk("sdb", "1\n", {"sdb1", "sdb2"});
    disk("mmcblk0", "1", {"mmcblk0p1", "mmcblk0p2"});
  }
  // A disk in the fixture /sys/block as the kernel shows it: its flag, its device number, the
  // folders of its partitions (each with a "partition" file and its own number) and entries of
  // other kinds beside them. The numbers are no real device's (majors from 4000 up).
  void disk(const std::string& name, const std::string& flag,
            const std::vector<std::string>& partitions) {
    const fs::path d = dir_ / "sys" / name;
    const unsigned major = next_major_++;
    write_file(d / "removable", flag);
    write_file(d / "dev", std::to_string(major) + ":0\n");
    write_file(d / "size", "131072\n");
    fs::create_directories(d / "holders");
    fs::create_directories(d / "queue");
    for (std::size_t i = 0; i < partitions.size(); ++i) {
      write_file(d / partitions[i] / "partition", std::to_string(i + 1) + "\n");
      write_file(d / partitions[i] / "dev", std::to_string(major) + ":" + std::to_string(i + 1));
    }
  }
  Host host() const {
    Host h;
    h.sys_block = (dir_ / "sys").string();
    h.proc_mounts = (dir_ / "mounts").string();
    h.media_dir = (dir_ / "media").string();
    h.run.search_path = (dir_ / "bin").string();
    return h;
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::string all = read_file(dir_ / "log");
    for (std::size_t p; (p = all.find('\n')) != std::string::npos; all.erase(0, p + 1)) {
      lines.push_back(all.substr(0, p));
    }
    return lines;
  }
  kvtest::TempDir dir_;
  unsigned next_major_ = 4000;
};

const std::vector<std::string> kFiveSdb = {
    "wipefs|-a|--|/dev/sdb|",
    "parted|-s|--|/dev/sdb|mklabel|msdos|",
    "parted|-s|--|/dev/sdb|mkpart|primary|fat32|1MiB|100%|",
    "udevadm|settle|",
    "mkfs.vfat|-F|32|-n|STRASSE1|--|/dev/sdb1|",
};

TEST_F(Formatting, PartitionOfDiskFormatsWholeDiskAfterUnmountingItsPartitions) {
  write_file(dir_ / "mounts",
             "/dev/sdb1 /run/media/korvendal/sdb1 vfat rw,nosuid,nodev 0 0\n"
             "/dev/sda1 / ext4 rw 0 0\n"
             "/dev/sdb2 /media/x\\040y vfat rw 0 0\n"
             "/dev/sdba1 /media/other vfat rw 0 0\n"
             "/dev/sdbp3 /m3 vfat rw 0 0\n"
             "/dev/sdb /m5 vfat rw 0 0\n"
             "/dev/sdbx /m6 vfat rw 0 0\n");
  auto r = format_usb("/dev/sdb1", "Straße 1", host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/dev/sdb als FAT32 formatiert (Label STRASSE1)");
  // Only what the kernel lists as sdb's: no disk is told by how its name begins.
  std::vector<std::string> want = {
      "umount|--|/run/media/korvendal/sdb1|",
      "umount|--|/media/x y|",
      "umount|--|/m5|",
  };
  want.insert(want.end(), kFiveSdb.begin(), kFiveSdb.end());
  EXPECT_EQ(log(), want);
}

TEST_F(Formatting, NoMountsNoUmount) {
  write_file(dir_ / "mounts", "/dev/sda1 / ext4 rw 0 0\n");
  auto r = format_usb("/dev/sdb", "Straße 1", host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log(), kFiveSdb);
}

TEST_F(Formatting, UnreadableMountTableUnmountsNothing) {
  auto r = format_usb("/dev/sdb", "Straße 1", host());  // no mounts file
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log(), kFiveSdb);
}

TEST_F(Formatting, MemoryCardPartitionNames) {
  write_file(dir_ / "mounts",
             "/dev/mmcblk0p1 /run/media/korvendal/mmcblk0p1 vfat rw 0 0\n"
             "/dev/mmcblk0p2 /run/media/korvendal/mmcblk0p2 vfat rw 0 0\n"
             "/dev/mmcblk01 /x vfat rw 0 0\n");
  auto r = format_usb("/dev/mmcblk0p2", "", host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/dev/mmcblk0 als FAT32 formatiert (Label USB)");
  const auto l = log();
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0], "umount|--|/run/media/korvendal/mmcblk0p1|");
  EXPECT_EQ(l[1], "umount|--|/run/media/korvendal/mmcblk0p2|");
  EXPECT_EQ(l[6], "mkfs.vfat|-F|32|-n|USB|--|/dev/mmcblk0p1|");
}

// Two disks whose names begin alike: the format of one unmounts exactly its own partitions and
// itself, never the other's, whichever of the two it is.
TEST_F(Formatting, ADiskWhoseNameBeginsLikeAnothersIsLeftMounted) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"mmcblk1", "mmcblk10"},
      {"nvme0n1", "nvme0n10"},
      {"sdb", "sdba"},
      {"loop1", "loop10"},
  };
  for (const auto& [a, b] : pairs) {
    for (const std::string& d : {a, b}) {
      if (d != "sdb") disk(d, "1", {partition_path("/dev/" + d, 1).substr(5)});
    }
    for (const auto& [formatted, other] : {std::pair(a, b), std::pair(b, a)}) {
      SCOPED_TRACE(formatted + " beside " + other);
      const std::string part = partition_path("/dev/" + formatted, 1);
      const std::string other_part = partition_path("/dev/" + other, 1);
      write_file(dir_ / "mounts", other_part + " /media/other-part vfat rw 0 0\n" + part +
                                      " /media/part vfat rw 0 0\n/dev/" + other +
                                      " /media/other vfat rw 0 0\n/dev/" + formatted +
                                      " /media/disk vfat rw 0 0\n");
      fs::remove(dir_ / "log");
      auto r = format_usb(part, "", host());
      ASSERT_TRUE(r) << r.error();
      const auto l = log();
      ASSERT_EQ(l.size(), 7u);
      EXPECT_EQ(l[0], "umount|--|/media/part|");
      EXPECT_EQ(l[1], "umount|--|/media/disk|");
      EXPECT_EQ(l[2], "wipefs|-a|--|/dev/" + formatted + "|");
      EXPECT_EQ(read_file(dir_ / "mounts"), other_part + " /media/other-part vfat rw 0 0\n/dev/" +
                                                other + " /media/other vfat rw 0 0\n");
    }
  }
}

// The disk of a device as the kernel lists it: a name alone cannot tell loop1 (a disk) from sdb1
// (a partition).
TEST_F(Formatting, TheDiskOfADeviceIsTheKernels) {
  disk("loop1", "0", {"loop1p1"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/loop1", "/dev/loop1"},     {"/dev/loop1p1", "/dev/loop1"},
      {"/dev/sdb1", "/dev/sdb"},        {"sdb2", "/dev/sdb"},
      {"/dev/mmcblk0", "/dev/mmcblk0"}, {"/dev/mmcblk0p2", "/dev/mmcblk0"},
      {"/dev/sdc1", "/dev/sdc"},        // not there: read from the name
      {"/dev/../sdb1", "/dev/../sdb"},  // no name of the kernel's
  };
  for (const auto& [device, want] : cases) EXPECT_EQ(disk_of(device, host()), want) << device;
}

// A mount that names a partition by another path (a link of /dev/disk/by-id, say) is told by the
// device number the kernel gives the partition.
TEST_F(Formatting, AMountOfAPartitionUnderAnotherNameIsToldByItsNumber) {
  const fs::path nodes = dir_ / "by-id";
  fs::create_directories(nodes);
  // sdb is 4001 (its second disk), its first partition 4001:1; sda1 is 4000:1.
  if (::mknod((nodes / "usb-Stick-part1").c_str(), S_IFBLK | 0600, makedev(4001, 1)) != 0 ||
      ::mknod((nodes / "usb-Platte-part1").c_str(), S_IFBLK | 0600, makedev(4000, 1)) != 0) {
    GTEST_SKIP() << "no device nodes can be made here: " << std::strerror(errno);
  }
  write_file(dir_ / "mounts",
             (nodes / "usb-Platte-part1").string() + " /media/platte vfat rw 0 0\n" +
                 (nodes / "usb-Stick-part1").string() + " /media/stick vfat rw 0 0\n");
  auto r = format_usb("/dev/sdb", "", host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log().front(), "umount|--|/media/stick|");
  EXPECT_EQ(log().size(), 6u);
}

// A flag that is there but cannot be read says so, and nothing is touched.
TEST_F(Formatting, AFlagThatCannotBeReadRefusesWithTheReadError) {
  fs::create_directories(dir_ / "sys/sdd/removable");  // a folder: reading it fails
  write_file(dir_ / "mounts", "/dev/sdd1 /media/d vfat rw 0 0\n");
  auto r = format_usb("/dev/sdd1", "x", host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Sicherheitsabbruch: Ob /dev/sdd ein Wechseldatenträger ist, lässt sich nicht lesen "
            "(ist ein Ordner) – nicht formatiert.");
  EXPECT_TRUE(log().empty());
}

// A disk whose partitions cannot be listed is not formatted: a mount of one could stay.
TEST_F(Formatting, PartitionsThatCannotBeListedRefuse) {
  write_file(dir_ / "mounts", "/dev/sdb1 /media/b vfat rw 0 0\n");
  const kvtest::ReadFault fault(dir_ / "sys/sdb", EIO, 1);
  auto r = format_usb("/dev/sdb", "x", host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Sicherheitsabbruch: Die Partitionen von /dev/sdb lassen sich nicht lesen (Lese- oder "
            "Schreibfehler des Datenträgers) – nicht formatiert.");
  EXPECT_TRUE(log().empty());
}

TEST_F(Formatting, RefusesWhatIsNotARemovableDisk) {
  write_file(dir_ / "mounts", "/dev/sda1 /media/a vfat rw 0 0\n/dev/sdc1 /media/c vfat rw 0 0\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/sda1", "/dev/sda"},  // flag 0
      {"/dev/sdc1", "/dev/sdc"},  // no flag at all
      {"/dev/disk/by-id/usb-Stick-part1", "/dev/disk/by-id/usb-Stick-part"},
      {"/dev/../sdb1", "/dev/../sdb"},
      {"/dev/..", "/dev/.."},
  };
  for (const auto& [device, disk] : cases) {
    auto r = format_usb(device, "x", host());
    ASSERT_FALSE(r) << device;
    EXPECT_EQ(r.error(),
              "Sicherheitsabbruch: " + disk + " ist kein Wechseldatenträger – nicht formatiert.");
  }
  EXPECT_TRUE(log().empty());  // nothing unmounted, nothing run
}

TEST_F(Formatting, FailingUmountStopsBeforeAnythingIsWiped) {
  write_file(dir_ / "mounts",
             "/dev/sdb1 /run/media/korvendal/sdb1 vfat rw 0 0\n"
             "/dev/sdb2 /run/media/korvendal/sdb2 vfat rw 0 0\n");
  write_file(dir_ / "fail-umount", "sdb1");
  auto r = format_usb("/dev/sdb", "x", host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "umount /run/media/korvendal/sdb1 fehlgeschlagen: Error: umount kaputt");
  EXPECT_EQ(log(), (std::vector<std::string>{"umount|--|/run/media/korvendal/sdb1|"}));
}

TEST_F(Formatting, MissingUmountStopsBeforeAnythingIsWiped) {
  write_file(dir_ / "mounts", "/dev/sdb1 /run/media/korvendal/sdb1 vfat rw 0 0\n");
  fs::remove(dir_ / "bin" / "umount");
  auto r = format_usb("/dev/sdb", "x", host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "umount /run/media/korvendal/sdb1: nicht vorhanden");
  EXPECT_TRUE(log().empty());
}

TEST_F(Formatting, FirstFailureEndsTheRun) {
  struct Case {
    std::string program, when, text;
    std::size_t ran;
  };
  const std::vector<Case> cases = {
      {"wipefs", "", "„wipefs -a -- /dev/sdb“ fehlgeschlagen: Error: wipefs kaputt", 1},
      {"parted", "mklabel",
       "„parted -s -- /dev/sdb mklabel msdos“ fehlgeschlagen: Error: parted kaputt", 2},
      {"parted", "mkpart",
       "„parted -s -- /dev/sdb mkpart primary fat32 1MiB 100%“ fehlgeschlagen: Error: parted "
       "kaputt",
       3},
      {"udevadm", "", "„udevadm settle“ fehlgeschlagen: Error: udevadm kaputt", 4},
      {"mkfs.vfat", "",
       "„mkfs.vfat -F 32 -n STRASSE1 -- /dev/sdb1“ fehlgeschlagen: Error: mkfs.vfat kaputt", 5},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "log");
    write_file(dir_ / ("fail-" + c.program), c.when);
    auto r = format_usb("/dev/sdb", "Straße 1", host());
    fs::remove(dir_ / ("fail-" + c.program));
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(log(), std::vector<std::string>(kFiveSdb.begin(), kFiveSdb.begin() + c.ran))
        << c.program << " " << c.when;
  }
}

TEST_F(Formatting, ProgramThatCannotBeStarted) {
  for (const char* p : {"wipefs", "parted", "udevadm", "mkfs.vfat"}) {
    fs::remove(dir_ / "log");
    fs::rename(dir_ / "bin" / p, dir_ / "away");
    auto r = format_usb("/dev/sdb", "Straße 1", host());
    fs::rename(dir_ / "away", dir_ / "bin" / p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), std::string(p) + " nicht ausführbar: nicht vorhanden");
  }
}

}  // namespace

// A whole format run with the real wipefs, parted and mkfs.vfat on an image file. This kernel
// gives loop devices no partitions, so thin wrappers put the image file where the run names
// /dev/sdz and make mkfs.vfat write at the partition's offset; umount and udevadm are fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "format/format.hpp"
#include "mounts/fixture.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using korvendal::format::format_usb;
using korvendal::mounts::Host;
using korvendal::util::find_program;
using korvendal::util::run_process;
using kvtest::read_file;
using kvtest::sh_quote;
using kvtest::write_file;
using kvtest::write_script;

namespace {

// The search path for the installed programs. It leaves out the fixture's own bin folder, so
// real() and blkid() never pick up a wrapper.
const std::string kSystemPath = "/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
constexpr std::uint64_t kImageSize = 64ull << 20;

korvendal::util::RunOptions sys() {
  korvendal::util::RunOptions o;
  o.search_path = kSystemPath;
  return o;
}

// An empty result means the program was not found, which SetUp turns into a failure.
std::string real(const std::string& program) {
  auto p = find_program(program, kSystemPath);
  return p ? *p : std::string();
}

// "KEY=value" lines of `blkid -p -o export`.
std::map<std::string, std::string> blkid(const fs::path& file) {
  std::map<std::string, std::string> out;
  auto r = run_process("blkid", {"-p", "-o", "export", "--", file.string()}, sys());
  // A run that could not be started gives an empty map; the exit status is not looked at.
  if (!r) return out;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Split at the first "=", so a value may hold more of them: "LABEL=ALT" gives key LABEL and
    // value ALT.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class RealFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"wipefs", "parted", "mkfs.vfat", "fsck.vfat", "blkid", "dd"}) {
      ASSERT_FALSE(real(p).empty()) << p << " is not installed (scripts/install-deps)";
    }
    image_ = dir_ / "stick.img";
    const std::string d = sh_quote(dir_.str());
    // Put at the head of each script: sets $d and logs the call before any argument is rewritten,
    // so the log shows /dev/sdz and not the image. "udevadm settle" becomes "udevadm|settle|".
    const std::string log =
        "d=" + d +
        "\nprintf '%s|' \"$(basename \"$0\")\" \"$@\" >> \"$d/log\"; echo >> \"$d/log\"\n";
    write_script(dir_ / "bin" / "udevadm", log + "exit 0");
    // The call is "umount -- DIR", so $2 is the mount point. The filtered table goes to a second
    // file first, because redirecting into the file grep reads would empty it.
    write_script(
        dir_ / "bin" / "umount",
        log +
            R"SH(grep -v -F " $2 " "$d/mounts" > "$d/mounts.new"; mv "$d/mounts.new" "$d/mounts")SH");
    for (const char* p : {"wipefs", "parted", "mkfs.vfat"}) {
      // mkfs.vfat counts the offset in sectors of 512 bytes: 2048 * 512 = 1048576, the 1 MiB where
      // parted starts the partition. It is inserted before "--", as anything after that is no
      // longer read as an option.
      const std::string offset = std::string(p) == "mkfs.vfat" ? "--offset=2048 " : "";
      // Disk and partition both map to the one image. With exec, the real program's exit status
      // and error output reach the caller unchanged.
      write_file(dir_ / "bin" / p, "#!/bin/bash\n" + log + R"SH(
args=()
for a in "$@"; do
  case "$a" in
    /dev/sdz|/dev/sdz1) args+=("$d/stick.img") ;;
    --) args+=()SH" + offset + R"SH(--) ;;
    *) args+=("$a") ;;
  esac
done
exec )SH" + sh_quote(real(p)) + R"SH( "${args[@]}")SH");
      fs::permissions(dir_ / "bin" / p,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // Without this flag the run refuses the disk; the "partition" file below marks sdz1 as a
    // partition of sdz.
    write_file(dir_ / "sys" / "sdz" / "removable", "1\n");
    write_file(dir_ / "sys" / "sdz" / "sdz1" / "partition", "1\n");
    write_file(dir_ / "mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdz1 " +
                                    (dir_ / "media" / "sdz1").string() +
                                    " vfat rw,nosuid,nodev 0 0\n");
    // An old stick: one FAT16 file system on the whole device, no partition table.
    { std::ofstream(image_, std::ios::binary); }
    fs::resize_file(image_, kImageSize);
    // Run through sys(), so the real program writes at offset 0 and nothing is logged.
    auto old = run_process("mkfs.vfat", {"-F", "16", "-n", "ALT", "--", image_.string()}, sys());
    ASSERT_TRUE(old && old->success());
    // Shows that the old label can be seen, so its absence after the run means something.
    ASSERT_EQ(blkid(image_)["LABEL"], "ALT");
  }
  Host host() const {
    Host h;
    h.sys_block = (dir_ / "sys").string();
    h.proc_mounts = (dir_ / "mounts").string();
    h.media_dir = (dir_ / "media").string();
    h.run.search_path = (dir_ / "bin").string();
    return h;
  }
  kvtest::TempDir dir_;
  fs::path image_;
};

TEST_F(RealFormat, OneMbrPartitionAtOneMiBWithFat32AndLabel) {
  auto r = format_usb("/dev/sdz1", "Straße 1", host());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/dev/sdz als FAT32 formatiert (Label STRASSE1)");
  EXPECT_EQ(read_file(dir_ / "log"), "umount|--|" + (dir_ / "media" / "sdz1").string() +
                                         "|\n"
                                         "wipefs|-a|--|/dev/sdz|\n"
                                         "parted|-s|--|/dev/sdz|mklabel|msdos|\n"
                                         "parted|-s|--|/dev/sdz|mkpart|primary|fat32|1MiB|100%|\n"
                                         "udevadm|settle|\n"
                                         "mkfs.vfat|-F|32|-n|STRASSE1|--|/dev/sdz1|\n");
  EXPECT_EQ(read_file(dir_ / "mounts"), "/dev/sda1 / ext4 rw 0 0\n");

  // The partition table: msdos, exactly one partition from 1 MiB to the end, FAT32.
  auto table =
      run_process("parted", {"-s", "-m", "--", image_.string(), "unit", "B", "print"}, sys());
  ASSERT_TRUE(table && table->success());
  std::istringstream lines(table->out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  // The machine-readable output has a unit line, a disk line and one line for each partition, so
  // three rows mean one partition.
  ASSERT_EQ(rows.size(), 3u) << table->out;
  EXPECT_NE(rows[1].find(":msdos:"), std::string::npos) << rows[1];
  // The end is inclusive: 67108864 - 1 = 67108863, and the size is 67108864 - 1048576 = 66060288.
  // The flags from ":lba" on are cut off.
  EXPECT_EQ(rows[2].substr(0, rows[2].find(":lba")),
            "1:1048576B:" + std::to_string(kImageSize - 1) +
                "B:" + std::to_string(kImageSize - (1 << 20)) + "B:fat32:");
  const auto whole = blkid(image_);
  EXPECT_EQ(whole.count("LABEL"), 0u);  // the old file system is gone
  EXPECT_EQ(whole.at("PTTYPE"), "dos");

  // The file system inside the partition.
  const auto part = dir_ / "part.img";
  // Skipping one block of 1 MiB puts the file system at the start of its own file, where fsck.vfat
  // and blkid can read it without an offset.
  auto dd = run_process("dd",
                        {"if=" + image_.string(), "of=" + part.string(), "bs=1M", "skip=1",
                         "conv=sparse", "status=none"},
                        sys());
  ASSERT_TRUE(dd && dd->success());
  auto fsck = run_process("fsck.vfat", {"-n", "--", part.string()}, sys());
  ASSERT_TRUE(fsck);
  EXPECT_TRUE(fsck->success()) << fsck->out << fsck->err;
  const auto fat = blkid(part);
  EXPECT_EQ(fat.at("TYPE"), "vfat");
  EXPECT_EQ(fat.at("VERSION"), "FAT32");
  EXPECT_EQ(fat.at("LABEL"), "STRASSE1");
}

// The wrapper hands the folder to the real wipefs, whose own message must end up in the error,
// behind the command as the run named it.
TEST_F(RealFormat, RealErrorOutputEndsTheRun) {
  fs::remove(image_);
  fs::create_directories(image_);  // a folder where the device should be
  auto r = format_usb("/dev/sdz", "x", host());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("„wipefs -a -- /dev/sdz“ fehlgeschlagen: wipefs: "))
      << r.error();
  EXPECT_EQ(r.error().find('\n'), std::string::npos);  // trimmed, one line
  // No parted in the log: the run stopped at the first failing command.
  EXPECT_EQ(read_file(dir_ / "log").find("parted"), std::string::npos);
}

}  // namespace

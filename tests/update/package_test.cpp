#include "update/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <set>

#include "temp_dir.hpp"

namespace korvendal::update {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseVersion, Table) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0.0.40", {0, 0, 40}},
      {"1.2-beta", {1, 0}},
      {" 2 . x", {2, 0}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"+3.4", {3, 4}},
      {"-3.4", {0, 4}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {"\u00a01\u3000.2", {1, 2}},  // Unicode white space around the digits
      {"1 2.3", {0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(VersionIsNewer, Table) {
  struct Case {
    std::string_view a, b;
    bool newer;
  };
  const Case cases[] = {
      {"0.0.41", "0.0.40", true},   {"0.0.40", "0.0.40", false},   {"0.0.39", "0.0.40", false},
      {"0.0.40.1", "0.0.40", true}, {"0.0.40.0", "0.0.40", false}, {"1.0", "1", false},
      {"1", "1.0", false},          {"0.1", "0.0.99", true},       {"0.0.99", "0.1", false},
      {"10.0", "9.99", true},       {"garbage", "0.0.0", false},   {"0.0.41-rc1", "0.0.40", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)).size(), 64u);
}

TEST(ChecksumMatches, CaseAndWhiteSpace) {
  const std::string sum = sha256_hex("abc");
  std::string upper = sum;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(checksum_matches(upper + "\n", sum));
  EXPECT_TRUE(checksum_matches("  " + sum + "\t", sum));
  EXPECT_FALSE(checksum_matches(sum.substr(0, 63), sum));
  EXPECT_FALSE(checksum_matches(sum + "0", sum));
  EXPECT_FALSE(checksum_matches("", sum));
}

class LocalUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "upd";
    std::filesystem::create_directory(folder_);
    ::chmod(folder_.c_str(), 0755);
  }
  void put(std::string_view version, std::string_view program, std::string sum = {}) {
    if (sum.empty()) sum = sha256_hex(program);
    write_file(folder_ / "manifest.json",
               fmt::format(R"({{"version":"{}","sha256":"{}"}})", version, sum));
    write_file(folder_ / "korvendal", program);
  }
  std::expected<std::optional<PendingUpdate>, std::string> check(
      std::string_view current = "0.0.40") {
    return check_local_update(folder_, current, policy_);
  }
  TempDir dir_;
  std::filesystem::path folder_;
  FolderPolicy policy_{::geteuid()};
};

TEST_F(LocalUpdateCheck, MissingFolderOrManifestIsNothing) {
  auto r = check_local_update(dir_ / "absent", "0.0.40", policy_);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  r = check();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  auto m = read_manifest(folder_, policy_);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_value());
}

TEST_F(LocalUpdateCheck, SameVersionIsNothingEvenWithoutProgramFile) {
  write_file(folder_ / "manifest.json", R"({"version":"0.0.40","sha256":"00"})");
  auto r = check();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->has_value());
}

TEST_F(LocalUpdateCheck, NewerIntactBuildIsPending) {
  const std::string program =
      "\x7f"
      "ELF new build";
  std::string sum = sha256_hex(program);
  for (auto& ch : sum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_file(folder_ / "manifest.json",
             fmt::format(R"({{"notes":"x","version":"0.0.40.1","sha256":"{}\n"}})", sum));
  write_file(folder_ / "korvendal", program);
  auto r = check();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "0.0.40.1");
  EXPECT_EQ((*r)->path, folder_ / "korvendal");
  EXPECT_EQ((*r)->content, program);
}

TEST_F(LocalUpdateCheck, ErrorsOfTheCheck) {
  // 63 digits never match; the text shows the trimmed manifest sum and the computed one.
  const std::string sum63 = sha256_hex("x").substr(0, 63);
  put("0.0.41", "bytes", " " + sum63 + " ");
  auto r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Prüfsumme stimmt nicht (erwartet {}, berechnet {})", sum63,
                                   sha256_hex("bytes")));

  std::filesystem::remove(folder_ / "korvendal");
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Update-Binary nicht lesbar: nicht vorhanden");

  write_file(folder_ / "manifest.json", R"({"version":"0.0.41"})");
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Manifest defekt: missing field `sha256`"));

  write_file(folder_ / "manifest.json", R"({"version":"0.0.41","version":"0.0.42","sha256":""})");
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Manifest defekt: duplicate field `version`"));

  write_file(folder_ / "manifest.json", "not json");
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Manifest defekt: "));
}

// A manifest larger than any manifest, kept by an older run or put there, is refused unread.
TEST_F(LocalUpdateCheck, ManifestLargerThanTheCapIsRefused) {
  put("0.0.41", "bytes");
  const std::string fitting = read_file(folder_ / "manifest.json");
  write_file(folder_ / "manifest.json",
             fitting + std::string(kManifestMaxBytes - fitting.size(), ' '));
  auto r = check();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->has_value());

  write_file(folder_ / "manifest.json", fitting + std::string(1 << 20, ' '));
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), manifest_too_large_text((folder_ / "manifest.json").string()));
}

TEST_F(LocalUpdateCheck, UnreadableManifest) {
  std::filesystem::create_directory(folder_ / "manifest.json");
  auto r = check();
  ASSERT_FALSE(r.has_value());
  // A folder where the manifest belongs is no regular file.
  EXPECT_THAT(r.error(), HasSubstr("keine reguläre Datei"));
}

// The folder and its files must be safe from other users before anything is trusted.
TEST_F(LocalUpdateCheck, UnsafeFolderAndFilesAreRefused) {
  put("0.0.41", "bytes");
  const auto manifest = folder_ / "manifest.json";
  const auto program = folder_ / "korvendal";

  ::chmod(folder_.c_str(), 0777);
  auto r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Update-Ordner {} ist für Gruppe oder andere beschreibbar",
                                   folder_.string()));
  ::chmod(folder_.c_str(), 01777);  // the sticky bit does not help either
  EXPECT_FALSE(check().has_value());
  ::chmod(folder_.c_str(), 0775);
  EXPECT_FALSE(check().has_value());
  ::chmod(folder_.c_str(), 0755);
  ASSERT_TRUE(check().has_value());

  ::chmod(manifest.c_str(), 0666);
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Update-Datei {} ist für Gruppe oder andere beschreibbar",
                                   manifest.string()));
  ::chmod(manifest.c_str(), 0644);

  ::chmod(program.c_str(), 0664);
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Update-Datei {} ist für Gruppe oder andere beschreibbar",
                                   program.string()));
  ::chmod(program.c_str(), 0644);
  ASSERT_TRUE(check().has_value());
}

TEST_F(LocalUpdateCheck, SymbolicLinksAreRefused) {
  put("0.0.41", "bytes");
  const auto link = dir_ / "link";
  std::filesystem::create_directory_symlink(folder_, link);
  auto r = check_local_update(link, "0.0.40", policy_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Update-Ordner {} ist ein symbolischer Link", link.string()));

  write_file(dir_ / "real-program", "bytes");
  std::filesystem::remove(folder_ / "korvendal");
  std::filesystem::create_symlink(dir_ / "real-program", folder_ / "korvendal");
  r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Update-Datei {} ist ein symbolischer Link",
                                   (folder_ / "korvendal").string()));
}

TEST_F(LocalUpdateCheck, FifoAsProgramFileDoesNotHang) {
  write_file(folder_ / "manifest.json", R"({"version":"0.0.41","sha256":"00"})");
  ASSERT_EQ(::mkfifo((folder_ / "korvendal").c_str(), 0644), 0);
  auto r = check();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("keine reguläre Datei"));
}

// On a stick every file shows as root's 0755: an intact newer build there would be installed
// and run as root. Below the stick mount roots, on a mount the table names as a stick's, on a
// file system statfs calls ownerless (handed in: no FAT or fuse mounts in a test), and behind
// a folder on the way that others may change, nothing is trusted.
TEST_F(LocalUpdateCheck, AFolderOnAStickOrBehindAnUnsafeFolderIsRefused) {
  const std::filesystem::path media = dir_ / "media";
  const std::filesystem::path vfat = dir_ / "vfat";
  const std::filesystem::path fuse = dir_ / "fuse";
  const std::filesystem::path open = dir_ / "open";
  write_file(dir_ / "mounts",
             "/dev/vda1 / ext4 rw 0 0\n/dev/sdb1 " + vfat.string() + " vfat rw,nosuid,nodev 0 0\n");
  FolderPolicy policy = policy_;
  policy.stick_roots = {media.string() + "/"};
  policy.mount_table = (dir_ / "mounts").string();
  std::set<ino_t> fuse_folders;
  policy.fs_magic = [&fuse_folders](int fd) -> std::optional<long> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return fuse_folders.contains(st.st_ino) ? 0x65735546L : 0xef53L;
  };
  const std::string stick_text =
      "Er liegt auf einem Wechseldatenträger oder einem Dateisystem ohne Eigentümer ({}); dort "
      "scheint jede Datei root zu gehören.";
  struct Case {
    std::filesystem::path folder;
    std::string reason;
  };
  const Case cases[] = {
      {media / "sdb1/update", "Er liegt unter " + media.string() +
                                  ", wo USB-Sticks eingebunden werden; er muss auf einem festen "
                                  "Datenträger liegen."},
      {vfat / "update", fmt::format(fmt::runtime(stick_text), "vfat")},
      {fuse / "update", fmt::format(fmt::runtime(stick_text), "fuse")},
      {open / "update", open.string() + " ist für andere Benutzer beschreibbar."},
  };
  const std::string program =
      "\x7f"
      "ELF vom Stick";
  for (const Case& c : cases) {
    std::filesystem::create_directories(c.folder);
    write_file(c.folder / "manifest.json",
               fmt::format(R"({{"version":"9.9.9","sha256":"{}"}})", sha256_hex(program)));
    write_file(c.folder / "korvendal", program);
    ::chmod(c.folder.c_str(), 0755);
  }
  ::chmod(open.c_str(), 0777);
  for (const auto& p : {fuse, fuse / "update"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    fuse_folders.insert(st.st_ino);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const std::string want =
        fmt::format("Update-Ordner {} wird nicht verwendet: {}", c.folder.string(), c.reason);
    EXPECT_EQ(check_local_update(c.folder, "0.0.40", policy), std::unexpected(want));
    EXPECT_EQ(read_manifest(c.folder, policy), std::unexpected(want));
  }
  // The same build on a disk of root's own is found.
  std::filesystem::create_directories(dir_ / "disk/update");
  write_file(dir_ / "disk/update/manifest.json",
             fmt::format(R"({{"version":"9.9.9","sha256":"{}"}})", sha256_hex(program)));
  write_file(dir_ / "disk/update/korvendal", program);
  ::chmod((dir_ / "disk/update").c_str(), 0755);
  auto found = check_local_update(dir_ / "disk/update", "0.0.40", policy);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->content, program);
}

TEST_F(LocalUpdateCheck, ForeignOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  put("0.0.41", "bytes");
  FolderPolicy root{0};
  ASSERT_TRUE(check_local_update(folder_, "0.0.40", root).has_value());
  ASSERT_EQ(::chown((folder_ / "korvendal").c_str(), 65534, 65534), 0);
  auto r = check_local_update(folder_, "0.0.40", root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("Update-Datei {} gehört nicht root (Eigentümer 65534)",
                                   (folder_ / "korvendal").string()));
  ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
  r = check_local_update(folder_, "0.0.40", root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            fmt::format("Update-Ordner {} gehört nicht root (Eigentümer 65534)", folder_.string()));
}

}  // namespace
}  // namespace korvendal::update

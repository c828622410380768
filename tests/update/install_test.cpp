#include "update/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "update/package.hpp"

namespace korvendal::update {
namespace {

using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class UpdateInstall : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path target_ = dir_ / "korvendal-prog";  // any name: staging names are fixed
};

TEST_F(UpdateInstall, ReplacesTargetAndKeepsBackup) {
  write_file(target_, "old build", 0750);
  ASSERT_TRUE(install_binary("new build", target_).has_value());
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_EQ(read_file(dir_ / ".korvendal.bak"), "old build");
  EXPECT_EQ(mode_of(dir_ / ".korvendal.bak"), 0750u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.new"));

  // A second install replaces the older backup.
  ASSERT_TRUE(install_binary("newest build", target_).has_value());
  EXPECT_EQ(read_file(dir_ / ".korvendal.bak"), "new build");
  EXPECT_EQ(read_file(target_), "newest build");
}

TEST_F(UpdateInstall, MissingTargetIsInstalledWithoutBackup) {
  ASSERT_TRUE(install_binary("fresh", target_).has_value());
  EXPECT_EQ(read_file(target_), "fresh");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.bak"));
}

TEST_F(UpdateInstall, StopsWhenTheBackupCannotBeWritten) {
  write_file(target_, "old build");
  std::filesystem::create_directory(dir_ / ".korvendal.bak");
  write_file(dir_ / ".korvendal.bak" / "x", "keeps the folder non-empty");
  auto r = install_binary("new build", target_);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Sicherung nicht möglich: "));
  EXPECT_EQ(read_file(target_), "old build");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.new"));
}

TEST_F(UpdateInstall, LinkPlantedAsStagingFileIsNotFollowed) {
  write_file(target_, "old build");
  write_file(dir_ / "victim", "victim");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / ".korvendal.new");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / ".korvendal.bak");
  ASSERT_TRUE(install_binary("new build", target_).has_value());
  EXPECT_EQ(read_file(dir_ / "victim"), "victim");
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / ".korvendal.bak"));
}

TEST_F(UpdateInstall, TargetWithoutFolder) {
  auto r = install_binary("x", "korvendal");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Zielpfad ohne Verzeichnis");
}

TEST_F(UpdateInstall, UnwritableFolderFailsWithoutChangingTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  write_file(target_, "old build");
  ::chmod(dir_.path().c_str(), 0555);
  auto r = install_binary("new build", target_);
  ::chmod(dir_.path().c_str(), 0700);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(target_), "old build");
}

PendingInstall installed(std::string_view build, std::string_view backup) {
  return {"0.0.41", sha256_hex(build), sha256_hex(backup)};
}

TEST_F(UpdateInstall, RollbackRestoresBackupAndKeepsIt) {
  write_file(target_, "old build");
  auto saved = save_backup(target_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, sha256_hex("old build"));
  ASSERT_TRUE(replace_program("new build", target_).has_value());
  ASSERT_TRUE(rollback_binary(target_, installed("new build", "old build")).has_value());
  EXPECT_EQ(read_file(target_), "old build");
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_EQ(read_file(dir_ / ".korvendal.bak"), "old build");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.rollback"));
}

TEST_F(UpdateInstall, RollbackWithoutBackupLeavesTarget) {
  write_file(target_, "new build");
  auto r = rollback_binary(target_, installed("new build", "old build"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Keine Sicherung für Rollback vorhanden");
  EXPECT_EQ(read_file(target_), "new build");
}

// Only the backup saved for the install goes back, and only over the installed build: a torn
// or older backup, or another build in the program's place, leaves the program as it is.
TEST_F(UpdateInstall, RollbackNeedsTheSavedBackupAndTheInstalledBuild) {
  struct Case {
    std::string name, backup, program;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"torn backup", "old bu", "new build", "ist nicht die vermerkte"},
      {"older backup", "older build", "new build", "ist nicht die vermerkte"},
      {"another build installed since", "old build", "admin build",
       "ist nicht mehr Version 0.0.41 und bleibt unverändert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, c.program, 0755);
    write_file(dir_ / ".korvendal.bak", c.backup, 0755);
    auto r = rollback_binary(target_, installed("new build", "old build"));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), HasSubstr(c.refusal));
    EXPECT_EQ(read_file(target_), c.program);
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.rollback"));
  }
}

// The record both sides read: what the run writes, the service keeps and the recovery step
// counts in, and what older runs wrote.
TEST(PendingRecord, TextAndReadingAgree) {
  const std::string build = sha256_hex("new build"), backup = sha256_hex("old build");
  struct Case {
    std::string name, text;
    std::optional<PendingInstall> read;
  };
  const std::vector<Case> cases = {
      {"this release's record", "0.0.41\n" + build + "\n" + backup + "\ntries 2\nserved 125\n",
       PendingInstall{"0.0.41", build, backup, ProbationProgress{2, std::chrono::seconds(125)}}},
      {"an older run's record", "0.0.41\n" + build + "\n" + backup + "\n",
       PendingInstall{"0.0.41", build, backup, std::nullopt}},
      {"an older run's record without the backup's sum", "0.0.41\n" + build + "\n",
       PendingInstall{"0.0.41", build, "", std::nullopt}},
      {"no backup to name", "0.0.41\n" + build + "\n\ntries 1\nserved 0\n",
       PendingInstall{"0.0.41", build, "", ProbationProgress{1, std::chrono::seconds(0)}}},
      // Counting lines the recovery step would not take leave the record an older run's, which
      // it undoes at once: never a probation read differently by the two sides.
      {"tries not a number", "0.0.41\n" + build + "\n" + backup + "\ntries x\nserved 0\n",
       PendingInstall{"0.0.41", build, backup, std::nullopt}},
      {"tries too long", "0.0.41\n" + build + "\n" + backup + "\ntries 1234567890\nserved 0\n",
       PendingInstall{"0.0.41", build, backup, std::nullopt}},
      {"served missing", "0.0.41\n" + build + "\n" + backup + "\ntries 1\n",
       PendingInstall{"0.0.41", build, backup, std::nullopt}},
      {"served with a sign", "0.0.41\n" + build + "\n" + backup + "\ntries 1\nserved -5\n",
       PendingInstall{"0.0.41", build, backup, std::nullopt}},
      {"a short sum", "0.0.41\nabc\n" + backup + "\n", std::nullopt},
      {"a short backup sum", "0.0.41\n" + build + "\nabc\n", std::nullopt},
      {"no version", "\n" + build + "\n", std::nullopt},
      {"one line", "0.0.41\n", std::nullopt},
      {"too many lines", "0.0.41\n" + build + "\n" + backup + "\ntries 1\nserved 0\nx\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_pending_record(c.text);
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (!read) continue;
    EXPECT_EQ(read->version, c.read->version);
    EXPECT_EQ(read->sha256, c.read->sha256);
    EXPECT_EQ(read->backup_sha256, c.read->backup_sha256);
    EXPECT_EQ(read->probation, c.read->probation);
    // What is written reads back as it was.
    if (read->probation) {
      EXPECT_EQ(pending_record_text(*read), c.text);
    }
  }
}

TEST_F(UpdateInstall, PendingRecordIsRootsAndReplacedWhole) {
  write_file(target_, "new build");
  PendingInstall install{"0.0.41", sha256_hex("new build"), sha256_hex("old build"),
                         ProbationProgress{1, std::chrono::seconds(0)}};
  ASSERT_TRUE(record_pending_install(target_, install).has_value());
  EXPECT_EQ(mode_of(dir_ / ".korvendal.pending"), 0600u);
  install.probation->served = std::chrono::seconds(600);
  ASSERT_TRUE(record_pending_install(target_, install).has_value());
  auto read = pending_install(target_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->probation, install.probation);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.pending.neu"));
  // A link in the record's place is no record.
  std::filesystem::remove(dir_ / ".korvendal.pending");
  write_file(dir_ / "elsewhere", pending_record_text(install), 0600);
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / ".korvendal.pending");
  EXPECT_FALSE(pending_install(target_).has_value());
}

}  // namespace
}  // namespace korvendal::update

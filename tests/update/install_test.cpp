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

// The install as the run makes it: the previous program kept as the backup, the install
// recorded with its first try (the start the run asks for) and the backup's sum, the program
// replaced in one step.
TEST_F(UpdateInstall, ReplacesTargetKeepsBackupAndRecordsTheInstall) {
  write_file(target_, "old build", 0750);
  auto installed = install_build(target_, "new build", "0.0.41");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_EQ(read_file(dir_ / ".korvendal.bak"), "old build");
  EXPECT_EQ(mode_of(dir_ / ".korvendal.bak"), 0750u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.new"));
  const PendingInstall want{"0.0.41", sha256_hex("new build"), sha256_hex("old build"),
                            ProbationProgress{1, std::chrono::seconds(0)}};
  EXPECT_EQ(read_file(dir_ / ".korvendal.pending"), pending_record_text(want));
  EXPECT_EQ(pending_record_text(*installed), pending_record_text(want));

  // A second install replaces the older backup and the record.
  ASSERT_TRUE(install_build(target_, "newest build", "0.0.42").has_value());
  EXPECT_EQ(read_file(dir_ / ".korvendal.bak"), "new build");
  EXPECT_EQ(read_file(target_), "newest build");
  EXPECT_EQ(pending_install(target_).value_or(PendingInstall{}).backup_sha256,
            sha256_hex("new build"));
}

TEST_F(UpdateInstall, MissingTargetIsInstalledWithoutBackup) {
  auto installed = install_build(target_, "fresh", "0.0.41");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(target_), "fresh");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.bak"));
  EXPECT_EQ(installed->backup_sha256, "");
}

// Where the backup cannot be written, or the program cannot be replaced, the program stays as
// it was and no record of an install is left.
TEST_F(UpdateInstall, StopsWithoutARecordWhenBackupOrReplacementFails) {
  struct Case {
    std::string name;
    std::string in_the_way;  // a folder, not empty, at that name
    std::string error_begins;
  };
  const std::vector<Case> cases = {
      {"the backup", ".korvendal.bak", "Sicherung nicht möglich: "},
      {"the staging copy", ".korvendal.new", "Entfernen von "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, "old build");
    std::filesystem::create_directory(dir_ / c.in_the_way);
    write_file(dir_ / c.in_the_way / "x", "keeps the folder non-empty");
    auto r = install_build(target_, "new build", "0.0.41");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), StartsWith(c.error_begins));
    EXPECT_EQ(read_file(target_), "old build");
    EXPECT_FALSE(std::filesystem::exists(dir_ / ".korvendal.pending"));
    std::filesystem::remove_all(dir_ / c.in_the_way);
  }
}

TEST_F(UpdateInstall, LinkPlantedAsStagingFileIsNotFollowed) {
  write_file(target_, "old build");
  write_file(dir_ / "victim", "victim");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / ".korvendal.new");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / ".korvendal.bak");
  ASSERT_TRUE(install_build(target_, "new build", "0.0.41").has_value());
  EXPECT_EQ(read_file(dir_ / "victim"), "victim");
  EXPECT_EQ(read_file(target_), "new build");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / ".korvendal.bak"));
}

TEST_F(UpdateInstall, TargetWithoutFolder) {
  auto r = install_build("korvendal", "x", "0.0.41");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Zielpfad ohne Verzeichnis");
}

TEST_F(UpdateInstall, UnwritableFolderFailsWithoutChangingTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  write_file(target_, "old build");
  ::chmod(dir_.path().c_str(), 0555);
  auto r = install_build(target_, "new build", "0.0.41");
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
  const std::string base = "0.0.41\n" + build + "\n" + backup + "\n";
  const std::string kRun = "0123456789abcdef0123456789abcdef";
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
      {"the last start noted", base + "tries 2\nserved 125\nrun " + kRun + " serving\n",
       PendingInstall{"0.0.41", build, backup, ProbationProgress{2, std::chrono::seconds(125)},
                      ServiceRun{kRun, ServiceRun::State::Serving}}},
      {"a start without systemd's name", base + "tries 1\nserved 0\nrun - started\n",
       PendingInstall{"0.0.41", build, backup, ProbationProgress{1, std::chrono::seconds(0)},
                      ServiceRun{"-", ServiceRun::State::Started}}},
      // A run line the recovery step would not take names no start: never one the two sides
      // read differently.
      {"a run line of another form", base + "tries 1\nserved 0\nrun ABC serving\n",
       PendingInstall{"0.0.41", build, backup, ProbationProgress{1, std::chrono::seconds(0)},
                      std::nullopt}},
      {"too many lines", base + "tries 1\nserved 0\nrun - started\nx\n", std::nullopt},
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
    EXPECT_EQ(read->run, c.read->run);
    // What is written reads back as it was.
    if (read->probation && (read->run || c.text.find("\nrun ") == std::string::npos)) {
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

// systemd's INVOCATION_ID names a start in the record only in systemd's own form.
TEST(PendingRecord, InvocationAsTheRecordNamesIt) {
  EXPECT_EQ(invocation_of("0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef");
  for (const char* other : {"", "0123456789ABCDEF0123456789ABCDEF", "0123", "x-y",
                            "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_EQ(invocation_of(other), "-") << other;
  }
  EXPECT_EQ(invocation_of(nullptr), "-");
}

// Why a build was put back, as the run and the recovery step write it and the timer's run
// reads it; a third line of another form (an older release's) says nothing.
TEST_F(UpdateInstall, FailedRecordSaysWhy) {
  const std::string sum = sha256_hex("new build");
  const std::vector<std::pair<BarredBecause, std::string>> cases = {
      {{BarredBecause::Kind::StartFailed, 0}, "why start"},
      {{BarredBecause::Kind::Silent, 0}, "why silent"},
      {{BarredBecause::Kind::Probation, 3}, "why probation 3"},
      {{BarredBecause::Kind::Unconfirmed, 0}, "why unconfirmed"},
  };
  for (const auto& [why, line] : cases) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(remember_failed_build(target_, {"0.0.41", sum, why}).has_value());
    EXPECT_EQ(read_file(dir_ / ".korvendal.failed"), "0.0.41\n" + sum + "\n" + line + "\n");
    const auto read = failed_build(target_);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sha256, sum);
    EXPECT_EQ(read->why, why);
  }
  for (const std::string& older : {"0.0.41\n" + sum + "\n", "0.0.41\n" + sum + "\n" + sum + "\n",
                                   "0.0.41\n" + sum + "\nwhy probation x\n"}) {
    write_file(dir_ / ".korvendal.failed", older);
    const auto read = failed_build(target_);
    ASSERT_TRUE(read.has_value()) << older;
    EXPECT_EQ(read->why, BarredBecause{}) << older;
  }
}

}  // namespace
}  // namespace korvendal::update

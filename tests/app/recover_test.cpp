// The service's unit, as `cmake --install` writes it, puts the previous program back before a
// start when an update run ended without confirming its build; it runs its recovery step as the
// unit names it, on files beside the installed program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "update/install.hpp"
#include "update/package.hpp"
#include "update/run.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

namespace korvendal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// A run's record as older runs wrote it: the build it installs and the backup it saved before.
std::string record(std::string_view version, std::string_view build,
                   std::string_view backup = "old build") {
  return fmt::format("{}\n{}\n{}\n", version, update::sha256_hex(build),
                     update::sha256_hex(backup));
}

// A record of this release: the same, with the starts counted and the time served.
std::string probation_record(unsigned tries, unsigned served,
                             std::string_view build = "new build") {
  return record("0.0.41", build) + fmt::format("tries {}\nserved {}\n", tries, served);
}

class UnitRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "kv-recover-XXXXXX").string();
    prefix_ = ::mkdtemp(tmpl.data());
    auto r = util::run_process(
        KV_CMAKE_COMMAND, {"--install", KV_BINARY_DIR, "--prefix", prefix_.string(), "--strip"});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->success()) << r->out << r->err;
    // The recovery step exactly as the service's unit names it.
    std::istringstream unit(read_file(prefix_ / "lib/systemd/system/korvendal-daemon.service"));
    for (std::string line; std::getline(unit, line);) {
      if (line.rfind("ExecStartPre=", 0) != 0) continue;
      std::istringstream words(line.substr(line.find('=') + 1));
      for (std::string w; words >> w;) pre_start_.push_back(w);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }
  void SetUp() override {
    ASSERT_FALSE(pre_start_.empty()) << "the service's unit runs no recovery step";
    // Each test starts with the installed program replaced by its own files.
    for (const char* name :
         {".korvendal.bak", ".korvendal.pending", ".korvendal.failed", ".korvendal.failed.neu",
          ".korvendal.rollback", ".korvendal.new", ".korvendal.lock"}) {
      fs::remove(bin() / name);
    }
  }
  static fs::path bin() { return prefix_ / "bin"; }
  static fs::path program() { return bin() / "korvendal"; }

  // Runs the unit's ExecStartPre= line; its "-" prefix means a failure does not stop the
  // start, its "+" that the step runs outside the service's hardening (as this test does).
  // With `kill_at`, the step is killed (SIGKILL) as it reaches that point.
  util::ProcessResult pre_start(std::string_view kill_at = {}) {
    std::string cmd = pre_start_.front();
    cmd.erase(0, cmd.find_first_not_of("-+"));
    const std::vector<std::string> args(pre_start_.begin() + 1, pre_start_.end());
    util::RunOptions opt;
    if (!kill_at.empty()) opt.env = {{"KORVENDAL_RECOVER_KILL_AT", std::string(kill_at)}};
    opt.timeout = std::chrono::seconds(30);
    auto r = util::run_process(cmd, args, opt);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : util::ProcessResult{};
  }

  static inline fs::path prefix_;
  static inline std::vector<std::string> pre_start_;
};

TEST_F(UnitRecovery, UnitRunsTheInstalledStepOnTheInstalledProgram) {
  ASSERT_EQ(pre_start_.size(), 2u);
  EXPECT_EQ(pre_start_[0], "-+" + (prefix_ / "lib/korvendal/korvendal-update-recover").string());
  EXPECT_EQ(pre_start_[1], program().string());
  EXPECT_NE(fs::status(pre_start_[0].substr(2)).permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // A start that fails is retried without end, so that a failed start reaches the recovery.
  const std::string unit = read_file(prefix_ / "lib/systemd/system/korvendal-daemon.service");
  EXPECT_THAT(unit, HasSubstr("\nStartLimitIntervalSec=0\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
  // The run waits as long as this unit allows a start where systemd cannot tell it.
  EXPECT_THAT(unit,
              HasSubstr(fmt::format("\nTimeoutStartSec={}\n", update::kDefaultStartLimit.count())));
  // A build on probation keeps and clears its record beside the program: that folder stays
  // writable under the service's hardening.
  EXPECT_THAT(unit, ::testing::ContainsRegex("\nReadWritePaths=[^\n]* " +
                                             (prefix_ / "bin").string() + "\n"));
}

// What the files beside the program are when a run ends at each step after its record was
// written, and what the next start leaves.
TEST_F(UnitRecovery, UnconfirmedInstallIsUndoneAtTheNextStart) {
  struct Case {
    std::string name;
    std::string program;   // the program file as the run left it
    bool failed_written;   // the run had begun its own rollback
    std::string leftover;  // a half-written file the run left
    std::string program_after;
    bool failed_after;  // `.korvendal.failed` names the new build
  };
  const std::vector<Case> cases = {
      {"killed while waiting for the confirmation", "new build", false, "", "old build", true},
      {"killed while writing the failed record", "new build", false, ".korvendal.failed.neu",
       "old build", true},
      {"killed during the rollback", "new build", true, ".korvendal.rollback", "old build", true},
      {"killed after the rollback", "old build", true, "", "old build", true},
      {"killed before the install", "old build", false, ".korvendal.new", "old build", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write_file(program(), c.program, 0755);
    write_file(bin() / ".korvendal.bak", "old build", 0755);
    write_file(bin() / ".korvendal.pending", record("0.0.41", "new build"), 0600);
    if (c.failed_written) write_file(bin() / ".korvendal.failed", record("0.0.41", "new build"));
    if (!c.leftover.empty()) write_file(bin() / c.leftover, "half");

    const auto r = pre_start();
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_EQ(read_file(program()), c.program_after);
    EXPECT_NE(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(bin() / ".korvendal.pending"));
    EXPECT_FALSE(fs::exists(bin() / ".korvendal.rollback"));
    EXPECT_EQ(read_file(bin() / ".korvendal.bak"), "old build");
    // The timer does not install the build again.
    if (c.failed_after) {
      EXPECT_EQ(update::failed_build(program()).value_or(update::FailedBuild{}).sha256,
                update::sha256_hex("new build"));
    } else {
      EXPECT_FALSE(fs::exists(bin() / ".korvendal.failed"));
    }
    // A second start finds nothing to do.
    EXPECT_TRUE(pre_start().success());
    EXPECT_EQ(read_file(program()), c.program_after);
  }
}

// The restart the run itself asks for: the run holds the lock and waits for the new build to
// answer, so the start goes ahead with it.
TEST_F(UnitRecovery, RunThatHoldsTheLockIsLeftToFinish) {
  write_file(program(), "new build", 0755);
  write_file(bin() / ".korvendal.bak", "old build", 0755);
  write_file(bin() / ".korvendal.pending", record("0.0.41", "new build"), 0600);
  {
    auto lock = update::take_update_lock(program());
    ASSERT_TRUE(lock.has_value() && lock->has_value());
    EXPECT_TRUE(pre_start().success());
    EXPECT_EQ(read_file(program()), "new build");
    EXPECT_TRUE(fs::exists(bin() / ".korvendal.pending"));
  }
  // Once the run has gone without confirming, the next start undoes the install.
  EXPECT_TRUE(pre_start().success());
  EXPECT_EQ(read_file(program()), "old build");
}

// A record left by a killed run, then a torn or older backup, or a record from a run that
// named none: the backup is never copied over the program, which stays as it is, and the
// journal says why. An administrator's build in the recorded one's place stays too.
TEST_F(UnitRecovery, OnlyTheRecordedBackupGoesBackOverTheRecordedBuild) {
  struct Case {
    std::string name;
    std::string program, backup, record;
    std::string said;   // in the journal; empty: nothing
    bool failed_after;  // the record's build is kept as one the timer does not install again
  };
  const std::string left_alone = "bleibt unverändert";
  const std::vector<Case> cases = {
      {"torn backup", "new build", "old bu", record("0.0.41", "new build"), left_alone, true},
      {"older backup", "new build", "older build", record("0.0.41", "new build"), left_alone, true},
      {"no backup named", "new build", "old build",
       fmt::format("0.0.41\n{}\n", update::sha256_hex("new build")), left_alone, true},
      {"an administrator's build", "admin build", "old build", record("0.0.41", "new build"), "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write_file(program(), c.program, 0755);
    write_file(bin() / ".korvendal.bak", c.backup, 0755);
    write_file(bin() / ".korvendal.pending", c.record, 0600);
    const auto r = pre_start();
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_EQ(read_file(program()), c.program);
    EXPECT_EQ(read_file(bin() / ".korvendal.bak"), c.backup);
    EXPECT_FALSE(fs::exists(bin() / ".korvendal.pending"));
    EXPECT_FALSE(fs::exists(bin() / ".korvendal.rollback"));
    if (c.said.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.said));
    }
    EXPECT_EQ(update::failed_build(program()).has_value(), c.failed_after);
  }
}

TEST_F(UnitRecovery, NothingRecordedOrNothingToPutBack) {
  // A confirmed install leaves no record: the installed build stays.
  write_file(program(), "new build", 0755);
  write_file(bin() / ".korvendal.bak", "old build", 0755);
  EXPECT_TRUE(pre_start().success());
  EXPECT_EQ(read_file(program()), "new build");
  EXPECT_FALSE(fs::exists(bin() / ".korvendal.failed"));

  // A record that is a link is no record.
  write_file(bin() / "elsewhere", record("0.0.41", "new build"), 0600);
  fs::create_symlink("elsewhere", bin() / ".korvendal.pending");
  EXPECT_TRUE(pre_start().success());
  EXPECT_EQ(read_file(program()), "new build");
  fs::remove(bin() / ".korvendal.pending");
  fs::remove(bin() / "elsewhere");

  // Without a backup the installed build starts; the record still keeps the timer off it.
  fs::remove(bin() / ".korvendal.bak");
  write_file(bin() / ".korvendal.pending", record("0.0.41", "new build"), 0600);
  const auto r = pre_start();
  EXPECT_TRUE(r.success());
  EXPECT_THAT(r.err, HasSubstr("keine Sicherung"));
  EXPECT_EQ(read_file(program()), "new build");
  EXPECT_FALSE(fs::exists(bin() / ".korvendal.pending"));
  EXPECT_TRUE(update::failed_build(program()).has_value());
}

// Each start under a record of this release counts one try; the build starts three times in
// all (the run counted the first), and the fourth start puts the previous program back. What
// the build served stays in the record as it is.
TEST_F(UnitRecovery, StartsAreCountedAndTheFourthPutsTheBackupBack) {
  write_file(program(), "new build", 0755);
  write_file(bin() / ".korvendal.bak", "old build", 0755);
  write_file(bin() / ".korvendal.pending", probation_record(1, 40), 0600);
  for (const unsigned tries : {2u, 3u}) {
    SCOPED_TRACE(tries);
    const auto r = pre_start();
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_THAT(r.err, HasSubstr(fmt::format("Version 0.0.41 startet zum {}. Mal", tries)));
    EXPECT_EQ(read_file(program()), "new build");
    EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(tries, 40));
    EXPECT_EQ(fs::status(bin() / ".korvendal.pending").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(update::failed_build(program()).has_value());
  }
  const auto r = pre_start();
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Version 0.0.41 hat sich in 3 Starts nicht bewährt – die vorige "
                               "Version ist wiederhergestellt."));
  EXPECT_EQ(read_file(program()), "old build");
  EXPECT_FALSE(fs::exists(bin() / ".korvendal.pending"));
  EXPECT_EQ(read_file(bin() / ".korvendal.failed"),
            "0.0.41\n" + update::sha256_hex("new build") + "\n");
  EXPECT_TRUE(pre_start().success());
  EXPECT_EQ(read_file(program()), "old build");

  // The start a run asked for, while the run holds the lock, is the run's to count and judge.
  SetUp();
  write_file(program(), "new build", 0755);
  write_file(bin() / ".korvendal.bak", "old build", 0755);
  write_file(bin() / ".korvendal.pending", probation_record(3, 0), 0600);
  auto lock = update::take_update_lock(program());
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  EXPECT_TRUE(pre_start().success());
  EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(3, 0));
  EXPECT_EQ(read_file(program()), "new build");
}

// The recovery killed at each of its steps, and killed there again at the next start, then
// left to finish: the program file is a whole build at every moment, the build is remembered
// as failed from the moment the program may change, and in the end the previous program is
// back with nothing of the recovery left beside it.
TEST_F(UnitRecovery, KilledAtAnyStepAndRunAgainEndsWithTheBackup) {
  const std::string failed_text = "0.0.41\n" + update::sha256_hex("new build") + "\n";
  struct Case {
    std::string step;
    unsigned tries;  // in the record: 3 makes the next start the one that puts the backup back
    bool failed_before_the_end;  // `.korvendal.failed` names the build once the step was cut
  };
  const std::vector<Case> cases = {
      {"count", 2, false},  {"count-written", 2, false},
      {"failed", 3, false}, {"failed-written", 3, false},
      {"staging", 3, true}, {"rename", 3, true},
      {"drop", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SetUp();
    write_file(program(), "new build", 0755);
    write_file(bin() / ".korvendal.bak", "old build", 0755);
    write_file(bin() / ".korvendal.pending", probation_record(c.tries, 50), 0600);
    for (int again = 0; again < 2; ++again) {
      const auto r = pre_start(c.step);
      EXPECT_EQ(r.term_signal, SIGKILL) << "the step was reached: " << r.err;
      const std::string now = read_file(program());
      EXPECT_TRUE(now == "new build" || now == "old build") << now;
      EXPECT_NE(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::none);
      EXPECT_EQ(read_file(bin() / ".korvendal.bak"), "old build");
      if (c.failed_before_the_end) {
        EXPECT_EQ(read_file(bin() / ".korvendal.failed"), failed_text);
      }
      // A start that was cut off before its count was written is not counted.
      if (c.step.starts_with("count")) {
        EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(c.tries, 50));
      }
    }
    const auto r = pre_start();
    EXPECT_TRUE(r.success()) << r.err;
    if (c.tries < 3) {
      // The count goes on where it was; the backup goes back only after the third start.
      EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(c.tries + 1, 50));
      EXPECT_EQ(read_file(program()), "new build");
      EXPECT_TRUE(pre_start().success());
    }
    EXPECT_EQ(read_file(program()), "old build");
    EXPECT_EQ(read_file(bin() / ".korvendal.failed"), failed_text);
    for (const char* gone : {".korvendal.pending", ".korvendal.rollback", ".korvendal.failed.neu",
                             ".korvendal.pending.neu"}) {
      EXPECT_FALSE(fs::exists(bin() / gone)) << gone;
    }
  }
}

}  // namespace
}  // namespace korvendal

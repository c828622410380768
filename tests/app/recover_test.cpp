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

// systemd's names of three starts of the service.
const std::string kFirst = "1111111111111111aaaaaaaaaaaaaaaa";
const std::string kSecond = "2222222222222222bbbbbbbbbbbbbbbb";
const std::string kThird = "3333333333333333cccccccccccccccc";

// A record of this release: the same, with the tries, the time served and the last start of
// the service under it ("INVOCATION started|serving"; empty: none noted).
std::string probation_record(unsigned tries, unsigned served, std::string_view run = {},
                             std::string_view build = "new build") {
  std::string text = record("0.0.41", build) + fmt::format("tries {}\nserved {}\n", tries, served);
  if (!run.empty()) text += fmt::format("run {}\n", run);
  return text;
}

// How systemd tells the recovery step that a run ended ($SERVICE_RESULT, $EXIT_CODE,
// $EXIT_STATUS).
struct RunEnd {
  std::string result, code, status;
};

class UnitRecovery : public ::testing::Test {
 protected:
  static std::vector<std::string> unit_line(const std::string& unit, std::string_view key) {
    std::istringstream lines(unit);
    std::vector<std::string> words;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(std::string(key) + "=", 0) != 0) continue;
      std::istringstream in(line.substr(line.find('=') + 1));
      for (std::string w; in >> w;) words.push_back(w);
    }
    return words;
  }
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "kv-recover-XXXXXX").string();
    prefix_ = ::mkdtemp(tmpl.data());
    auto r = util::run_process(
        KV_CMAKE_COMMAND, {"--install", KV_BINARY_DIR, "--prefix", prefix_.string(), "--strip"});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->success()) << r->out << r->err;
    // The recovery steps exactly as the service's unit names them.
    unit_ = read_file(prefix_ / "lib/systemd/system/korvendal-daemon.service");
    pre_start_ = unit_line(unit_, "ExecStartPre");
    post_stop_ = unit_line(unit_, "ExecStopPost");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }
  void SetUp() override {
    ASSERT_FALSE(pre_start_.empty()) << "the service's unit runs no recovery step before a start";
    ASSERT_FALSE(post_stop_.empty()) << "the service's unit runs no recovery step after a run";
    // Each test starts with the installed program replaced by its own files.
    for (const char* name : {".korvendal.bak", ".korvendal.pending", ".korvendal.failed",
                             ".korvendal.failed.neu", ".korvendal.rollback", ".korvendal.new",
                             ".korvendal.lock", ".korvendal.ended", ".korvendal.ended.neu"}) {
      fs::remove(bin() / name);
    }
  }
  static fs::path bin() { return prefix_ / "bin"; }
  static fs::path program() { return bin() / "korvendal"; }

  // Runs one of the unit's lines; its "-" prefix means a failure does not stop the start, its
  // "+" that the step runs outside the service's hardening (as this test does). With
  // `kill_at`, the step is killed (SIGKILL) as it reaches that point.
  static util::ProcessResult run_line(const std::vector<std::string>& line,
                                      std::vector<std::pair<std::string, std::string>> env,
                                      std::string_view kill_at) {
    std::string cmd = line.front();
    cmd.erase(0, cmd.find_first_not_of("-+"));
    const std::vector<std::string> args(line.begin() + 1, line.end());
    util::RunOptions opt;
    opt.env = std::move(env);
    opt.env.emplace_back("KORVENDAL_RECOVER_KILL_AT", std::string(kill_at));
    opt.timeout = std::chrono::seconds(30);
    auto r = util::run_process(cmd, args, opt);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : util::ProcessResult{};
  }
  // The step before a start, the start systemd names `invocation`.
  util::ProcessResult pre_start(std::string_view kill_at = {},
                                const std::string& invocation = kSecond) {
    return run_line(pre_start_, {{"INVOCATION_ID", invocation}}, kill_at);
  }
  // The step after the run `invocation` ended as `end` says.
  util::ProcessResult post_stop(const RunEnd& end, const std::string& invocation = kFirst,
                                std::string_view kill_at = {}) {
    return run_line(post_stop_,
                    {{"INVOCATION_ID", invocation},
                     {"SERVICE_RESULT", end.result},
                     {"EXIT_CODE", end.code},
                     {"EXIT_STATUS", end.status}},
                    kill_at);
  }
  void install_new_build(const std::string& record_text) {
    write_file(program(), "new build", 0755);
    write_file(bin() / ".korvendal.bak", "old build", 0755);
    write_file(bin() / ".korvendal.pending", record_text, 0600);
  }

  static inline fs::path prefix_;
  static inline std::string unit_;
  static inline std::vector<std::string> pre_start_, post_stop_;
};

// The ways a run of the service ends, as systemd reports them to the step after it.
const RunEnd kCrash{"core-dump", "dumped", "SEGV"};
const RunEnd kExit1{"exit-code", "exited", "1"};
const RunEnd kExit0{"success", "exited", "0"};
const RunEnd kStopOfTheUnit{"success", "killed", "TERM"};
const RunEnd kShutdownAsked{"success", "exited", std::to_string(KV_SHUTDOWN_STATUS)};

TEST_F(UnitRecovery, UnitRunsTheInstalledStepOnTheInstalledProgram) {
  const std::string step = (prefix_ / "lib/korvendal/korvendal-update-recover").string();
  EXPECT_EQ(pre_start_, (std::vector<std::string>{"-+" + step, program().string()}));
  EXPECT_EQ(post_stop_, (std::vector<std::string>{"-+" + step, "--ended", program().string()}));
  EXPECT_NE(fs::status(step).permissions() & fs::perms::owner_exec, fs::perms::none);
  // Every end that no stop asked for, status 0 included, is followed by a start, so that a
  // failure reaches the recovery; a `Shutdown` ends with a status of its own, which is neither
  // restarted nor a failure.
  const std::string& unit = unit_;
  EXPECT_THAT(unit, HasSubstr("\nStartLimitIntervalSec=0\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestart=always\n"));
  EXPECT_THAT(unit, HasSubstr(fmt::format("\nRestartPreventExitStatus={}\n", KV_SHUTDOWN_STATUS)));
  EXPECT_THAT(unit, HasSubstr(fmt::format("\nSuccessExitStatus={}\n", KV_SHUTDOWN_STATUS)));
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

// How the run before a start ended decides whether the start counts a try: a failure does
// (a crash, a watchdog kill, a time-out, an exit before it served, an exit nobody asked for,
// status 0 included), a stop that was asked for does not (a stop of the unit, a `Shutdown`).
// Where no end was noted (the power went) a run that served continues the probation, one that
// had not come to serve counts. What the build served stays as it is, and the record names
// the new start.
TEST_F(UnitRecovery, OnlyAFailureBeforeAStartCountsATry) {
  struct Case {
    std::string name;
    std::string last;           // the record's last start
    std::optional<RunEnd> end;  // as noted after it; none: the power went
    unsigned tries_after;
    std::string said;
  };
  const std::string serving = kFirst + " serving";
  const std::string started = kFirst + " started";
  const std::vector<Case> cases = {
      {"a crash", serving, kCrash, 2, "nach einem Fehler (systemd: core-dump/dumped/SEGV)"},
      {"the watchdog", serving, RunEnd{"watchdog", "killed", "ABRT"}, 2, "nach einem Fehler"},
      {"the start's time-out", started, RunEnd{"timeout", "killed", "TERM"}, 2,
       "nach einem Fehler"},
      {"an exit before it served", started, RunEnd{"protocol", "exited", "0"}, 2,
       "nach einem Fehler"},
      {"exit 1", serving, kExit1, 2, "nach einem Fehler (systemd: exit-code/exited/1)"},
      {"exit 0 that nobody asked for", serving, kExit0, 2,
       "nach einem Fehler (systemd: success/exited/0)"},
      {"a stop of the unit", serving, kStopOfTheUnit, 1, "setzt ihre Bewährung nach einem Halt"},
      {"a Shutdown request", serving, kShutdownAsked, 1, "setzt ihre Bewährung nach einem Halt"},
      {"a power cut while it served", serving, std::nullopt, 1,
       "setzt ihre Bewährung nach einem Ende ohne Nachricht (Stromausfall?), während sie diente"},
      {"a power cut before it served", started, std::nullopt, 2,
       "nach einem Start, der unbemerkt endete, bevor sie diente"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    install_new_build(probation_record(1, 40, c.last));
    if (c.end) {
      const auto ended = post_stop(*c.end);
      EXPECT_TRUE(ended.success()) << ended.err;
      EXPECT_TRUE(fs::exists(bin() / ".korvendal.ended"));
    }
    const auto r = pre_start();
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.said));
    EXPECT_THAT(r.err, HasSubstr(fmt::format("{}. Versuch", c.tries_after)));
    EXPECT_EQ(read_file(bin() / ".korvendal.pending"),
              probation_record(c.tries_after, 40, kSecond + " started"));
    EXPECT_EQ(fs::status(bin() / ".korvendal.pending").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(program()), "new build");
    EXPECT_FALSE(fs::exists(bin() / ".korvendal.ended"));
    EXPECT_FALSE(update::failed_build(program()).has_value());
  }
}

// A good build stopped again and again in its probation, by stops of its unit, `Shutdown`
// requests and power cuts while it serves, is never put back; one that keeps failing is, at the
// start after its third failure: the start the run asked for was its first try.
TEST_F(UnitRecovery, StopsNeverBarAGoodBuildAndTheThirdFailurePutsTheBackupBack) {
  install_new_build(probation_record(1, 0));
  std::string run = kFirst;
  for (int stop = 0; stop < 9; ++stop) {
    SCOPED_TRACE(stop);
    // The build tells systemd that it serves; its start is noted as serving.
    write_file(bin() / ".korvendal.pending", probation_record(1, 10 * stop, run + " serving"),
               0600);
    if (stop % 3 == 0) EXPECT_TRUE(post_stop(kStopOfTheUnit, run).success());
    if (stop % 3 == 1) EXPECT_TRUE(post_stop(kShutdownAsked, run).success());
    // stop % 3 == 2: the power goes; nothing is noted.
    run = stop % 2 == 0 ? kSecond : kThird;
    EXPECT_TRUE(pre_start({}, run).success());
    EXPECT_EQ(read_file(bin() / ".korvendal.pending"),
              probation_record(1, 10 * stop, run + " started"));
  }
  for (const unsigned tries : {2u, 3u}) {
    SCOPED_TRACE(tries);
    EXPECT_TRUE(post_stop(kExit0, run).success());
    run = run == kSecond ? kThird : kSecond;
    const auto r = pre_start({}, run);
    EXPECT_TRUE(r.success()) << r.err;
    EXPECT_EQ(read_file(bin() / ".korvendal.pending"),
              probation_record(tries, 80, run + " started"));
    EXPECT_EQ(read_file(program()), "new build");
  }
  EXPECT_TRUE(post_stop(kExit0, run).success());
  const auto r = pre_start({}, kFirst);
  EXPECT_TRUE(r.success()) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Version 0.0.41 hat sich in 3 Starts nicht bewährt – die vorige "
                               "Version ist wiederhergestellt."));
  EXPECT_EQ(read_file(program()), "old build");
  for (const char* gone : {".korvendal.pending", ".korvendal.ended"}) {
    EXPECT_FALSE(fs::exists(bin() / gone)) << gone;
  }
  // The timer's run learns why.
  EXPECT_EQ(read_file(bin() / ".korvendal.failed"),
            "0.0.41\n" + update::sha256_hex("new build") + "\nwhy probation 3\n");
  const auto barred = update::failed_build(program());
  ASSERT_TRUE(barred.has_value());
  EXPECT_EQ(barred->why, (update::BarredBecause{update::BarredBecause::Kind::Probation, 3}));
  EXPECT_TRUE(pre_start().success());
  EXPECT_EQ(read_file(program()), "old build");
}

// What is noted after a run is judged only as the end of the record's last start, or of the
// start the run asked for while the record names none: an end of another start (one the step
// before it did not see) says nothing of the record's last start, which is judged as unnoted.
// Without a record nothing is noted, and an old note goes.
TEST_F(UnitRecovery, AnEndIsJudgedOnlyForTheStartItEnded) {
  // The start the run asked for, under its lock: the record names no start yet.
  install_new_build(probation_record(1, 0));
  EXPECT_TRUE(post_stop(kCrash, kFirst).success());
  EXPECT_TRUE(pre_start({}, kSecond).success());
  EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(2, 0, kSecond + " started"));

  // The record's last start served; a failure noted for another start is not its own.
  write_file(bin() / ".korvendal.pending", probation_record(2, 30, kSecond + " serving"), 0600);
  EXPECT_TRUE(post_stop(kCrash, kThird).success());
  EXPECT_TRUE(pre_start({}, kFirst).success());
  EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(2, 30, kFirst + " started"));

  // Without a record the step after a run notes nothing, and takes an old note away.
  SetUp();
  write_file(program(), "new build", 0755);
  write_file(bin() / ".korvendal.ended", kFirst + " failed exit-code/exited/1\n", 0600);
  EXPECT_TRUE(post_stop(kCrash).success());
  EXPECT_FALSE(fs::exists(bin() / ".korvendal.ended"));

  // A note that is a link is never followed nor judged.
  install_new_build(probation_record(1, 0, kFirst + " serving"));
  write_file(bin() / "elsewhere", kFirst + " failed exit-code/exited/1\n", 0600);
  fs::create_symlink("elsewhere", bin() / ".korvendal.ended");
  EXPECT_TRUE(pre_start({}, kSecond).success());
  EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(1, 0, kSecond + " started"));
  EXPECT_EQ(read_file(bin() / "elsewhere"), kFirst + " failed exit-code/exited/1\n");
  fs::remove(bin() / "elsewhere");
}

// The start a run asked for, while the run holds the lock, is the run's to count and judge:
// what ended before it stays noted for the start after the run.
TEST_F(UnitRecovery, StartsWhileARunHoldsTheLockAreTheRuns) {
  install_new_build(probation_record(3, 0, kFirst + " serving"));
  EXPECT_TRUE(post_stop(kCrash).success());
  {
    auto lock = update::take_update_lock(program());
    ASSERT_TRUE(lock.has_value() && lock->has_value());
    EXPECT_TRUE(pre_start().success());
    EXPECT_EQ(read_file(bin() / ".korvendal.pending"), probation_record(3, 0, kFirst + " serving"));
    EXPECT_EQ(read_file(program()), "new build");
    EXPECT_TRUE(fs::exists(bin() / ".korvendal.ended"));
  }
  EXPECT_TRUE(pre_start().success());
  EXPECT_EQ(read_file(program()), "old build");
}

// The recovery killed at each of its steps, and killed there again at the next start, then
// left to finish: the program file is a whole build at every moment, the build is remembered
// as failed from the moment the program may change, and in the end the previous program is
// back with nothing of the recovery left beside it. A failure is never counted twice.
TEST_F(UnitRecovery, KilledAtAnyStepAndRunAgainEndsWithTheBackup) {
  const std::string failed_text =
      "0.0.41\n" + update::sha256_hex("new build") + "\nwhy probation 3\n";
  struct Case {
    std::string step;
    unsigned tries;  // in the record: 3 makes the start after a failure put the backup back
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
    install_new_build(probation_record(c.tries, 50, kFirst + " serving"));
    EXPECT_TRUE(post_stop(kCrash).success());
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
      // A start cut off before its count was written counted nothing; the failure it judged
      // is judged no more, and the record's last start is judged as one that served.
      if (c.step.starts_with("count")) {
        EXPECT_EQ(read_file(bin() / ".korvendal.pending"),
                  probation_record(c.tries, 50, kFirst + " serving"));
        EXPECT_FALSE(fs::exists(bin() / ".korvendal.ended"));
      }
    }
    const auto r = pre_start();
    EXPECT_TRUE(r.success()) << r.err;
    if (c.tries < 3) {
      EXPECT_EQ(read_file(bin() / ".korvendal.pending"),
                probation_record(c.tries, 50, kSecond + " started"));
      EXPECT_EQ(read_file(program()), "new build");
      // The failure the cut start judged was lost with it: two more put the backup back.
      EXPECT_TRUE(post_stop(kCrash, kSecond).success());
      EXPECT_TRUE(pre_start({}, kThird).success());
      EXPECT_EQ(read_file(bin() / ".korvendal.pending"),
                probation_record(3, 50, kThird + " started"));
      EXPECT_TRUE(post_stop(kCrash, kThird).success());
      EXPECT_TRUE(pre_start({}, kFirst).success());
    }
    EXPECT_EQ(read_file(program()), "old build");
    EXPECT_EQ(read_file(bin() / ".korvendal.failed"), failed_text);
    for (const char* gone : {".korvendal.pending", ".korvendal.rollback", ".korvendal.failed.neu",
                             ".korvendal.pending.neu", ".korvendal.ended"}) {
      EXPECT_FALSE(fs::exists(bin() / gone)) << gone;
    }
  }
}

// The step after a run, killed before or while it notes the end: the note is whole or absent,
// and an absent one leaves the run judged by what the record says of it.
TEST_F(UnitRecovery, KilledWhileNotingAnEnd) {
  for (const char* step : {"ended", "ended-written"}) {
    SCOPED_TRACE(step);
    SetUp();
    install_new_build(probation_record(1, 0, kFirst + " started"));
    EXPECT_EQ(post_stop(kExit1, kFirst, step).term_signal, SIGKILL);
    EXPECT_FALSE(fs::exists(bin() / ".korvendal.ended"));
    EXPECT_TRUE(pre_start().success());
    // A start that had not come to serve: counted all the same.
    EXPECT_EQ(read_file(bin() / ".korvendal.pending"),
              probation_record(2, 0, kSecond + " started"));
    EXPECT_FALSE(fs::exists(bin() / ".korvendal.ended.neu"));
  }
}

}  // namespace
}  // namespace korvendal

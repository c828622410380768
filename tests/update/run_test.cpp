#include "update/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "temp_dir.hpp"
#include "update/install.hpp"
#include "update/package.hpp"

namespace korvendal::update {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kKeptUntilProven =
    "Die vorige Version bleibt als Sicherung bereit, bis sich 0.0.41 im Betrieb bewährt hat.";

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(local_);
    ::chmod(local_.c_str(), 0755);
    std::filesystem::create_directory(bin_);
    write_file(program_, "running build", 0755);
  }
  void offer(std::string_view version, std::string_view program) {
    write_file(local_ / "manifest.json",
               fmt::format(R"({{"version":"{}","sha256":"{}"}})", version, sha256_hex(program)));
    write_file(local_ / "korvendal", program);
  }
  UpdateDeps deps() {
    UpdateDeps d;
    d.version = "0.0.40";
    d.settings.local_dir = local_.string();
    d.copy_active = [this] { return copy_active_; };
    d.service_version = [this]() -> std::optional<std::string> {
      ++version_requests_;
      if (version_requests_ <= answers_after_) return std::nullopt;
      return service_answer_;
    };
    d.restart_service = [this]() -> std::expected<void, std::string> {
      ++restarts_;
      if (on_restart_) on_restart_();
      if (restart_error_) return std::unexpected(*restart_error_);
      return {};
    };
    d.program_path = [this]() -> std::expected<std::filesystem::path, std::string> {
      if (path_error_) return std::unexpected(*path_error_);
      return program_;
    };
    d.program_replaced = [this](const std::filesystem::path& p) {
      EXPECT_EQ(p, program_);
      return replaced_;
    };
    d.fetch_dir = fetch_;
    d.fetch_remote = [this](std::string_view base, const std::filesystem::path& dir,
                            std::string_view current,
                            std::chrono::steady_clock::time_point deadline) {
      fetches_.push_back(fmt::format("{} {} {}", base, dir.string(), current));
      deadlines_.push_back(deadline);
      RemoteOffer offer{offered_, fetch_result_, transfer_};
      if (fetched_build_) {
        write_file(dir / "manifest.json",
                   fmt::format(R"({{"version":"{}","sha256":"{}"}})", fetched_build_->first,
                               sha256_hex(fetched_build_->second)));
        write_file(dir / "korvendal", fetched_build_->second);
        offer.manifest =
            records::Manifest{fetched_build_->first, sha256_hex(fetched_build_->second)};
      }
      return offer;
    };
    d.sleep = [this](std::chrono::milliseconds ms) {
      slept_.push_back(ms);
      clock_ += ms;
    };
    d.now = [this] { return clock_; };
    d.out = [this](std::string_view l) { out_.emplace_back(l); };
    d.err = [this](std::string_view l) { err_.emplace_back(l); };
    d.policy = FolderPolicy{::geteuid()};
    return d;
  }

  TempDir dir_;
  std::filesystem::path local_ = dir_ / "upd";
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path program_ = bin_ / "korvendal";
  std::filesystem::path fetch_ = dir_ / "lib" / "korvendal" / "update";
  bool replaced_ = false;
  std::optional<std::pair<std::string, std::string>> fetched_build_;  // version, bytes
  std::optional<bool> copy_active_;
  std::optional<std::string> service_answer_;
  int answers_after_ = 0;
  int version_requests_ = 0;
  int restarts_ = 0;
  std::function<void()> on_restart_;
  std::optional<std::string> restart_error_;
  std::optional<std::string> path_error_;
  std::expected<bool, std::string> fetch_result_ = false;
  std::optional<records::Manifest> offered_;  // the source's manifest when nothing is fetched
  std::optional<std::string> transfer_;       // how the fetch's download went
  std::vector<std::string> fetches_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  std::vector<std::chrono::milliseconds> slept_;
  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1)};
  std::vector<std::string> out_, err_;
};

TEST_F(UpdateRun, BusyServicePostpones) {
  copy_active_ = true;
  offer("0.0.41", "new build");
  run_update(deps());
  EXPECT_THAT(out_, ElementsAre("Update verschoben: Kopiervorgang läuft."));
  EXPECT_THAT(err_, IsEmpty());
  EXPECT_EQ(read_file(program_), "running build");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateRun, NothingNewerWithoutRemote) {
  copy_active_ = false;
  run_update(deps());
  EXPECT_THAT(fetches_, IsEmpty());
  EXPECT_THAT(out_, ElementsAre(fmt::format("Kein neueres Update im lokalen Ordner ({}).",
                                            local_.string())));
  EXPECT_THAT(err_, IsEmpty());
}

TEST_F(UpdateRun, InstallAndConfirm) {
  // An unreachable service (no Status answer) does not stop the run.
  offer("0.0.41", "new build");
  service_answer_ = "0.0.41";
  answers_after_ = 3;  // the restarted service needs a moment
  run_update(deps());
  EXPECT_EQ(read_file(program_), "new build");
  EXPECT_EQ(read_file(bin_ / ".korvendal.bak"), "running build");
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(version_requests_, 4);
  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(500)));
  EXPECT_THAT(out_, ElementsAre(fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …",
                                            program_.string()),
                                "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
  EXPECT_THAT(err_, IsEmpty());
}

// Without systemd the run waits as long as the installed unit allows a start for the socket,
// then rolls back, saying which case it was.
TEST_F(UpdateRun, OldVersionAnsweringRollsBack) {
  offer("0.0.41", "new build");
  service_answer_ = "0.0.40";
  run_update(deps());
  const auto limit = confirm_limit(std::nullopt);
  EXPECT_EQ(limit, std::chrono::seconds(203));
  EXPECT_EQ(slept_.size(), static_cast<std::size_t>(limit / kConfirmPause));
  EXPECT_EQ(version_requests_, static_cast<int>(slept_.size()));
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(read_file(program_), "running build");
  EXPECT_EQ(read_file(bin_ / ".korvendal.bak"), "running build");
  EXPECT_THAT(err_,
              ElementsAre("Der Dienst hat sich innerhalb von 203 s nicht mit Version 0.0.41 "
                          "gemeldet.",
                          "Neue Version meldet sich nicht – Rollback auf die vorige Version …",
                          "Zurückgerollt auf die vorige Version."));
}

TEST_F(UpdateRun, RollbackWithoutBackup) {
  offer("0.0.41", "new build");
  on_restart_ = [this] { std::filesystem::remove(bin_ / ".korvendal.bak"); };
  run_update(deps());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(read_file(program_), "new build");
  // The build is barred from the timer all the same.
  EXPECT_TRUE(failed_build(program_).has_value());
  EXPECT_THAT(err_,
              ElementsAre(::testing::StartsWith("Der Dienst hat sich innerhalb von "),
                          "Neue Version meldet sich nicht – Rollback auf die vorige Version …",
                          "Rollback fehlgeschlagen: Keine Sicherung für Rollback vorhanden. "
                          "Bitte manuell eingreifen."));
}

TEST_F(UpdateRun, RestartFailureKeepsNewBuild) {
  offer("0.0.41", "new build");
  restart_error_ = "systemctl restart fehlgeschlagen";
  run_update(deps());
  EXPECT_EQ(read_file(program_), "new build");
  EXPECT_EQ(version_requests_, 0);
  EXPECT_THAT(err_, ElementsAre("Dienst-Neustart nicht möglich (systemctl restart fehlgeschlagen). "
                                "Bitte manuell neu starten."));
}

// A plain http:// source is never asked; the local check still runs.
TEST_F(UpdateRun, PlainHttpSourceIsRefusedBeforeAnyFetch) {
  auto d = deps();
  d.settings.remote_url = "http://admin:Geheim123@u.example/k";
  run_update(d);
  EXPECT_THAT(fetches_, IsEmpty());
  EXPECT_THAT(err_, ElementsAre("Entfernte Update-Quelle fehlgeschlagen: Update-Quelle "
                                "http://admin:***@u.example/k abgelehnt: nur https:// mit "
                                "geprüftem Zertifikat ist erlaubt."));
  EXPECT_THAT(out_,
              ElementsAre("Kein neueres Update im lokalen Ordner (" + local_.string() + ")."));
}

// The source is judged as configured: "https://" on the test channel is no "https:/test",
// which would name the host "test".
TEST_F(UpdateRun, ASourceWithoutAServerIsRefusedBeforeAnyFetch) {
  auto d = deps();
  d.settings.remote_url = "https://";
  d.settings.channel = "test";
  run_update(d);
  EXPECT_THAT(fetches_, IsEmpty());
  EXPECT_THAT(err_, ElementsAre("Entfernte Update-Quelle fehlgeschlagen: Update-Quelle https:// "
                                "abgelehnt: die Adresse nennt keinen Server."));
}

// What the run prints goes to the journal: an address's password is hidden there.
TEST_F(UpdateRun, PasswordInTheSourceIsNotPrinted) {
  auto d = deps();
  d.settings.remote_url = "https://admin:Geheim123@u.example/k";
  run_update(d);
  EXPECT_THAT(fetches_,
              ElementsAre("https://admin:Geheim123@u.example/k " + fetch_.string() + " 0.0.40"));
  EXPECT_EQ(out_.front(), "Entfernte Quelle: nichts Neueres (https://admin:***@u.example/k).");
  out_.clear();
  fetch_result_ = true;
  run_update(d);
  EXPECT_EQ(out_.front(),
            "Neue Version aus entfernter Quelle geladen (https://admin:***@u.example/k).");
  fetch_result_ = std::unexpected("HTTP-Status 404 für https://admin:Geheim123@u.example/k/x");
  run_update(d);
  EXPECT_THAT(err_, ElementsAre("Entfernte Update-Quelle fehlgeschlagen: HTTP-Status 404 für "
                                "https://admin:***@u.example/k/x"));
}

// White space around the source is refused as every door refuses it, never trimmed into an
// address the file does not hold.
TEST_F(UpdateRun, APaddedSourceIsRefusedBeforeAnyFetch) {
  for (const std::string padded : {" https://u.example/k", "https://u.example/k\t",
                                   "https://u.example/k\r\n", "\nhttps://u.example/k", " "}) {
    SCOPED_TRACE(padded);
    err_.clear();
    auto d = deps();
    d.settings.remote_url = padded;
    run_update(d);
    EXPECT_THAT(fetches_, IsEmpty());
    ASSERT_EQ(err_.size(), 1u);
    EXPECT_THAT(
        err_.front(),
        ::testing::EndsWith("abgelehnt: Leerzeichen am Anfang oder am Ende sind nicht erlaubt."));
  }
}

TEST_F(UpdateRun, RemoteOutcomes) {
  auto d = deps();
  d.settings.remote_url = "https://u.example/k/";
  d.settings.channel = "test";
  run_update(d);
  EXPECT_THAT(fetches_, ElementsAre("https://u.example/k/test " + fetch_.string() + " 0.0.40"));
  EXPECT_EQ(out_.front(), "Entfernte Quelle: nichts Neueres (https://u.example/k/test).");

  out_.clear();
  fetch_result_ = true;
  run_update(d);
  EXPECT_EQ(out_.front(), "Neue Version aus entfernter Quelle geladen (https://u.example/k/test).");

  // A remote failure is followed by the local check, which still installs what lies there.
  out_.clear();
  fetch_result_ = std::unexpected("HTTP-Status 404 für x");
  offer("0.0.41", "new build");
  service_answer_ = "0.0.41";
  run_update(d);
  EXPECT_THAT(err_, ElementsAre("Entfernte Update-Quelle fehlgeschlagen: HTTP-Status 404 für x"));
  EXPECT_THAT(out_, ::testing::Contains("Update bestätigt: Dienst läuft mit 0.0.41."));
}

// The journal says how the build's download went: its size, time and rate.
TEST_F(UpdateRun, TheDownloadIsReported) {
  auto d = deps();
  d.settings.remote_url = "https://u.example/k";
  fetch_result_ = true;
  transfer_ = "Update-Datei geladen: 57.2 MB in 586 s (100.0 KB/s).";
  run_update(d);
  ASSERT_GE(out_.size(), 2u);
  EXPECT_EQ(out_[0], *transfer_);
  EXPECT_EQ(out_[1], "Neue Version aus entfernter Quelle geladen (https://u.example/k).");
}

TEST_F(UpdateRun, CheckAndPathFailures) {
  offer("0.0.41", "new build");
  write_file(local_ / "korvendal", "tampered");
  run_update(deps());
  ASSERT_EQ(err_.size(), 1u);
  EXPECT_EQ(err_[0], fmt::format("Update-Prüfung fehlgeschlagen: Prüfsumme stimmt nicht "
                                 "(erwartet {}, berechnet {})",
                                 sha256_hex("new build"), sha256_hex("tampered")));
  EXPECT_EQ(read_file(program_), "running build");

  err_.clear();
  offer("0.0.41", "new build");
  path_error_ = "No such file or directory";
  run_update(deps());
  EXPECT_THAT(err_,
              ElementsAre("Eigenen Programmpfad nicht ermittelbar: No such file or directory"));
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateRun, WorldWritableFolderIsRefused) {
  offer("0.0.41", "new build");
  ::chmod(local_.c_str(), 0777);
  run_update(deps());
  EXPECT_THAT(err_, ElementsAre(fmt::format(
                        "Update-Prüfung fehlgeschlagen: Update-Ordner {} ist für Gruppe oder "
                        "andere beschreibbar",
                        local_.string())));
  EXPECT_EQ(read_file(program_), "running build");
}

TEST_F(UpdateRun, InstallFailure) {
  offer("0.0.41", "new build");
  std::filesystem::create_directory(bin_ / ".korvendal.bak");
  write_file(bin_ / ".korvendal.bak" / "x", "x");
  run_update(deps());
  ASSERT_EQ(err_.size(), 1u);
  EXPECT_EQ(err_[0].rfind("Update fehlgeschlagen: Sicherung nicht möglich: ", 0), 0u) << err_[0];
  EXPECT_EQ(restarts_, 0);
}

// The timer's run installs only with auto_install; a run asked for installs either way.
TEST_F(UpdateRun, AutoInstallOffStopsOnlyTheTimersRun) {
  struct Case {
    bool unattended, auto_install, installs;
  };
  for (const Case c :
       {Case{true, false, false}, Case{true, true, true}, Case{false, false, true}}) {
    SCOPED_TRACE(fmt::format("unattended={} auto_install={}", c.unattended, c.auto_install));
    write_file(program_, "running build", 0755);
    std::filesystem::remove(bin_ / ".korvendal.pending");
    offer("0.0.41", "new build");
    service_answer_ = "0.0.41";
    restarts_ = 0;
    out_.clear();
    auto d = deps();
    d.unattended = c.unattended;
    d.settings.auto_install = c.auto_install;
    run_update(d);
    EXPECT_THAT(err_, IsEmpty());
    if (c.installs) {
      EXPECT_EQ(read_file(program_), "new build");
      EXPECT_EQ(restarts_, 1);
      EXPECT_THAT(out_, ::testing::Contains("Update bestätigt: Dienst läuft mit 0.0.41."));
    } else {
      EXPECT_EQ(read_file(program_), "running build");
      EXPECT_EQ(restarts_, 0);
      EXPECT_THAT(
          out_, ElementsAre("Automatische Installation ist ausgeschaltet – 0.0.41 liegt bereit."));
    }
  }
}

// A run that starts while another one is installing ends at once and touches nothing.
TEST_F(UpdateRun, SecondRunDuringARunEndsAtOnce) {
  offer("0.0.41", "new build");
  service_answer_ = "0.0.41";
  std::vector<std::string> second_out, second_err;
  on_restart_ = [&] {
    if (restarts_ > 1) return;
    auto d = deps();
    d.out = [&](std::string_view l) { second_out.emplace_back(l); };
    d.err = [&](std::string_view l) { second_err.emplace_back(l); };
    d.restart_service = []() -> std::expected<void, std::string> {
      ADD_FAILURE() << "the second run restarted the service";
      return {};
    };
    run_update(d);
  };
  run_update(deps());
  EXPECT_THAT(second_out, ElementsAre("Eine Aktualisierung läuft bereits."));
  EXPECT_THAT(second_err, IsEmpty());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(read_file(program_), "new build");
  EXPECT_EQ(read_file(bin_ / ".korvendal.bak"), "running build");
  // The lock went with the first run: the next one runs, and finds the build on probation.
  out_.clear();
  on_restart_ = nullptr;
  run_update(deps());
  EXPECT_EQ(restarts_, 1);
  EXPECT_THAT(out_, ElementsAre("Version 0.0.41 bewährt sich noch (bisher 0 s im Betrieb); bis "
                                "dahin wird nichts installiert."));
}

// A build that did not confirm is not installed again by the timer: neither the same
// version nor the same bytes. A newer build, or a run asked for, still tries.
TEST_F(UpdateRun, RolledBackBuildIsNotRetriedByTheTimer) {
  const std::string skipped =
      "Version 0.0.41 wurde zurückgerollt, weil sie sich nicht gemeldet hat, und wird nicht "
      "erneut automatisch installiert.";
  auto timer = deps();
  timer.unattended = true;
  offer("0.0.41", "broken build");
  service_answer_ = "0.0.40";
  run_update(timer);
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(read_file(program_), "running build");
  struct stat st {};
  ASSERT_EQ(::lstat((bin_ / ".korvendal.failed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(bin_ / ".korvendal.failed"),
            "0.0.41\n" + sha256_hex("broken build") + "\nwhy silent\n");

  struct Step {
    std::string version, build;
    bool unattended;
    int restarts_after;
    std::vector<std::string> out;
  };
  const std::vector<Step> steps = {
      {"0.0.41", "broken build", true, 2, {skipped}},
      {"0.0.41", "broken build", true, 2, {skipped}},
      // The same version with other bytes, a newer version, or a run asked for.
      {"0.0.41", "rebuilt build", true, 4, {}},
      {"0.0.42", "rebuilt build", true, 6, {}},
      {"0.0.42", "rebuilt build", false, 8, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.version + " " + s.build);
    out_.clear();
    offer(s.version, s.build);
    timer.unattended = s.unattended;
    run_update(timer);
    EXPECT_EQ(restarts_, s.restarts_after);
    EXPECT_EQ(read_file(program_), "running build");
    if (!s.out.empty()) {
      EXPECT_EQ(out_, s.out);
    }
  }
}

// The records beside the program hold one item a line: a manifest whose version text holds a
// line break (which no build answers, so it would be rolled back) is refused before anything
// is saved or restarted, night after night, rather than installed, rolled back and, barred by a
// record no run can read, installed again at every window.
TEST_F(UpdateRun, AVersionWithALineBreakIsNeverInstalled) {
  auto timer = deps();
  timer.unattended = true;
  offer("0.0.41\\n", "broken build");  // JSON's escape: the version holds a line feed
  service_answer_ = "0.0.40";
  for (int night = 0; night < 2; ++night) {
    SCOPED_TRACE(night);
    err_.clear();
    run_update(timer);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(read_file(program_), "running build");
    for (const char* none : {".korvendal.bak", ".korvendal.pending", ".korvendal.new"}) {
      EXPECT_FALSE(std::filesystem::exists(bin_ / none)) << none;
    }
    EXPECT_THAT(err_, ElementsAre("Update fehlgeschlagen: Die Version im Manifest enthält einen "
                                  "Zeilenumbruch."));
  }
}

// The record of an install: written (root's, 0600) before the service restarts, with the start
// the run asks for counted as the first try; kept for the build's probation once the build
// answered, and after a rollback gone, the build kept as the failed one.
TEST_F(UpdateRun, InstallIsRecordedForTheProbationOrRolledBack) {
  const auto pending = bin_ / ".korvendal.pending";
  // The build, the backup that undoes it, one start and nothing served yet.
  const std::string record = "0.0.41\n" + sha256_hex("new build") + "\n" +
                             sha256_hex("running build") + "\ntries 1\nserved 0\n";
  const std::string failed = "0.0.41\n" + sha256_hex("new build") + "\nwhy silent\n";
  for (const bool confirms : {true, false}) {
    SCOPED_TRACE(confirms ? "confirmed" : "rolled back");
    write_file(program_, "running build", 0755);
    std::filesystem::remove(bin_ / ".korvendal.failed");
    offer("0.0.41", "new build");
    service_answer_ = confirms ? "0.0.41" : "0.0.40";
    std::vector<std::string> seen;
    on_restart_ = [&] {
      seen.push_back(std::filesystem::exists(pending) ? read_file(pending) : "");
      if (std::filesystem::exists(pending)) {
        EXPECT_EQ(test::mode_of(pending), 0600u);
      }
    };
    std::filesystem::remove(pending);
    run_update(deps());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), record);
    if (confirms) {
      EXPECT_EQ(read_file(pending), record);
    } else {
      EXPECT_FALSE(std::filesystem::exists(pending));
    }
    EXPECT_EQ(read_file(program_), confirms ? "new build" : "running build");
    EXPECT_EQ(std::filesystem::exists(bin_ / ".korvendal.failed"), !confirms);
    if (!confirms) {
      EXPECT_EQ(read_file(bin_ / ".korvendal.failed"), failed);
    }
  }
}

// A record left by an older run that ended unconfirmed (no probation in it), judged as that run
// would have: when the service answers with that build, the install stands and the run goes
// on; otherwise the unconfirmed build must not become the backup, so nothing is installed until
// the service's next start has put the previous one back.
TEST_F(UpdateRun, RecordOfAnEarlierRunIsConfirmedOrStopsTheInstall) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "the service runs the recorded build" : "it does not");
    write_file(program_, "unconfirmed build", 0755);
    write_file(bin_ / ".korvendal.bak", "running build", 0755);
    write_file(bin_ / ".korvendal.pending", "0.0.41\n" + sha256_hex("unconfirmed build") + "\n",
               0600);
    offer("0.0.42", "new build");
    service_answer_ = answers ? "0.0.41" : "0.0.40";
    on_restart_ = [this] { service_answer_ = "0.0.42"; };
    restarts_ = 0;
    out_.clear();
    err_.clear();
    run_update(deps());
    if (answers) {
      EXPECT_THAT(err_, IsEmpty());
      EXPECT_EQ(out_.front(), "Update bestätigt: Dienst läuft mit 0.0.41.");
      EXPECT_THAT(out_, ::testing::Contains("Update bestätigt: Dienst läuft mit 0.0.42."));
      EXPECT_EQ(read_file(bin_ / ".korvendal.bak"), "unconfirmed build");
      EXPECT_EQ(read_file(program_), "new build");
      EXPECT_EQ(restarts_, 1);
    } else {
      EXPECT_THAT(err_,
                  ElementsAre("Die Installation von 0.0.41 wurde nicht bestätigt; die vorige "
                              "Version wird beim nächsten Start des Dienstes wiederhergestellt. "
                              "Bis dahin wird nichts installiert."));
      EXPECT_EQ(read_file(bin_ / ".korvendal.bak"), "running build");
      EXPECT_EQ(read_file(program_), "unconfirmed build");
      EXPECT_TRUE(std::filesystem::exists(bin_ / ".korvendal.pending"));
      EXPECT_EQ(restarts_, 0);
    }
  }
}

// A run that waited for the lock while another one replaced the program ends there.
TEST_F(UpdateRun, ProgramReplacedWhileWaitingForTheLock) {
  offer("0.0.41", "new build");
  replaced_ = true;
  run_update(deps());
  EXPECT_THAT(out_, ElementsAre("Das Programm wurde inzwischen durch eine andere Aktualisierung "
                                "ersetzt – nichts zu tun."));
  EXPECT_EQ(read_file(program_), "running build");
  EXPECT_FALSE(std::filesystem::exists(bin_ / ".korvendal.bak"));
  EXPECT_EQ(restarts_, 0);
}

TEST(OwnProgram, ReplacedWhenThePathNamesAnotherFile) {
  auto own = own_program_path();
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own_program_replaced(*own));
  TempDir dir;
  write_file(dir / "korvendal", "x", 0755);
  EXPECT_TRUE(own_program_replaced(dir / "korvendal"));
  EXPECT_TRUE(own_program_replaced(dir / "absent"));
}

// Remote builds land in root's private folder: a local folder someone else made first (the
// default lies below /tmp) is skipped with its reason, and the remote build is installed.
TEST_F(UpdateRun, ForeignLocalFolderDoesNotStopTheRemoteSource) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  ASSERT_EQ(::chown(local_.c_str(), 65534, 65534), 0);
  auto d = deps();
  d.settings.remote_url = "https://u.example/k";
  fetch_result_ = true;
  fetched_build_ = {"0.0.41", "remote build"};
  service_answer_ = "0.0.41";
  run_update(d);
  EXPECT_THAT(err_, ElementsAre(fmt::format(
                        "Lokaler Update-Ordner übersprungen (Update-Ordner {} gehört nicht root "
                        "(Eigentümer 65534)); die entfernte Quelle wird weiter genutzt.",
                        local_.string())));
  EXPECT_THAT(out_, ::testing::Contains("Update bestätigt: Dienst läuft mit 0.0.41."));
  EXPECT_EQ(read_file(program_), "remote build");
  EXPECT_EQ(test::mode_of(fetch_), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(local_));

  // Without a remote source the foreign folder still ends the run, saying why (once the
  // build has served its probation).
  std::filesystem::remove(bin_ / ".korvendal.pending");
  err_.clear();
  d.settings.remote_url.clear();
  run_update(d);
  EXPECT_THAT(err_, ElementsAre(fmt::format("Update-Prüfung fehlgeschlagen: Update-Ordner {} "
                                            "gehört nicht root (Eigentümer 65534)",
                                            local_.string())));
}

// Both sources offer a build: the newer one is installed.
TEST_F(UpdateRun, NewerOfFetchedAndLocalBuildIsInstalled) {
  struct Case {
    std::string fetched, local, installed;
  };
  for (const Case& c :
       {Case{"0.0.42", "0.0.41", "remote build"}, Case{"0.0.41", "0.0.42", "local build"},
        Case{"0.0.41", "0.0.41", "remote build"}}) {
    SCOPED_TRACE(c.fetched + " " + c.local);
    write_file(program_, "running build", 0755);
    offer(c.local, "local build");
    auto d = deps();
    d.settings.remote_url = "https://u.example/k";
    fetch_result_ = true;
    fetched_build_ = {c.fetched, "remote build"};
    service_answer_ = c.installed == "remote build" ? c.fetched : c.local;
    run_update(d);
    EXPECT_EQ(read_file(program_), c.installed);
  }
}

// A build an earlier run fetched (automatic install off) is installed only while the source's
// manifest of this run names it with the same sum.
TEST_F(UpdateRun, FetchedBuildCountsOnlyWhileTheSourceNamesIt) {
  const std::string sum = sha256_hex("remote build");
  const std::string not_installed = "Früher geladene Version 0.0.41 wird nicht installiert: ";
  struct Case {
    std::string name;
    std::optional<records::Manifest> offered;
    std::expected<bool, std::string> fetched;
    std::string said;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"withdrawn", records::Manifest{"0.0.40", sha256_hex("running build")}, false,
       not_installed + "die entfernte Quelle bietet sie nicht mehr an."},
      {"unreachable", std::nullopt, std::unexpected("Could not connect to server"),
       not_installed + "die entfernte Quelle konnte nicht abgefragt werden."},
      {"another sum", records::Manifest{"0.0.41", sha256_hex("other build")},
       std::unexpected("Prüfsumme stimmt nicht"),
       not_installed + "die entfernte Quelle nennt für sie eine andere Prüfsumme."},
      {"still named, fetched again in vain", records::Manifest{"0.0.41", sum},
       std::unexpected("Operation timed out"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(program_, "running build", 0755);
    std::filesystem::remove(bin_ / ".korvendal.bak");
    restarts_ = 0;
    out_.clear();
    err_.clear();
    std::filesystem::create_directories(fetch_);
    write_file(fetch_ / "manifest.json",
               fmt::format(R"({{"version":"0.0.41","sha256":"{}"}})", sum));
    write_file(fetch_ / "korvendal", "remote build");
    offered_ = c.offered;
    fetch_result_ = c.fetched;
    service_answer_ = "0.0.41";
    auto d = deps();
    d.settings.remote_url = "https://u.example/k";
    run_update(d);
    if (c.said.empty()) {
      EXPECT_EQ(read_file(program_), "remote build");
      EXPECT_EQ(restarts_, 1);
    } else {
      EXPECT_EQ(read_file(program_), "running build");
      EXPECT_EQ(restarts_, 0);
      EXPECT_THAT(out_, ::testing::Contains(c.said));
      EXPECT_FALSE(std::filesystem::exists(bin_ / ".korvendal.bak"));
    }
  }
}

// A record left by a run that ended before it replaced the program names a build the program
// is not: it is dropped, and the run installs as if it were not there.
TEST_F(UpdateRun, RecordOfAnInstallThatNeverHappenedDecidesNothing) {
  const auto pending = bin_ / ".korvendal.pending";
  write_file(pending,
             "0.0.41\n" + sha256_hex("new build") + "\n" + sha256_hex("running build") + "\n",
             0600);
  offer("0.0.41", "new build");
  service_answer_ = "0.0.40";  // the old build still answers
  on_restart_ = [this] { service_answer_ = "0.0.41"; };
  run_update(deps());
  EXPECT_THAT(err_, IsEmpty());
  EXPECT_THAT(out_, ElementsAre("Vermerk der Installation von 0.0.41 entfernt: das Programm ist "
                                "nicht diese Version.",
                                fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …",
                                            program_.string()),
                                "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
  EXPECT_EQ(read_file(program_), "new build");
  EXPECT_EQ(read_file(bin_ / ".korvendal.bak"), "running build");
  // This run's own record, for the build's probation.
  auto record = pending_install(program_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->probation, (ProbationProgress{1, std::chrono::seconds(0)}));
}

// A build on probation may still be undone: a run installs nothing over it (it would become the
// backup) and leaves its record to the build. A record of another build is dropped.
TEST_F(UpdateRun, BuildOnProbationIsNotInstalledOver) {
  const auto pending = bin_ / ".korvendal.pending";
  const std::string record = "0.0.41\n" + sha256_hex("running build") + "\n" +
                             sha256_hex("older build") + "\ntries 2\nserved 240\n";
  write_file(pending, record, 0600);
  offer("0.0.42", "new build");
  service_answer_ = "0.0.41";
  run_update(deps());
  EXPECT_THAT(out_, ElementsAre("Version 0.0.41 bewährt sich noch (bisher 240 s im Betrieb); bis "
                                "dahin wird nichts installiert."));
  EXPECT_THAT(err_, IsEmpty());
  EXPECT_EQ(read_file(pending), record);
  EXPECT_EQ(read_file(program_), "running build");
  EXPECT_FALSE(std::filesystem::exists(bin_ / ".korvendal.bak"));
  EXPECT_EQ(restarts_, 0);
}

// The fetches get the run's deadline, counted from its start; the fetch folder is cleared of
// what a killed run left half written.
TEST_F(UpdateRun, FetchesEndByTheRunsDeadline) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::time_point{} + 5h;
  std::filesystem::create_directories(fetch_);
  write_file(fetch_ / ".korvendal.4242.tmp", "half a build");
  auto d = deps();
  d.settings.remote_url = "https://u.example/k";
  d.time_limit = 250ms;
  d.now = [&] { return start; };
  run_update(d);
  ASSERT_EQ(deadlines_.size(), 1u);
  EXPECT_EQ(deadlines_[0], start + 250ms);
  EXPECT_FALSE(std::filesystem::exists(fetch_ / ".korvendal.4242.tmp"));
}

UnitState unit(std::string active, std::string sub, std::string invocation,
               std::uint64_t restarts = 0, std::string result = "success") {
  UnitState u;
  u.active_state = std::move(active);
  u.sub_state = std::move(sub);
  u.invocation = std::move(invocation);
  u.restarts = restarts;
  u.result = std::move(result);
  u.start_limit = std::chrono::seconds(180);
  u.stop_limit = std::chrono::seconds(90);
  return u;
}

// The wait after the restart, against a unit that goes through its states poll by poll (the
// last one stays) and a service that answers from the poll given on.
TEST(ConfirmVersion, JudgesTheStartTheRunAskedFor) {
  using Kind = Confirmation::Kind;
  using namespace std::chrono_literals;
  const UnitState old_running = unit("active", "running", "old");
  struct Case {
    std::string name;
    std::optional<UnitState> before;
    std::vector<std::optional<UnitState>> states;  // one a poll
    int answers_from;                              // poll (1-based) from which "1.0" is said
    Kind kind;
    std::string detail;
    int polls;  // how many polls it took
  };
  const std::vector<Case> cases = {
      {"without systemd: the socket alone", std::nullopt, {}, 3, Kind::Answered, "", 3},
      {"the old build answers until it stops, the new one starts slowly",
       old_running,
       {unit("active", "running", "old"), unit("deactivating", "stop-sigterm", "old"),
        unit("inactive", "dead", ""), unit("activating", "start-pre", "new"),
        unit("activating", "start", "new"), unit("active", "running", "new")},
       1,
       Kind::Answered,
       "",
       6},
      // Answering before READY is not yet the end of the start.
      {"answers while activating",
       old_running,
       {unit("activating", "start", "new"), unit("activating", "start", "new"),
        unit("active", "running", "new")},
       1,
       Kind::Answered,
       "",
       3},
      {"a start that fails",
       old_running,
       {unit("activating", "start", "new"),
        unit("activating", "auto-restart", "new", 0, "exit-code")},
       1,
       Kind::Failed,
       "mit Fehlerstatus beendet",
       2},
      {"killed by its watchdog after its start",
       old_running,
       {unit("active", "running", "new"), unit("failed", "failed", "new", 0, "watchdog")},
       99,
       Kind::Failed,
       "Watchdog abgelaufen",
       2},
      {"started again between two polls",
       old_running,
       {unit("activating", "start", "new"), unit("activating", "start", "newer")},
       99,
       Kind::Failed,
       "beendet und neu gestartet",
       2},
      {"restarted by systemd",
       old_running,
       {unit("activating", "start", "new"), unit("activating", "start", "new", 1)},
       99,
       Kind::Failed,
       "beendet und neu gestartet",
       2},
      {"exits with status 0 after READY",
       old_running,
       {unit("active", "running", "new"), unit("inactive", "dead", "new")},
       99,
       Kind::Failed,
       "beendet",
       2},
      // The unit was failed before the run: until its new start shows, that is no verdict.
      {"a unit failed before the restart",
       unit("failed", "failed", "old", 0, "exit-code"),
       {unit("failed", "failed", "old", 0, "exit-code"), unit("activating", "start", "new"),
        unit("active", "running", "new")},
       1,
       Kind::Answered,
       "",
       3},
      {"systemd answers not every time",
       old_running,
       {std::nullopt, unit("active", "running", "new"), std::nullopt,
        unit("active", "running", "new")},
       3,
       Kind::Answered,
       "",
       4},
      {"a systemd without invocations",
       unit("active", "running", ""),
       {unit("activating", "start", ""), unit("active", "running", "")},
       1,
       Kind::Answered,
       "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::chrono::steady_clock::time_point{} + 1h;
    int polls = 0, asked = 0;
    UpdateDeps d;
    d.sleep = [&](std::chrono::milliseconds ms) {
      EXPECT_EQ(ms, kConfirmPause);
      clock += ms;
      ++polls;
    };
    d.now = [&] { return clock; };
    d.unit_state = [&]() -> std::optional<UnitState> {
      if (c.states.empty()) return std::nullopt;
      return c.states[std::min<std::size_t>(polls, c.states.size()) - 1];
    };
    d.service_version = [&]() -> std::optional<std::string> {
      ++asked;
      return polls >= c.answers_from ? "1.0" : "0.9";
    };
    const Confirmation got = confirm_daemon_version("1.0", c.before, d);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(polls, c.polls);
  }
}

// A build that answers late is never failed for being late: the wait lasts as long as the unit
// allows the old build's stop and the new one's start, and then a margin.
TEST(ConfirmVersion, WaitsAsLongAsTheUnitAllows) {
  using namespace std::chrono_literals;
  EXPECT_EQ(confirm_limit(unit("active", "running", "old")), 180s + 90s + 5s + 27s);
  EXPECT_EQ(confirm_limit(std::nullopt), 180s + 5s + 18s);
  UnitState endless = unit("active", "running", "old");
  endless.start_limit.reset();  // "infinity": the installed unit's limit stands in
  endless.stop_limit.reset();
  EXPECT_EQ(confirm_limit(endless), 180s + 5s + 18s);

  for (const auto ready_after : {15s, 150s, 180s + 90s}) {
    SCOPED_TRACE(ready_after.count());
    auto clock = std::chrono::steady_clock::time_point{} + 1h;
    const auto began = clock;
    UpdateDeps d;
    d.sleep = [&](std::chrono::milliseconds ms) { clock += ms; };
    d.now = [&] { return clock; };
    d.unit_state = [&]() -> std::optional<UnitState> {
      return clock - began < ready_after ? unit("activating", "start", "new")
                                         : unit("active", "running", "new");
    };
    d.service_version = [&]() -> std::optional<std::string> {
      if (clock - began < ready_after) ADD_FAILURE() << "asked before the unit was active";
      return "1.0";
    };
    EXPECT_EQ(confirm_daemon_version("1.0", unit("active", "running", "old"), d).kind,
              Confirmation::Kind::Answered);
  }
  // One that never answers with the new version is given up after the limit, not before.
  auto clock = std::chrono::steady_clock::time_point{} + 1h;
  const auto began = clock;
  UpdateDeps d;
  d.sleep = [&](std::chrono::milliseconds ms) { clock += ms; };
  d.now = [&] { return clock; };
  d.unit_state = [] { return std::optional<UnitState>(unit("active", "running", "new")); };
  d.service_version = [] { return std::optional<std::string>("0.9"); };
  const Confirmation got = confirm_daemon_version("1.0", unit("active", "running", "old"), d);
  EXPECT_EQ(got.kind, Confirmation::Kind::Silent);
  EXPECT_EQ(got.waited, 302s);
  EXPECT_GE(clock - began, 302s);
  EXPECT_LT(clock - began, 302s + kConfirmPause * 2);
}

// What the run says and does for each way the start ended, with systemd's view of the unit.
TEST_F(UpdateRun, TheRunSaysHowTheUnitEnded) {
  struct Case {
    std::string name;
    std::vector<UnitState> states;
    std::string answer;
    std::vector<std::string> err;
  };
  const std::vector<Case> cases = {
      {"answered",
       {unit("activating", "start", "new"), unit("active", "running", "new")},
       "0.0.41",
       {}},
      {"failed",
       {unit("activating", "start", "new"),
        unit("activating", "auto-restart", "new", 0, "protocol")},
       "",
       {"Der Dienst ist mit Version 0.0.41 gescheitert (beendet, ohne sich bereit zu melden).",
        "Neue Version meldet sich nicht – Rollback auf die vorige Version …",
        "Zurückgerollt auf die vorige Version."}},
      {"silent",
       {unit("active", "running", "new")},
       "0.0.40",
       {"Der Dienst hat sich innerhalb von 302 s nicht mit Version 0.0.41 gemeldet.",
        "Neue Version meldet sich nicht – Rollback auf die vorige Version …",
        "Zurückgerollt auf die vorige Version."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(program_, "running build", 0755);
    std::filesystem::remove(bin_ / ".korvendal.pending");
    std::filesystem::remove(bin_ / ".korvendal.failed");
    offer("0.0.41", "new build");
    restarts_ = 0;
    out_.clear();
    err_.clear();
    std::size_t polls = 0;
    bool restarted = false;
    on_restart_ = [&] { restarted = true; };
    service_answer_ = c.answer;
    auto d = deps();
    d.unit_state = [&]() -> std::optional<UnitState> {
      if (!restarted) return unit("active", "running", "old");
      return c.states[std::min(polls++, c.states.size() - 1)];
    };
    run_update(d);
    EXPECT_EQ(err_, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(out_.back(), kKeptUntilProven);
      EXPECT_EQ(read_file(program_), "new build");
      EXPECT_EQ(restarts_, 1);
      EXPECT_FALSE(failed_build(program_).has_value());
      EXPECT_TRUE(pending_install(program_).has_value());
    } else {
      EXPECT_EQ(read_file(program_), "running build");
      EXPECT_EQ(restarts_, 2);
      EXPECT_EQ(failed_build(program_).value_or(FailedBuild{}).sha256, sha256_hex("new build"));
      EXPECT_FALSE(pending_install(program_).has_value());
    }
  }
}

}  // namespace
}  // namespace korvendal::update

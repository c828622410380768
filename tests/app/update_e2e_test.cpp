// `korvendal --update` end to end: the built program copied into a temporary folder and run
// as a process in a private mount namespace (its own /etc over an overlay, so the real
// configuration is never touched), a fake `systemctl` first on PATH that records its
// arguments and restarts "the service" from the installed program file, a second build of
// the same sources with a newer version string as the update, and a local HTTP server as the
// remote source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "fakes/fake_update_server.hpp"
#include "scratch_dir.hpp"
#include "update/package.hpp"
#include "util/process.hpp"

extern char** environ;

namespace korvendal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// One request line over the socket; the reply line or nothing.
std::optional<std::string> ask(const fs::path& socket, std::string_view line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  struct timeval tv {
    5, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<std::string> reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = std::string(line) + "\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') got.push_back(c);
      if (!got.empty()) reply = got;
    }
  }
  ::close(fd);
  return reply;
}

// What the run says of a build that never answered with its version while the fake unit allows
// 1 s for the stop and 1 s for the start.
std::string kSilentFor(std::string_view version) {
  return fmt::format("Der Dienst hat sich innerhalb von 7 s nicht mit Version {} gemeldet.",
                     version);
}

constexpr std::string_view kKeptUntilProven =
    "Die vorige Version bleibt als Sicherung bereit, bis sich 0.0.41 im Betrieb bewährt hat.";

constexpr std::string_view kFakeSystemctl = R"SH(#!/bin/sh
# Records its arguments; `restart` starts the installed program file as the service, as a new
# invocation of a unit that is active at once and allows 1 s to stop and 1 s to start.
if [ "$1" = show ]; then
  echo "$*" >> "$KV_TEST_DIR/systemctl-show.log"
  printf 'ActiveState=active\nSubState=running\nResult=success\nInvocationID=start%s\n' \
    "$(cat "$KV_TEST_DIR/invocation" 2>/dev/null || echo 0)"
  printf 'NRestarts=0\nTimeoutStartUSec=1s\nTimeoutStopUSec=1s\n'
  exit 0
fi
echo "$*" >> "$KV_TEST_DIR/systemctl.log"
if [ "$1" = restart ]; then
  echo $(($(cat "$KV_TEST_DIR/invocation" 2>/dev/null || echo 0) + 1)) > "$KV_TEST_DIR/invocation"
  echo "$PPID" > "$KV_TEST_DIR/update.pid"
  if [ -f "$KV_TEST_DIR/runner.pid" ]; then kill "$(cat "$KV_TEST_DIR/runner.pid")" 2>/dev/null; fi
  if [ -f "$KV_TEST_DIR/service.pid" ]; then
    pid=$(cat "$KV_TEST_DIR/service.pid")
    kill "$pid" 2>/dev/null
    # As systemd does, the next start waits until the last one ended (gone, or a zombie its
    # parent has not reaped yet): a start beside it would find the service's lock held. A stop
    # that takes longer than a busy machine's budget of two minutes is killed, as systemd's
    # stop time-out does.
    i=0
    while [ -e /proc/$pid ] && [ "$(awk '{print $3}' /proc/$pid/stat 2>/dev/null)" != Z ]; do
      if [ $i -eq 1200 ]; then kill -9 "$pid" 2>/dev/null; fi
      sleep 0.1
      i=$((i+1))
    done
  fi
  rm -f "$KORVENDAL_SOCKET"
  if [ "$KV_SERVICE_MODE" = unit ]; then
    "$KV_UNIT_RUNNER" >/dev/null 2>&1 </dev/null &
    echo $! > "$KV_TEST_DIR/runner.pid"
  elif [ "$KV_SERVICE_MODE" = daemon ]; then
    "$KV_PROGRAM_FILE" --daemon >>"$KV_TEST_DIR/service.log" 2>&1 </dev/null &
    echo $! > "$KV_TEST_DIR/service.pid"
  else
    version=$("$KV_PROGRAM_FILE" --version | cut -d' ' -f2)
    "$KV_FAKE_SERVICE" "$KORVENDAL_SOCKET" "$version" >>"$KV_TEST_DIR/service.log" 2>&1 </dev/null &
    echo $! > "$KV_TEST_DIR/service.pid"
  fi
fi
exit 0
)SH";

// Starts the service as its installed unit does, each start with a name of its own
// (INVOCATION_ID): the unit's ExecStartPre= line, its ExecStart= line, and once that ended its
// ExecStopPost= line, told how it ended as systemd tells it; then starts again (a bounded
// number of times) unless the status was the one of RestartPreventExitStatus=.
constexpr std::string_view kUnitRunner = R"SH(#!/bin/sh
unit="$KV_UNIT_FILE"
pre=$(sed -n 's/^ExecStartPre=[-+]*//p' "$unit")
start=$(sed -n 's/^ExecStart=//p' "$unit")
post=$(sed -n 's/^ExecStopPost=[-+]*//p' "$unit")
prevent=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
i=0
while [ $i -lt 60 ]; do
  i=$((i+1))
  INVOCATION_ID=$(printf '%032x' "$i")
  export INVOCATION_ID
  echo start >> "$KV_TEST_DIR/starts.log"
  if [ -n "$pre" ]; then $pre >>"$KV_TEST_DIR/recover.log" 2>&1; fi
  rm -f "$KORVENDAL_SOCKET"
  $start >>"$KV_TEST_DIR/service.log" 2>&1 </dev/null &
  echo $! > "$KV_TEST_DIR/service.pid"
  wait $!
  status=$?
  if [ "$status" -gt 128 ]; then
    code=killed
    what=$(kill -l $((status - 128)))
    case $what in TERM | INT | HUP | PIPE) result=success ;; *) result=signal ;; esac
  else
    code=exited
    what=$status
    if [ "$status" = 0 ] || [ "$status" = "$prevent" ]; then result=success; else result=exit-code; fi
  fi
  if [ -n "$post" ]; then
    SERVICE_RESULT=$result EXIT_CODE=$code EXIT_STATUS=$what $post >>"$KV_TEST_DIR/recover.log" 2>&1
  fi
  [ "$status" = "$prevent" ] && exit 0
  sleep 0.25
done
)SH";

// Runs the command with a private /etc (an overlay on a tmpfs) holding the test's config.json,
// an empty /etc/systemd/system and an empty /run, so that a service installed on the machine
// neither shows through nor is touched.
constexpr std::string_view kNamespaceLauncher = R"(#!/bin/sh
set -e
mount -t tmpfs tmpfs "$KV_NS_DIR"
mkdir "$KV_NS_DIR/upper" "$KV_NS_DIR/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$KV_NS_DIR/upper,workdir=$KV_NS_DIR/work" /etc
mkdir -p /etc/korvendal /etc/systemd/system
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /run
# Root's own folder for fetched builds lies below /var/lib: the test's folder, kept from one
# run to the next.
mount --bind "$KV_VAR_LIB" /var/lib
if [ -n "$KV_CONFIG_FIFO" ]; then
  # The run waits in its start until the test writes the configuration into the FIFO.
  mkfifo -m 0600 /etc/korvendal/config.json
  echo $$ > "$KV_TEST_DIR/held.pid"
else
  cp "$KV_CONFIG" /etc/korvendal/config.json
fi
# The test's own CA joins the system's trusted certificates, in this namespace only.
if [ -n "$KV_EXTRA_CA" ]; then cat "$KV_EXTRA_CA" >> /etc/ssl/certs/ca-certificates.crt; fi
exec "$@"
)";

bool namespaces_work() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    auto r = util::run_process("unshare", {"-m", "--propagation", "private", "--", "true"});
    return r && r->success();
  }();
  return ok;
}

struct Outcome {
  std::vector<std::string> out, err;
};

// Polls until the state holds, at most a cap far above what a busy machine needs; whether it
// held.
template <typename State>
bool eventually(State holds, std::chrono::seconds cap = std::chrono::minutes(3)) {
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespaces_work()) GTEST_SKIP() << "needs root and mount namespaces";
    scratch_.emplace("kv-e2e");
    root_ = scratch_->path();
    ::chmod(root_.c_str(), 0755);
    program_ = root_ / "bin" / "korvendal";
    local_ = root_ / "upd";
    socket_ = root_ / "run" / "korvendal.sock";
    for (const char* d : {"bin", "path", "run", "ns", "varlib"}) fs::create_directory(root_ / d);
    old_build_ = read_file(KV_PROGRAM);
    next_build_ = read_file(KV_PROGRAM_NEXT);
    ASSERT_FALSE(old_build_.empty());
    ASSERT_FALSE(next_build_.empty());
    write_file(program_, old_build_, 0755);
    write_file(root_ / "path" / "systemctl", kFakeSystemctl, 0755);
    write_file(root_ / "unit-runner.sh", kUnitRunner, 0755);
    write_file(root_ / "launch.sh", kNamespaceLauncher, 0755);
    fs::create_directory(local_);
    ::chmod(local_.c_str(), 0755);
    set_config("stable", "");
  }

  void TearDown() override {
    if (!scratch_) return;
    try {
      stop_service();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "stopping the service: " << e.what();
    }
    // Each folder holds copies of the program: it goes whatever the test's outcome.
    EXPECT_TRUE(scratch_->remove()) << root_;
  }

  void set_config(std::string_view channel, std::string_view remote_url) {
    fs::create_directories(root_ / "cache");
    write_file(root_ / "config.json",
               fmt::format(R"({{"config_version":1,"cache":{{"path":"{}"}},)"
                           R"("update":{{"channel":"{}","window_hour":{},)"
                           R"("auto_install":{},"local_dir":"{}","remote_url":"{}"}},)"
                           R"("auto_mount":false}})",
                           (root_ / "cache").string(), channel, window_hour_, auto_install_,
                           local_.string(), remote_url));
  }

  std::string manifest(std::string_view version, std::string_view sum) {
    return fmt::format("{{\"version\":\"{}\",\"sha256\":\"{}\"}}\n", version, sum);
  }

  void offer_local(std::string_view version, const std::string& build) {
    write_file(local_ / "manifest.json", manifest(version, update::sha256_hex(build)));
    write_file(local_ / "korvendal", build);
  }

  // The service as it runs before the update: the fake answering for the given version (with
  // "--busy" a copy runs; with "--silent" it never answers).
  void start_service(std::string_view version, std::string_view mode = {}) {
    std::vector<std::string> args{KV_FAKE_SERVICE, socket_.string(), std::string(version)};
    if (!mode.empty()) args.emplace_back(mode);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    write_file(root_ / "run" / "service.pid", std::to_string(pid));
    const auto up = [&] {
      return mode == "--silent" ? fs::exists(socket_) : ask(socket_, "\"Version\"").has_value();
    };
    ASSERT_TRUE(eventually(up)) << "the service before the update does not answer";
  }

  void stop_service() {
    if (const std::string runner = read_file(root_ / "run" / "runner.pid"); !runner.empty()) {
      ::kill(static_cast<pid_t>(std::stol(runner)), SIGTERM);
      fs::remove(root_ / "run" / "runner.pid");
    }
    const std::string pid = read_file(root_ / "run" / "service.pid");
    if (pid.empty()) return;
    const pid_t p = static_cast<pid_t>(std::stol(pid));
    ::kill(p, SIGTERM);
    // Reaps it when the test started it; a service the fake systemctl started is not ours.
    for (int i = 0; i < 100 && ::waitpid(p, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::remove(root_ / "run" / "service.pid");
  }

  Outcome run_update() { return run_program({"--update"}, 0); }
  // The run of the update timer's unit.
  Outcome run_timer_update() { return run_program({"--update", "--timer"}, 0); }

  // Runs the installed program with `args` in its private namespace.
  Outcome run_program(const std::vector<std::string>& args, int expected_code,
                      std::optional<std::string> socket = std::nullopt) {
    util::RunOptions opt;
    const char* path = std::getenv("PATH");
    opt.env = {
        {"PATH", (root_ / "path").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"KORVENDAL_SOCKET", socket.value_or(socket_.string())},
        {"KV_TEST_DIR", (root_ / "run").string()},
        {"KV_NS_DIR", (root_ / "ns").string()},
        {"KV_VAR_LIB", (root_ / "varlib").string()},
        {"KV_CONFIG", (root_ / "config.json").string()},
        {"KV_PROGRAM_FILE", program_.string()},
        {"KV_FAKE_SERVICE", KV_FAKE_SERVICE},
        {"KV_SERVICE_MODE", service_mode_},
        {"KV_EXTRA_CA", trusted_ca_.string()},
        {"KV_UNIT_RUNNER", (root_ / "unit-runner.sh").string()},
        {"KV_CONFIG_FIFO", hold_at_start_ ? "1" : ""},
        {"KV_UNIT_FILE", (root_ / "lib/systemd/system/korvendal-daemon.service").string()},
    };
    opt.timeout = std::chrono::seconds(120);
    std::vector<std::string> argv{"-m",
                                  "--propagation",
                                  "private",
                                  "--",
                                  "/bin/sh",
                                  (root_ / "launch.sh").string(),
                                  program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = util::run_process("unshare", argv, opt);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, expected_code) << r->err;
    EXPECT_FALSE(r->timed_out);
    return Outcome{lines(r->out), lines(r->err)};
  }

  // The first answer of the service started after a run; it may take several starts, each with
  // the recovery step's checksums and syncs, which a busy machine's disk makes slow.
  std::optional<std::string> wait_for_version() {
    std::optional<std::string> answer;
    eventually([&] { return (answer = ask(socket_, "\"Version\"")).has_value(); });
    return answer;
  }

  std::optional<pid_t> service_pid() {
    const std::string pid = read_file(root_ / "run" / "service.pid");
    if (pid.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(pid));
  }

  std::vector<std::string> systemctl_calls() {
    return lines(read_file(root_ / "run" / "systemctl.log"));
  }

  std::optional<testing::ScratchDir> scratch_;  // removed with the fixture at the latest
  fs::path root_;
  fs::path program_;
  std::string service_mode_ = "fake";
  bool hold_at_start_ = false;  // the next run waits before its lock (see launch.sh)
  fs::path trusted_ca_;         // added to the system's CA store inside the namespace
  int window_hour_ = 3;
  bool auto_install_ = true;
  fs::path local_;
  fs::path socket_;
  std::string old_build_, next_build_;
};

TEST_F(UpdateE2E, NewerLocalBuildIsInstalledAndConfirmed) {
  offer_local("0.0.41", next_build_);
  start_service("0.0.40");
  const Outcome o = run_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …",
                                             program_.string()),
                                 "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_TRUE(read_file(program_) == next_build_);
  EXPECT_TRUE(read_file(root_ / "bin" / ".korvendal.bak") == old_build_);
  EXPECT_FALSE(fs::exists(root_ / "bin" / ".korvendal.new"));
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart korvendal-daemon.service --no-block"));
  EXPECT_EQ(ask(socket_, "\"Version\""), "{\"Version\":\"0.0.41\"}");
}

TEST_F(UpdateE2E, RemoteBuildIsFetchedInstalledAndConfirmed) {
  fakes::FakeUpdateServer server;
  trusted_ca_ = server.ca_file();
  server.set_file("/k/test/manifest.json", manifest("0.0.41", update::sha256_hex(next_build_)));
  server.set_file("/k/test/korvendal", next_build_);
  fs::remove(local_);  // the fetch creates the folder
  set_config("test", server.base_url() + "/k//");
  const Outcome o = run_update();
  EXPECT_THAT(
      o.out,
      ElementsAre(
          // The download's size, time and rate.
          ::testing::StartsWith("Update-Datei geladen: "),
          fmt::format("Neue Version aus entfernter Quelle geladen ({}/k/test).", server.base_url()),
          fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …", program_.string()),
          "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_THAT(server.requests(), ElementsAre("/k/test/manifest.json", "/k/test/korvendal"));
  EXPECT_TRUE(read_file(program_) == next_build_);
}

// Root installs what it fetches: a plain http:// source is never asked, and an HTTPS server
// whose certificate no trusted CA signed gets no request either. The password of the address
// stays out of what the run prints.
TEST_F(UpdateE2E, UnsafeRemoteSourcesAreRefused) {
  fakes::FakeUpdateServer plain(fakes::FakeUpdateServer::Transport::PlainHttp);
  plain.set_file("/manifest.json", manifest("0.0.41", update::sha256_hex(next_build_)));
  plain.set_file("/korvendal", next_build_);
  const std::string plain_url = "http://admin:Geheim123@127.0.0.1:" + std::to_string(plain.port());
  set_config("stable", plain_url);
  Outcome o = run_update();
  EXPECT_THAT(o.err, ElementsAre("Entfernte Update-Quelle fehlgeschlagen: Update-Quelle "
                                 "http://admin:***@127.0.0.1:" +
                                 std::to_string(plain.port()) +
                                 " abgelehnt: nur https:// mit geprüftem Zertifikat ist erlaubt."));
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Kein neueres Update im lokalen Ordner ({}).",
                                             local_.string())));
  EXPECT_THAT(plain.requests(), IsEmpty());

  fakes::FakeUpdateServer unknown_ca;  // its CA is not added to the store
  unknown_ca.set_file("/manifest.json", manifest("0.0.41", update::sha256_hex(next_build_)));
  unknown_ca.set_file("/korvendal", next_build_);
  set_config("stable", "https://admin:Geheim123@127.0.0.1:" + std::to_string(unknown_ca.port()));
  o = run_update();
  ASSERT_EQ(o.err.size(), 1u);
  EXPECT_THAT(o.err[0], ::testing::StartsWith("Entfernte Update-Quelle fehlgeschlagen: "));
  EXPECT_THAT(o.err[0], HasSubstr("admin:***@127.0.0.1"));
  for (const auto& line : o.out) EXPECT_THAT(line, ::testing::Not(HasSubstr("Geheim123")));
  EXPECT_THAT(o.err[0], ::testing::Not(HasSubstr("Geheim123")));
  EXPECT_THAT(unknown_ca.requests(), IsEmpty());
  EXPECT_GE(unknown_ca.tls_failures(), 1);
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_FALSE(fs::exists(local_ / "korvendal"));
  EXPECT_FALSE(fs::exists(root_ / "run" / "systemctl.log"));
}

// The manifest promises 0.0.42, but the build reports 0.0.41: the restarted service never
// answers with the new version, so the previous file comes back and the service restarts.
TEST_F(UpdateE2E, BuildThatDoesNotAnswerIsRolledBack) {
  offer_local("0.0.42", next_build_);
  const Outcome o = run_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Aktualisiert auf 0.0.42 ({}). Starte Dienst neu …",
                                             program_.string())));
  EXPECT_THAT(o.err, ElementsAre(kSilentFor("0.0.42"),
                                 "Neue Version meldet sich nicht – Rollback auf die vorige "
                                 "Version …",
                                 "Zurückgerollt auf die vorige Version."));
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_TRUE(read_file(root_ / "bin" / ".korvendal.bak") == old_build_);
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart korvendal-daemon.service --no-block",
                                             "restart korvendal-daemon.service --no-block"));
  // The service was started again from the restored file.
  EXPECT_EQ(wait_for_version(), "{\"Version\":\"0.0.40\"}");
}

TEST_F(UpdateE2E, EqualRemoteVersionIsSkippedWithoutFetchingTheProgram) {
  fakes::FakeUpdateServer server;
  trusted_ca_ = server.ca_file();
  server.set_file("/manifest.json", manifest("0.0.40", update::sha256_hex(next_build_)));
  server.set_file("/korvendal", next_build_);
  set_config("stable", server.base_url());
  const Outcome o = run_update();
  EXPECT_THAT(
      o.out,
      ElementsAre(fmt::format("Entfernte Quelle: nichts Neueres ({}).", server.base_url()),
                  fmt::format("Kein neueres Update im lokalen Ordner ({}).", local_.string())));
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_THAT(server.requests(), ElementsAre("/manifest.json"));
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_FALSE(fs::exists(root_ / "run" / "systemctl.log"));
}

TEST_F(UpdateE2E, WrongChecksumIsRefusedForEachSource) {
  const std::string wrong = update::sha256_hex("another build");
  const std::string actual = update::sha256_hex(next_build_);

  fakes::FakeUpdateServer server;
  trusted_ca_ = server.ca_file();
  server.set_file("/manifest.json", manifest("0.0.41", wrong));
  server.set_file("/korvendal", next_build_);
  set_config("stable", server.base_url());
  Outcome o = run_update();
  EXPECT_THAT(o.err, ElementsAre(fmt::format("Entfernte Update-Quelle fehlgeschlagen: Prüfsumme "
                                             "stimmt nicht (erwartet {}, war {})",
                                             wrong, actual)));
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Kein neueres Update im lokalen Ordner ({}).",
                                             local_.string())));

  set_config("stable", "");
  write_file(local_ / "manifest.json", manifest("0.0.41", wrong));
  write_file(local_ / "korvendal", next_build_);
  o = run_update();
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_THAT(o.err, ElementsAre(fmt::format("Update-Prüfung fehlgeschlagen: Prüfsumme stimmt "
                                             "nicht (erwartet {}, berechnet {})",
                                             wrong, actual)));
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_FALSE(fs::exists(root_ / "run" / "systemctl.log"));
}

TEST_F(UpdateE2E, WorldWritableLocalFolderIsRefused) {
  offer_local("0.0.41", next_build_);
  ::chmod(local_.c_str(), 0777);
  const Outcome o = run_update();
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_THAT(o.err, ElementsAre(fmt::format("Update-Prüfung fehlgeschlagen: Update-Ordner {} ist "
                                             "für Gruppe oder andere beschreibbar",
                                             local_.string())));
  EXPECT_TRUE(read_file(program_) == old_build_);
}

// Any user may create the default local folder below /tmp before root does: the remote
// source still works through root's own folder, and the run says why the local one is skipped.
TEST_F(UpdateE2E, SquattedLocalFolderLeavesTheRemoteSourceWorking) {
  fakes::FakeUpdateServer server;
  trusted_ca_ = server.ca_file();
  server.set_file("/manifest.json", manifest("0.0.41", update::sha256_hex(next_build_)));
  server.set_file("/korvendal", next_build_);
  ASSERT_EQ(::chown(local_.c_str(), 65534, 65534), 0);
  set_config("stable", server.base_url());
  start_service("0.0.40");
  const Outcome o = run_update();
  EXPECT_THAT(o.err, ElementsAre(fmt::format("Lokaler Update-Ordner übersprungen (Update-Ordner "
                                             "{} gehört nicht root (Eigentümer 65534)); die "
                                             "entfernte Quelle wird weiter genutzt.",
                                             local_.string())));
  EXPECT_THAT(
      o.out,
      ElementsAre(
          // The download's size, time and rate.
          ::testing::StartsWith("Update-Datei geladen: "),
          fmt::format("Neue Version aus entfernter Quelle geladen ({}).", server.base_url()),
          fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …", program_.string()),
          "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
  EXPECT_TRUE(read_file(program_) == next_build_);
  EXPECT_FALSE(fs::exists(local_ / "korvendal"));
}

TEST_F(UpdateE2E, BusyServicePostpones) {
  offer_local("0.0.41", next_build_);
  start_service("0.0.40", "--busy");
  const Outcome o = run_update();
  EXPECT_THAT(o.out, ElementsAre("Update verschoben: Kopiervorgang läuft."));
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_FALSE(fs::exists(root_ / "run" / "systemctl.log"));
}

// A service that accepts and never answers (a build that hangs) does not hold the run.
TEST_F(UpdateE2E, ServiceThatNeverAnswersDoesNotHoldTheRun) {
  start_service("0.0.40", "--silent");
  const Outcome o = run_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Kein neueres Update im lokalen Ordner ({}).",
                                             local_.string())));
  EXPECT_THAT(o.err, IsEmpty());
}

TEST_F(UpdateE2E, NothingToDo) {
  fs::remove_all(local_);
  const Outcome o = run_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Kein neueres Update im lokalen Ordner ({}).",
                                             local_.string())));
  EXPECT_THAT(o.err, IsEmpty());
}
// "Updates automatisch installieren" off: the timer's run leaves a newer build where it lies;
// the administrator's own run installs it.
TEST_F(UpdateE2E, AutoInstallOffKeepsTheTimersRunFromInstalling) {
  auto_install_ = false;
  set_config("stable", "");
  offer_local("0.0.41", next_build_);
  start_service("0.0.40");
  Outcome o = run_timer_update();
  EXPECT_THAT(o.out,
              ElementsAre("Automatische Installation ist ausgeschaltet – 0.0.41 liegt bereit."));
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_FALSE(fs::exists(root_ / "bin" / ".korvendal.bak"));
  EXPECT_FALSE(fs::exists(root_ / "run" / "systemctl.log"));

  o = run_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …",
                                             program_.string()),
                                 "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
  EXPECT_TRUE(read_file(program_) == next_build_);
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart korvendal-daemon.service --no-block"));
}

// Two runs at once (the timer and the site's button): the second ends at once, and the
// first one's install, restarts and rollback are the only ones.
TEST_F(UpdateE2E, SecondRunWhileOneRunsEndsAtOnce) {
  offer_local("0.0.42", next_build_);  // never confirmed: the first run waits 10 s
  start_service("0.0.40");
  Outcome first;
  std::thread running([&] { first = run_timer_update(); });
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "run" / "systemctl.log"); }));
  const Outcome second = run_update();
  running.join();
  EXPECT_THAT(second.out, ElementsAre("Eine Aktualisierung läuft bereits."));
  EXPECT_THAT(second.err, IsEmpty());
  EXPECT_THAT(first.err, ElementsAre(kSilentFor("0.0.42"),
                                     "Neue Version meldet sich nicht – Rollback auf die vorige "
                                     "Version …",
                                     "Zurückgerollt auf die vorige Version."));
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart korvendal-daemon.service --no-block",
                                             "restart korvendal-daemon.service --no-block"));
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_FALSE(fs::exists(root_ / "bin" / ".korvendal.new"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / ".korvendal.rollback"));
  // The lock beside the program is root's alone.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "bin" / ".korvendal.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

// A published build that does not start is tried once by the timer, not every night; a
// newer version, or the administrator's own run, tries again.
TEST_F(UpdateE2E, RolledBackBuildIsNotRetriedByTheTimer) {
  offer_local("0.0.42", next_build_);  // the build answers 0.0.41
  const std::vector<std::string> restart_twice = {"restart korvendal-daemon.service --no-block",
                                                  "restart korvendal-daemon.service --no-block"};
  Outcome o = run_timer_update();
  EXPECT_THAT(o.err, ElementsAre(kSilentFor("0.0.42"),
                                 "Neue Version meldet sich nicht – Rollback auf die vorige "
                                 "Version …",
                                 "Zurückgerollt auf die vorige Version."));
  EXPECT_EQ(systemctl_calls(), restart_twice);

  o = run_timer_update();
  EXPECT_THAT(o.out, ElementsAre("Version 0.0.42 wurde zurückgerollt, weil sie sich nicht "
                                 "gemeldet hat, und wird nicht erneut automatisch installiert."));
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_EQ(systemctl_calls(), restart_twice);
  EXPECT_TRUE(read_file(program_) == old_build_);
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "bin" / ".korvendal.failed").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);

  o = run_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Aktualisiert auf 0.0.42 ({}). Starte Dienst neu …",
                                             program_.string())));
  EXPECT_EQ(systemctl_calls().size(), 4u);

  offer_local("0.0.43", next_build_);
  o = run_timer_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Aktualisiert auf 0.0.43 ({}). Starte Dienst neu …",
                                             program_.string())));
  EXPECT_EQ(systemctl_calls().size(), 6u);
  EXPECT_TRUE(read_file(program_) == old_build_);
}

// A run held up after its start, before it takes the lock, while another one installs and
// confirms: it installs nothing and does not restart the service a second time.
TEST_F(UpdateE2E, RunHeldBeforeTheLockDoesNotInstallAgain) {
  offer_local("0.0.41", next_build_);
  start_service("0.0.40");
  hold_at_start_ = true;
  Outcome held;
  std::thread waiting([&] { held = run_update(); });
  std::string pid;
  // The held run is the program itself (the launcher has exec'd it), waiting for its
  // configuration.
  EXPECT_TRUE(eventually([&] {
    pid = read_file(root_ / "run" / "held.pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    std::error_code ec;
    return !pid.empty() && fs::read_symlink(fs::path("/proc") / pid / "exe", ec) == program_;
  }));
  ASSERT_FALSE(pid.empty());
  hold_at_start_ = false;
  const Outcome first = run_update();
  EXPECT_THAT(first.out, ::testing::Contains("Update bestätigt: Dienst läuft mit 0.0.41."));
  // Lets the held run go on: it reads its configuration from the FIFO.
  {
    std::ofstream fifo(fs::path("/proc") / pid / "root/etc/korvendal/config.json");
    fifo << read_file(root_ / "config.json");
  }
  waiting.join();
  EXPECT_THAT(held.out, ElementsAre("Das Programm wurde inzwischen durch eine andere "
                                    "Aktualisierung ersetzt – nichts zu tun."));
  EXPECT_THAT(held.err, IsEmpty());
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart korvendal-daemon.service --no-block"));
  EXPECT_TRUE(read_file(program_) == next_build_);
  EXPECT_TRUE(read_file(root_ / "bin" / ".korvendal.bak") == old_build_);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "bin"), fs::directory_iterator()), 4)
      << "only the program, its backup, the lock and the record of the build's probation";
}

// A build the timer's run fetched while automatic install was off is installed by a later run
// only while the source still names it with the same sum.
TEST_F(UpdateE2E, FetchedBuildIsInstalledOnlyWhileTheSourceNamesIt) {
  fakes::FakeUpdateServer server;
  trusted_ca_ = server.ca_file();
  auto_install_ = false;
  const std::string not_installed = "Früher geladene Version 0.0.41 wird nicht installiert: ";
  struct Case {
    std::string name;
    std::function<void()> then;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"withdrawn",
       [&] {
         server.set_file("/manifest.json", manifest("0.0.40", update::sha256_hex(old_build_)));
       },
       not_installed + "die entfernte Quelle bietet sie nicht mehr an."},
      {"another sum",
       [&] {
         server.set_file("/manifest.json", manifest("0.0.41", update::sha256_hex("another build")));
       },
       not_installed + "die entfernte Quelle nennt für sie eine andere Prüfsumme."},
      {"unreachable", [&] { set_config("stable", "https://127.0.0.1:1"); },
       not_installed + "die entfernte Quelle konnte nicht abgefragt werden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(program_, old_build_, 0755);
    fs::remove(root_ / "run" / "systemctl.log");
    fs::remove_all(root_ / "varlib" / "korvendal");
    server.set_file("/manifest.json", manifest("0.0.41", update::sha256_hex(next_build_)));
    server.set_file("/korvendal", next_build_);
    set_config("stable", server.base_url());
    Outcome o = run_timer_update();
    EXPECT_THAT(o.out, ::testing::Contains("Automatische Installation ist ausgeschaltet – 0.0.41 "
                                           "liegt bereit."));
    c.then();
    o = run_update();
    EXPECT_THAT(o.out, ::testing::Contains(c.said));
    EXPECT_TRUE(read_file(program_) == old_build_);
    EXPECT_FALSE(fs::exists(root_ / "run" / "systemctl.log"));
  }
}

// A run killed before it replaced the program leaves its record behind: the next run finds
// that the program is not the recorded build, drops the record and installs. Also a record
// without the backup's sum, as older builds wrote it.
TEST_F(UpdateE2E, RecordOfAnInstallThatNeverHappenedDoesNotBlockTheNextRun) {
  const std::string build = update::sha256_hex(next_build_);
  for (const std::string& record :
       {fmt::format("0.0.41\n{}\n{}\n", build, update::sha256_hex(old_build_)),
        fmt::format("0.0.41\n{}\n", build)}) {
    SCOPED_TRACE(record);
    stop_service();
    write_file(program_, old_build_, 0755);
    write_file(root_ / "bin" / ".korvendal.pending", record, 0600);
    offer_local("0.0.41", next_build_);
    start_service("0.0.40");
    const Outcome o = run_update();
    EXPECT_THAT(o.err, IsEmpty());
    EXPECT_THAT(o.out, ElementsAre("Vermerk der Installation von 0.0.41 entfernt: das Programm ist "
                                   "nicht diese Version.",
                                   fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …",
                                               program_.string()),
                                   "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
    EXPECT_TRUE(read_file(program_) == next_build_);
    // In its place, this run's record of the build on probation.
    EXPECT_EQ(
        read_file(root_ / "bin" / ".korvendal.pending"),
        fmt::format("0.0.41\n{}\n{}\ntries 1\nserved 0\n", build, update::sha256_hex(old_build_)));
  }
}

TEST_F(UpdateE2E, DaemonModeReportsAStartFailure) {
  const std::string socket = "/nonexistent-kv-dir/korvendal.sock";
  const Outcome o = run_program({"--daemon", "ignored"}, 1, socket);
  EXPECT_THAT(o.out, IsEmpty());
  ASSERT_GE(o.err.size(), 2u);
  EXPECT_EQ(o.err.front(), "korvendal 0.0.40: Hintergrunddienst lauscht auf " + socket);
  EXPECT_THAT(o.err.back(), ::testing::StartsWith("Daemon-Fehler: "));
}

// The same runs with the real service: `restart` starts the installed program with --daemon.
class UpdateWithDaemon : public UpdateE2E {
 protected:
  void SetUp() override {
    service_mode_ = "daemon";
    window_hour_ = 17;
    UpdateE2E::SetUp();
  }
  // A file as the running service sees it (its /etc is the private overlay).
  std::string service_file(const fs::path& path) {
    auto pid = service_pid();
    if (!pid) return {};
    return read_file(fs::path("/proc") / std::to_string(*pid) / "root" / path.relative_path());
  }
};

TEST_F(UpdateWithDaemon, NewerBuildIsConfirmedByTheRestartedService) {
  offer_local("0.0.41", next_build_);
  const Outcome o = run_update();
  EXPECT_THAT(o.out, ElementsAre(fmt::format("Aktualisiert auf 0.0.41 ({}). Starte Dienst neu …",
                                             program_.string()),
                                 "Update bestätigt: Dienst läuft mit 0.0.41.", kKeptUntilProven));
  EXPECT_THAT(o.err, IsEmpty());
  EXPECT_TRUE(read_file(program_) == next_build_);
  EXPECT_EQ(ask(socket_, "\"Version\""), "{\"Version\":\"0.0.41\"}");
  // The service's start-up wrote the timer drop-in for the configured hour and reloaded.
  EXPECT_THAT(service_file("/etc/systemd/system/korvendal-update.timer.d/window.conf"),
              HasSubstr("\nOnCalendar=*-*-* 17:00:00\n"));
  EXPECT_THAT(systemctl_calls(),
              UnorderedElementsAre("restart korvendal-daemon.service --no-block", "daemon-reload"));
}

TEST_F(UpdateWithDaemon, ServiceWithTheWrongVersionIsRolledBack) {
  offer_local("0.0.42", next_build_);
  const Outcome o = run_update();
  EXPECT_THAT(o.err, ElementsAre(kSilentFor("0.0.42"),
                                 "Neue Version meldet sich nicht – Rollback auf die vorige "
                                 "Version …",
                                 "Zurückgerollt auf die vorige Version."));
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_EQ(wait_for_version(), "{\"Version\":\"0.0.40\"}");
  // The second start finds the drop-in unchanged and does not reload again.
  EXPECT_THAT(systemctl_calls(),
              ElementsAre("restart korvendal-daemon.service --no-block", "daemon-reload",
                          "restart korvendal-daemon.service --no-block"));
}

// The service's units as `cmake --install` writes them, with the installed program: a build that
// exits at once is installed, and the run is killed while it waits for the confirmation. The
// unit's next start puts the previous program back without a person.
class UpdateWithInstalledUnits : public UpdateWithDaemon {
 protected:
  void SetUp() override {
    UpdateWithDaemon::SetUp();
    if (IsSkipped()) return;
    service_mode_ = "unit";
    auto r = util::run_process(KV_CMAKE_COMMAND,
                               {"--install", KV_BINARY_DIR, "--prefix", root_.string(), "--strip"});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->success()) << r->out << r->err;
    old_build_ = read_file(program_);  // as installed: stripped
  }
};

TEST_F(UpdateWithInstalledUnits, KilledRunOfABuildThatNeverStartsIsUndoneByTheUnit) {
  const std::string broken = "#!/bin/sh\nexit 1\n";
  offer_local("0.0.41", broken);
  start_service("0.0.40");
  std::thread running([&] { run_program({"--update"}, -1); });
  // The run has restarted the service, the unit has started the new build (which ended), and
  // the run still waits for it to answer: then it is killed.
  eventually([&] {
    return !read_file(root_ / "run" / "update.pid").empty() &&
           !read_file(root_ / "run" / "starts.log").empty();
  });
  const std::string run_pid = read_file(root_ / "run" / "update.pid");
  if (run_pid.empty() || read_file(root_ / "run" / "starts.log").empty()) {
    running.join();  // the run ends by itself
    FAIL() << "the run did not restart the service, or the unit did not start the new build";
  }
  EXPECT_TRUE(read_file(program_) == broken);
  EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(run_pid)), SIGKILL), 0);
  running.join();

  EXPECT_EQ(wait_for_version(), "{\"Version\":\"0.0.40\"}");
  EXPECT_TRUE(read_file(program_) == old_build_);
  EXPECT_FALSE(fs::exists(root_ / "bin" / ".korvendal.pending"));
  EXPECT_EQ(read_file(root_ / "bin" / ".korvendal.failed"),
            "0.0.41\n" + update::sha256_hex(broken) + "\nwhy probation 3\n");
  const std::string recovered = read_file(root_ / "run" / "recover.log");
  EXPECT_THAT(recovered, HasSubstr("Version 0.0.41 startet nach einem Fehler (systemd: "
                                   "exit-code/exited/1) zum 2. Versuch ihrer Bewährung"));
  EXPECT_THAT(recovered,
              HasSubstr("Version 0.0.41 hat sich in 3 Starts nicht bewährt – die vorige Version "
                        "ist wiederhergestellt."));
  // The timer's next run does not install that build again, and says why.
  stop_service();
  const Outcome o = run_timer_update();
  EXPECT_THAT(o.out, ElementsAre("Version 0.0.41 wurde zurückgerollt, weil sie sich in 3 Starts "
                                 "nicht bewährt hat, und wird nicht erneut automatisch "
                                 "installiert."));
}

}  // namespace
}  // namespace korvendal

// The real `korvendal --daemon` process, in a private mount namespace with its own
// /etc/korvendal, /var/cache/korvendal and /run/media.
#include <fmt/core.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "daemon/server.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"
#include "process.hpp"
#include "support/wait.hpp"
#include "update/install.hpp"
#include "update/package.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::NotifySocket;
using testing::RawConn;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::namespaces_available()) GTEST_SKIP() << "no private mount namespaces here";
    // systemctl and df of the machine are fakes that note their arguments.
    script(tmp.path() / "bin" / "systemctl",
           "echo \"$*\" >> '" + (tmp.path() / "systemctl.log").string() + "'\n");
    script(tmp.path() / "bin" / "firewall-cmd", "exit 252\n");  // not running
    script(tmp.path() / "bin" / "df",
           "echo 'Filesystem 1-blocks Used Available Capacity Mounted'\n"
           "echo 'tmpfs 1000000 0 1000000 0% /'\n");
    socket = (tmp.path() / "k.sock").string();
  }
  ipc::Response ask(const ipc::Request& r) {
    auto reply = ipc::send_request(socket, r, 20s);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : ipc::Response(ipc::resp::Error{""});
  }
  TempDir tmp;
  std::string socket;
};

TEST_F(ProcessTest, StartsAnswersAndEndsWithItsOwnStatusOnShutdown) {
  DaemonProcess p(tmp.path(), socket);
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  const auto lines = p.stderr_lines();
  ASSERT_GE(lines.size(), 2u) << p.stderr_text();
  EXPECT_EQ(lines[0], "korvendal 0.0.40: Hintergrunddienst lauscht auf " + socket);
  EXPECT_EQ(lines[1], "korvendal: WebUI/Status auf https://0.0.0.0:8443/ (selbstsigniert)");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("korvendal: WebUI"); }),
            1);

  // Socket for root and the group "korvendal" (root alone where the system lacks it),
  // certificate beside config.json, no config.json written.
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  const group* g = ::getgrnam("korvendal");
  EXPECT_EQ(st.st_mode & 0777, g ? 0660u : 0600u);
  if (g) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
  ASSERT_EQ(::stat((tmp.path() / "etc" / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(tmp.path() / "etc" / "config.json"));
  const std::string pem = slurp(tmp.path() / "etc" / "cert.pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  X509_free(cert);

  // The update timer's drop-in went into the namespace's own systemd folder, then systemd
  // was reloaded.
  EXPECT_TRUE(fs::exists(tmp.path() / "systemd" / "korvendal-update.timer.d" / "window.conf"));
  EXPECT_EQ(slurp(tmp.path() / "systemctl.log"), "daemon-reload\n");

  EXPECT_EQ(ask(ipc::req::Version{}), ipc::Response(ipc::resp::Version{"0.0.40"}));
  EXPECT_EQ(ask(ipc::req::GetConfig{}), ipc::Response(ipc::resp::Config{config::Config{}}));
  config::Config c;
  c.nextcloud.server_url = "https://cloud.example.org";
  c.nextcloud.app_password = "geheim";
  c.update.window_hour = 5;
  EXPECT_EQ(ask(ipc::req::SetConfig{c}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(ask(ipc::req::GetConfig{}), ipc::Response(ipc::resp::Config{c}));
  EXPECT_EQ(config::load_config(tmp.path() / "etc" / "config.json"), c);
  // The new hour reached the timer at once.
  EXPECT_NE(
      slurp(tmp.path() / "systemd" / "korvendal-update.timer.d" / "window.conf").find("05:00"),
      std::string::npos);

  EXPECT_EQ(ask(ipc::req::ApplyUpdate{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(slurp(tmp.path() / "systemctl.log"),
            "daemon-reload\ndaemon-reload\nstart --no-block korvendal-update.service\n");

  // Raw bytes: CRLF and a bad line, answered in order on one connection.
  RawConn raw(socket);
  raw.send("\"Ping\"\r\n\"Pingg\"\n\"Status\"\n");
  EXPECT_EQ(raw.read_line(), "\"Pong\"");
  const auto bad = raw.read_line();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("{\"Error\":\"ungültige Anfrage: unknown variant `Pingg`")) << *bad;
  EXPECT_EQ(
      raw.read_line(),
      R"({"Status":{"active":false,"done":0,"total":0,"current":"","last_error":null,"outcome":null}})");

  RawConn last(socket);
  last.send("\"Shutdown\"\n");
  EXPECT_EQ(last.read_line(), "\"Ok\"");
  EXPECT_EQ(p.wait_exit(), kShutdownExitStatus);
}

// A config.json that holds port 0 (written before the site and SetConfig refused it) starts
// the site on the default port, not on a random one, and says so.

// systemd learns that the service serves only once its socket answers, and, with a watchdog,
// that it still does, again and again.
TEST_F(ProcessTest, TellsSystemdWhenItServesAndThatItStillDoes) {
  NotifySocket notify(tmp.path() / "notify.sock");
  DaemonProcess p(tmp.path(), socket, {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=400000"});
  const auto first = notify.next();
  ASSERT_EQ(first, std::optional<std::string>("READY=1")) << p.stderr_text();
  // Sent once the socket listens: the first connection after it is answered.
  EXPECT_TRUE(std::holds_alternative<ipc::resp::Pong>(ask(ipc::req::Ping{})));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(notify.next(), std::optional<std::string>("WATCHDOG=1")) << i;
  }
  ask(ipc::req::Shutdown{});
  EXPECT_EQ(p.wait_exit(), kShutdownExitStatus);
}

TEST_F(ProcessTest, StoredPortZeroStartsTheSiteOnTheDefaultPort) {
  script(tmp.path() / "bin" / "firewall-cmd",
         "echo \"$*\" >> '" + (tmp.path() / "firewall.log").string() + "'\n");
  fs::create_directories(tmp.path() / "etc");
  std::ofstream(tmp.path() / "etc" / "config.json") << R"({"config_version":1,"https_port":0})";
  DaemonProcess p(tmp.path(), socket);
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  const auto lines = p.stderr_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Konfiguration: „HTTPS-Port“ (https_port) ist 0 – der Dienst nutzt 8443 "
                      "(erlaubt sind 1 bis 65535)."),
            lines.end())
      << p.stderr_text();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "korvendal: WebUI/Status auf https://0.0.0.0:8443/ (selbstsigniert)"),
            lines.end())
      << p.stderr_text();
  // Running, and the port already open.
  korvendal::testing::eventually([&] { return slurp(tmp.path() / "firewall.log").size() >= 30; });
  EXPECT_EQ(slurp(tmp.path() / "firewall.log"), "--state\n--query-port=8443/tcp\n");
  // The stored value is left for the administrator to correct.
  EXPECT_EQ(config::load_config(tmp.path() / "etc" / "config.json")->https_port, 0);
  RawConn last(socket);
  last.send("\"Shutdown\"\n");
  EXPECT_EQ(last.read_line(), "\"Ok\"");
  EXPECT_EQ(p.wait_exit(), kShutdownExitStatus);
}

// A config.json that exists but cannot be read (a view this build does not know) leaves
// the service at the defaults and the site at its refusal: the log says once which file
// and what is wrong; the file stays for the administrator to mend.
TEST_F(ProcessTest, AnUnreadableConfigIsNamedOnceWithItsFault) {
  fs::create_directories(tmp.path() / "etc");
  const std::string stored =
      R"({"config_version":1,"event_types":[{"name":"A","nextcloud_path":"/A",)"
      R"("folder_filter":"","view_mode":"Kalender"}]})";
  std::ofstream(tmp.path() / "etc" / "config.json") << stored;
  DaemonProcess p(tmp.path(), socket);
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  const std::string expected =
      "Konfiguration /etc/korvendal/config.json nicht lesbar: Ungültiger Wert für „Ansicht“ "
      "(event_types[0].view_mode): „Kalender“ – erlaubt sind „month“, „year“ und „all“ (Zeile 1, "
      "Spalte 110) – der Dienst nutzt die Standardwerte, bis root die Datei korrigiert oder mit "
      "SetConfig ersetzt.";
  const auto lines = p.stderr_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << p.stderr_text();
  RawConn raw(socket);
  raw.send("\"Status\"\n");
  EXPECT_TRUE(raw.read_line());
  EXPECT_EQ(slurp(tmp.path() / "etc" / "config.json"), stored);
  RawConn last(socket);
  last.send("\"Shutdown\"\n");
  EXPECT_EQ(last.read_line(), "\"Ok\"");
  EXPECT_EQ(p.wait_exit(), kShutdownExitStatus);
}

TEST_F(ProcessTest, MigratesAConfigWithoutVersion) {
  fs::create_directories(tmp.path() / "etc");
  std::ofstream(tmp.path() / "etc" / "config.json") << R"({"https_port": 9443})";
  DaemonProcess p(tmp.path(), socket);
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  auto c = config::load_config(tmp.path() / "etc" / "config.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config_version, 1u);
  EXPECT_EQ(c->https_port, 9443);
  EXPECT_NE(slurp(tmp.path() / "etc" / "config.json").find("\"homeassistant\""), std::string::npos);
}

TEST_F(ProcessTest, ASocketThatCannotBeBoundEndsWithOne) {
  socket = (tmp.path() / "fehlt" / "k.sock").string();
  DaemonProcess p(tmp.path(), socket);
  EXPECT_EQ(p.wait_exit(), 1);
  const auto lines = p.stderr_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "korvendal 0.0.40: Hintergrunddienst lauscht auf " + socket);
  EXPECT_EQ(lines.back(), "Daemon-Fehler: Sperrdatei " + (tmp.path() / "fehlt").string() +
                              "/korvendal.lock: nicht vorhanden");
}

// Another local user tries all the time to hold the lock file (flock works on a descriptor
// opened for reading): the file is root's alone, so a service stopped and started again
// starts every time.
TEST_F(ProcessTest, AnotherUserNeverKeepsTheServiceFromStarting) {
  fs::permissions(tmp.path(), fs::perms(0755));  // others reach the folder, as /run
  const std::string lock = (tmp.path() / "korvendal.lock").string();
  auto service = std::make_unique<DaemonProcess>(tmp.path(), socket);
  ASSERT_TRUE(service->wait_ready()) << service->stderr_text();
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(testing::OtherUser::run("exec 2>/dev/null 3<'" + lock + "'"), 0);
  testing::OtherUser holder("while :; do flock -n '" + lock +
                            "' sleep 60 2>/dev/null; sleep 0.005; done");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(ask(ipc::req::Shutdown{}), ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(service->wait_exit(), kShutdownExitStatus);
    service = std::make_unique<DaemonProcess>(tmp.path(), socket);
    ASSERT_TRUE(service->wait_ready()) << service->stderr_text();
  }
}

// A lock file an older version left open to all (0644), held through a child after the
// process that locked it ended (flock(1) locks the shell's descriptor and exits; the shell,
// become sleep, keeps the lock; /proc/locks still names the locker): held by another user or
// by root, the service replaces it and starts, every time.
TEST_F(ProcessTest, ALockFileLeftOpenToAllIsReplacedWhoeverHoldsIt) {
  fs::permissions(tmp.path(), fs::perms(0755));  // others reach the folder, as /run
  const fs::path lock = tmp.path() / "korvendal.lock";
  const std::string hold = "exec 3<'" + lock.string() + "'; flock -n 3 && exec sleep 60";
  struct RootHolder {
    explicit RootHolder(const std::string& command) {
      pid = ::fork();
      if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ~RootHolder() {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
  };
  for (const bool by_root : {false, true}) {
    SCOPED_TRACE(by_root ? "held by root" : "held by another user");
    fs::remove(lock);
    std::ofstream(lock) << "4711\n";
    fs::permissions(lock, fs::perms(0644));
    std::optional<testing::OtherUser> other;
    std::optional<RootHolder> root;
    if (by_root) {
      root.emplace(hold);
    } else {
      other.emplace(hold);
    }
    KV_EVENTUALLY(testing::is_flocked(lock));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      DaemonProcess service(tmp.path(), socket);
      ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
      struct stat st {};
      ASSERT_EQ(::stat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(ask(ipc::req::Shutdown{}), ipc::Response(ipc::resp::Ok{}));
      EXPECT_EQ(service.wait_exit(), kShutdownExitStatus);
    }
  }
}

TEST_F(ProcessTest, OfSixServicesStartedAtOnceExactlyOneRuns) {
  // Each with its own folders, all on the same socket.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<DaemonProcess>> services;
  for (int i = 0; i < 6; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    fs::copy(tmp.path() / "bin", dirs.back()->path() / "bin", fs::copy_options::recursive);
  }
  for (auto& d : dirs) services.push_back(std::make_unique<DaemonProcess>(d->path(), socket));

  const std::string refusal =
      "Daemon-Fehler: Der Hintergrunddienst läuft bereits und lauscht auf " + socket + ".";
  std::vector<std::size_t> refused;
  std::vector<std::size_t> running;
  std::vector<std::optional<int>> codes(services.size());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t ended = 0;
  while (ended < services.size() - 1 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < services.size(); ++i) {
      if (!codes[i] && (codes[i] = services[i]->wait_exit(20ms))) ++ended;
    }
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (codes[i]) {
      EXPECT_EQ(*codes[i], 1) << services[i]->stderr_text();
      EXPECT_EQ(services[i]->stderr_lines().back(), refusal);
      refused.push_back(i);
    } else {
      running.push_back(i);
    }
  }
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(refused.size(), 5u);
  // The one that runs answers once it has started; the others stopped before they wrote
  // anything.
  ASSERT_TRUE(services[running.front()]->wait_ready()) << services[running.front()]->stderr_text();
  EXPECT_EQ(ask(ipc::req::Version{}), ipc::Response(ipc::resp::Version{"0.0.40"}));
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_EQ(fs::exists(dirs[i]->path() / "etc" / "cert.pem"), i == running.front()) << i;
  }
  EXPECT_EQ(ask(ipc::req::Shutdown{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(services[running.front()]->wait_exit(), kShutdownExitStatus);
  // The lock went with it: the next start gets it.
  DaemonProcess next(dirs.front()->path(), socket);
  EXPECT_TRUE(next.wait_ready()) << next.stderr_text();
}

// The build as an update installs it: the built program at a path of the test's own (a hard
// link where the folders share a file system), the record of its install beside it.
class InstalledBuild : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(tmp.path() / "prog");
    const fs::path built = std::string(KV_BINARY_DIR) + "/src/app/korvendal";
    std::error_code ec;
    fs::create_hard_link(built, program_, ec);
    if (ec) fs::copy_file(built, program_);
    auto sum = update::file_sha256_hex(program_);
    ASSERT_TRUE(sum.has_value()) << sum.error();
    own_ = *sum;
  }
  void record(const std::string& build, unsigned tries, unsigned served) {
    ASSERT_TRUE(update::record_pending_install(
                    program_, {"0.0.40", build, update::sha256_hex("old build"),
                               update::ProbationProgress{tries, std::chrono::seconds(served)}})
                    .has_value());
  }
  std::optional<update::PendingInstall> pending() { return update::pending_install(program_); }
  DaemonProcess start(NotifySocket& notify, unsigned period,
                      const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=1000000",
                                    "KORVENDAL_PROBATION_SECONDS=" + std::to_string(period)};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return DaemonProcess(tmp.path(), socket, env, program_);
  }
  // Reads what the service tells systemd until `done` holds (checked after each message), at
  // most `reports` of them; whether it came to hold.
  template <class Done>
  bool until(NotifySocket& notify, int reports, Done done) {
    for (int i = 0; i < reports; ++i) {
      if (!notify.next()) return false;
      if (done()) return true;
    }
    return false;
  }
  fs::path program_ = tmp.path() / "prog" / "korvendal";
  std::string own_;
};

// The build serves (READY, then each WATCHDOG=1) and counts that time into the record of its
// own install, across a kill: the next start goes on from what was written. Once the whole
// period is served it clears the record itself and says so.
TEST_F(InstalledBuild, ServesItsProbationAcrossAKillAndClearsItsRecord) {
  record(own_, 2, 0);
  {
    NotifySocket notify(tmp.path() / "notify.sock");
    DaemonProcess p = start(notify, 60);
    ASSERT_EQ(notify.next(), std::optional<std::string>("READY=1")) << p.stderr_text();
    ASSERT_TRUE(until(notify, 600, [&] {
      auto r = pending();
      return r && r->probation && r->probation->served >= 2s;
    })) << p.stderr_text();
  }  // killed (SIGKILL)
  auto kept = pending();
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->probation.has_value());
  EXPECT_EQ(kept->probation->tries, 2u);  // only the recovery step counts tries
  EXPECT_GE(kept->probation->served, 2s);
  const auto served_before = kept->probation->served;

  NotifySocket notify(tmp.path() / "notify2.sock");
  DaemonProcess p = start(notify, static_cast<unsigned>(served_before.count()) + 2);
  ASSERT_EQ(notify.next(), std::optional<std::string>("READY=1")) << p.stderr_text();
  // The record goes first, then the service says so.
  EXPECT_TRUE(until(notify, 600, [&] {
    return !fs::exists(tmp.path() / "prog/.korvendal.pending") &&
           p.stderr_text().find("Version 0.0.40 hat sich bewährt") != std::string::npos;
  })) << p.stderr_text();
  const std::string said = p.stderr_text();
  EXPECT_NE(said.find(fmt::format("Version 0.0.40 bewährt sich: 2. Versuch, bisher {} von",
                                  served_before.count())),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Version 0.0.40 hat sich bewährt"), std::string::npos) << said;
  ask(ipc::req::Shutdown{});
  EXPECT_EQ(p.wait_exit(), kShutdownExitStatus);
}

// From its first report on the record names this start of the service as serving, before any
// time is written (a tenth of the period): a power cut then continues the probation. A stop
// that was asked for (SIGTERM, as systemd stops the unit; a `Shutdown` request) writes the
// time served up to then, and the process ends as asked: by that signal, or with the status
// of a `Shutdown`.
TEST_F(InstalledBuild, AStopAskedForWritesTheTimeServed) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const update::ServiceRun serving{id, update::ServiceRun::State::Serving};
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "Shutdown");
    record(own_, 1, 0);
    NotifySocket notify(tmp.path() / (by_signal ? "notify-term.sock" : "notify-shutdown.sock"));
    DaemonProcess p = start(notify, 600, {"INVOCATION_ID=" + id});
    ASSERT_EQ(notify.next(), std::optional<std::string>("READY=1")) << p.stderr_text();
    ASSERT_TRUE(until(notify, 600, [&] {
      auto r = pending();
      return r && r->run == serving;
    })) << p.stderr_text();
    EXPECT_EQ(pending()->probation->served, 0s);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(notify.next().has_value());
    if (by_signal) {
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait_signal(), std::optional<int>(SIGTERM)) << p.stderr_text();
    } else {
      EXPECT_EQ(ask(ipc::req::Shutdown{}), ipc::Response(ipc::resp::Ok{}));
      EXPECT_EQ(p.wait_exit(), kShutdownExitStatus) << p.stderr_text();
    }
    auto kept = pending();
    ASSERT_TRUE(kept.has_value() && kept->probation.has_value());
    EXPECT_GT(kept->probation->served, 0s);
    EXPECT_EQ(kept->probation->tries, 1u);
    EXPECT_EQ(kept->run, std::optional(serving));
    EXPECT_NE(p.stderr_text().find("Version 0.0.40 hält an: "), std::string::npos)
        << p.stderr_text();
  }
}

// A record of another build (one installed while this one runs) is not this build's to keep.
TEST_F(InstalledBuild, LeavesTheRecordOfAnotherBuild) {
  record(update::sha256_hex("newer build"), 1, 0);
  const std::string before = slurp(tmp.path() / "prog" / ".korvendal.pending");
  NotifySocket notify(tmp.path() / "notify.sock");
  DaemonProcess p = start(notify, 1);
  ASSERT_EQ(notify.next(), std::optional<std::string>("READY=1")) << p.stderr_text();
  // Well past the period: 8 reports half a second apart.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(notify.next().has_value());
  EXPECT_EQ(slurp(tmp.path() / "prog" / ".korvendal.pending"), before);
  ask(ipc::req::Shutdown{});
  EXPECT_EQ(p.wait_exit(), kShutdownExitStatus);
}

}  // namespace
}  // namespace korvendal::daemon

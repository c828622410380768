// The service on its real socket, started in-process with the start-up code of `--daemon`.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "daemon/server.hpp"
#include "daemon/service_lock.hpp"
#include "fake_world.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"
#include "process.hpp"
#include "support/wait.hpp"
#include "update/timer.hpp"
#include "util/fd.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeWorld;
using testing::Harness;
using testing::RawConn;
using testing::TempDir;

std::vector<std::string> log_messages(const DaemonState& s) {
  std::vector<std::string> out;
  for (const auto& e : s.log.entries()) out.push_back(e.message);
  return out;
}

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ServerTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.services = world.services();
    o.start_watcher = false;
    o.start_scheduler = false;
    return o;
  }
  TempDir tmp;
  FakeWorld world;
  Harness h{tmp.path()};
};

TEST_F(ServerTest, StartUpWithoutConfigWritesOnlyTheCertificate) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  EXPECT_EQ(log_messages(*h.state),
            (std::vector<std::string>{"Dienst gestartet (Version 0.0.40)"}));
  EXPECT_FALSE(fs::exists(h.state->config_path));
  const fs::path etc = tmp.path() / "etc";
  EXPECT_EQ(file_mode(etc / "key.pem"), 0600u);
  // root and the socket group, or root alone on a system without the group.
  EXPECT_EQ(file_mode(h.socket_path), ::getgrnam("korvendal") ? 0660u : 0600u);
  EXPECT_EQ(fs::status(h.socket_path).type(), fs::file_type::socket);
  EXPECT_EQ(h.stop(), "Dienst angehalten");
}

TEST_F(ServerTest, ConfigWithoutVersionIsMigratedAndSaved) {
  const fs::path cfg = tmp.path() / "etc" / "config.json";
  fs::create_directories(cfg.parent_path());
  std::ofstream(cfg) << R"({"https_port": 9000, "nextcloud": {"server_url": "https://x"}})";
  ASSERT_EQ(h.start(options()), std::nullopt);
  auto loaded = config::load_config(cfg);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config_version, 1u);
  EXPECT_EQ(loaded->https_port, 9000);
  EXPECT_EQ(loaded->nextcloud.server_url, "https://x");
  EXPECT_EQ(loaded->cache.path, "/var/cache/korvendal");  // missing keys filled in
  EXPECT_EQ(log_messages(*h.state),
            (std::vector<std::string>{"Dienst gestartet (Version 0.0.40)",
                                      "Konfiguration auf aktuelle Version migriert"}));
}

TEST_F(ServerTest, FailedMigrationSaveIsLoggedAndTheServiceRuns) {
  const fs::path cfg = tmp.path() / "etc" / "config.json";
  fs::create_directories(cfg.parent_path());
  std::ofstream(cfg) << "{}";
  Options o = options();
  world.save_error = "Datenträger ist schreibgeschützt";
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  EXPECT_EQ(
      log_messages(*h.state),
      (std::vector<std::string>{"Dienst gestartet (Version 0.0.40)",
                                "Konfig-Migration speichern: Datenträger ist schreibgeschützt"}));
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
}

TEST_F(ServerTest, TheStartRemovesWhatASaveCutOffByAKillLeftBesideTheConfiguration) {
  const fs::path etc = tmp.path() / "etc";
  fs::create_directories(etc);
  std::ofstream(etc / "config.json") << R"({"config_version": 1, "https_port": 9000})";
  // Left by saves killed between their write and their rename.
  std::ofstream(etc / ".config.json.tmp-0a1b2c3d") << R"({"config_version": 1})";
  std::ofstream(etc / ".config.json.tmp-zzzzzzzz") << "";
  // Not a leftover of this writer, or not a file: kept.
  std::ofstream(etc / ".config.json.tmp-short") << "x";
  std::ofstream(etc / ".key.pem.tmp-0a1b2c3d") << "x";
  std::ofstream(tmp.path() / "elsewhere") << "x";
  fs::create_symlink(tmp.path() / "elsewhere", etc / ".config.json.tmp-11111111");
  fs::create_directory(etc / ".config.json.tmp-22222222");
  ASSERT_EQ(h.start(options()), std::nullopt);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(etc)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".config.json.tmp-11111111", ".config.json.tmp-22222222",
                                      ".config.json.tmp-short", ".key.pem.tmp-0a1b2c3d", "cert.pem",
                                      "config.json", "key.pem"}));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_EQ(
      log_messages(*h.state),
      (std::vector<std::string>{"Dienst gestartet (Version 0.0.40)",
                                "Konfiguration: 2 liegengebliebene temporäre Datei(en) entfernt"}));
}

TEST_F(ServerTest, StartUpHooksRunInOrder) {
  std::vector<std::string> order;
  Options o = options();
  o.hooks.write_update_window = [&](std::uint8_t hour, const DaemonLog& log) {
    order.push_back("window " + std::to_string(hour));
    log.info("Update-Fenster auf 03:00 gesetzt");
  };
  o.hooks.start_https = [&](boost::asio::io_context&, HttpsSite site) {
    order.push_back("https " + std::to_string(site.port));
    EXPECT_NE(site.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(site.key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(site.state, h.state);
    site.state->log.info("WebUI/HTTPS aktiv auf Port 8443");
    // The site's fill button starts a fill on the service's pool.
    site.start_cache_fill();
  };
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  EXPECT_EQ(order, (std::vector<std::string>{"window 3", "https 8443"}));
  ASSERT_TRUE(testing::eventually([&] { return log_messages(*h.state).size() == 4; }));
  EXPECT_EQ(log_messages(*h.state),
            (std::vector<std::string>{
                "Dienst gestartet (Version 0.0.40)", "Update-Fenster auf 03:00 gesetzt",
                "WebUI/HTTPS aktiv auf Port 8443", "Cache-Füllung gestartet"}));
}

// The timer follows a stored change of the hour at once, not at the next start: the real
// drop-in writer in a folder of the test, systemctl a recorder.
TEST_F(ServerTest, SetConfigOfANewHourRewritesTheTimersDropIn) {
  const fs::path dropin = tmp.path() / "korvendal-update.timer.d";
  std::vector<std::vector<std::string>> reloads;
  std::mutex reloads_mutex;
  Options o = options();
  o.hooks.write_update_window = [&](std::uint8_t hour, const DaemonLog& log) {
    update::UpdateWindowEnv env;
    env.dropin_dir = dropin;
    env.systemctl = [&](const std::vector<std::string>& args) {
      std::lock_guard lock(reloads_mutex);
      reloads.push_back(args);
    };
    update::write_update_window(
        hour, [&log](std::string_view line) { log.push_str(LogLevel::Info, line); }, env);
  };
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  auto read = [&] {
    std::ifstream in(dropin / "window.conf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto reload_count = [&] {
    std::lock_guard lock(reloads_mutex);
    return reloads.size();
  };
  EXPECT_EQ(read(), update::update_window_content(3));
  EXPECT_EQ(reload_count(), 1u);

  config::Config c;
  c.update.window_hour = 5;
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetConfig{c}),
            ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(read(), update::update_window_content(5));
  EXPECT_EQ(reload_count(), 2u);
  // Another change leaves the drop-in and systemd alone; a refused change changes nothing.
  c.https_port = 9443;
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetConfig{c}),
            ipc::Response(ipc::resp::Ok{}));
  c.update.window_hour = 7;
  c.https_port = 0;
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetConfig{c}),
            ipc::Response(ipc::resp::Error{
                "Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis 65535."}));
  EXPECT_EQ(read(), update::update_window_content(5));
  EXPECT_EQ(reload_count(), 2u);
  // An hour past 23 is stored as the forms store it, and the timer follows that.
  c.https_port = 9443;
  c.update.window_hour = 24;
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetConfig{c}),
            ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(read(), update::update_window_content(23));
  EXPECT_EQ(reload_count(), 3u);
  EXPECT_EQ(config::load_config(h.state->config_path)->update.window_hour, 23);
}

TEST_F(ServerTest, AnUnreadableCertificateKeepsTheSiteOffButNotTheSocket) {
  Options o = options();
  bool site = false;
  o.hooks.start_https = [&](boost::asio::io_context&, HttpsSite) { site = true; };
  // key.pem is a folder: the pair cannot be read.
  fs::create_directories(tmp.path() / "etc" / "key.pem");
  std::ofstream(tmp.path() / "etc" / "cert.pem") << "x";
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  EXPECT_EQ(log_messages(*h.state),
            (std::vector<std::string>{"Dienst gestartet (Version 0.0.40)",
                                      "HTTPS-Zertifikat nicht bereitstellbar: ist ein Ordner"}));
  EXPECT_FALSE(site);
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
}

TEST_F(ServerTest, StaleSocketFileIsReplaced) {
  std::ofstream(h.socket_path) << "stale";
  ASSERT_EQ(h.start(options()), std::nullopt);
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Version{}),
            ipc::Response(ipc::resp::Version{"0.0.40"}));
}

TEST_F(ServerTest, SocketThatCannotBeBoundEndsTheService) {
  // The lock file beside the socket is the first thing the service makes.
  h.socket_path = (tmp.path() / "missing" / "k.sock").string();
  EXPECT_EQ(
      h.start(options()),
      "Sperrdatei " + (tmp.path() / "missing" / "korvendal.lock").string() + ": nicht vorhanden");
}

TEST_F(ServerTest, RawLinesAreAnsweredInOrder) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  RawConn c(h.socket_path);
  ASSERT_TRUE(c.connected());
  // Two requests at once, a CRLF line, blank lines and white space only.
  c.send("\"Ping\"\n{\"Version\":null}\r\n\n   \t\n\"Status\"  \r\n");
  EXPECT_EQ(c.read_line(), R"("Pong")");
  EXPECT_EQ(c.read_line(), R"({"Version":"0.0.40"})");
  EXPECT_EQ(
      c.read_line(),
      R"({"Status":{"active":false,"done":0,"total":0,"current":"","last_error":null,"outcome":null}})");
  // A line that does not read gets an Error and the connection stays.
  c.send("\"ping\"\n");
  const auto bad = c.read_line();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with(
      R"({"Error":"ungültige Anfrage: unknown variant `ping`, expected one of `Ping`, )"))
      << *bad;
  c.send("{\"CancelCopy\":[]}\n");
  EXPECT_EQ(
      c.read_line(),
      R"({"Error":"ungültige Anfrage: invalid length 0, expected struct variant Request::CancelCopy with 1 element at line 1 column 16"})");
  // The last line without "\n" before the end of the stream is answered too.
  c.send("\"Ping\"");
  c.shutdown_write();
  EXPECT_EQ(c.read_line(), R"("Pong")");
  EXPECT_TRUE(c.closed_by_peer());
}

// A line the service does not read (not UTF-8, or over 1 MiB) is answered with why, then
// the connection closes: the client's write of the rest of it ends, it reads the answer,
// and nothing it sent after that line is answered. The service goes on.
TEST_F(ServerTest, ALineThatIsNotReadIsAnsweredWithWhyThenClosed) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  const std::string too_long =
      R"({"Error":"ungültige Anfrage: Die Zeile ist länger als 1 MiB (1048576 Bytes) und wird )"
      R"(nicht gelesen."})";
  const std::string not_utf8 =
      R"({"Error":"ungültige Anfrage: Die Zeile ist kein gültiges UTF-8."})";
  config::Config wide_field;
  wide_field.homeassistant.button_label = std::string(std::size_t{1} << 20, 'x');
  config::Config many_holidays;
  many_holidays.holidays.assign(100000, config::Holiday{"Tag", "2026-10-03", true});
  auto set_config = [](const config::Config& c) {
    return R"({"SetConfig":)" + config::config_serialize_compact(c) + "}\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool end_stream;  // the client ends its side after the bytes
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"not UTF-8 after a request",
       "\"Ping\"\n\"P\xffing\"\n\"Ping\"\n",
       false,
       {R"("Pong")", not_utf8}},
      {"a lone broken sequence", "\xc3\x28\n", false, {not_utf8}},
      {"one byte over the limit",
       "\"Ping\"" + std::string((1u << 20) - 5, ' ') + "\n\"Ping\"\n",
       false,
       {too_long}},
      {"a field of 1 MiB", set_config(wide_field), false, {too_long}},
      {"100000 holidays", set_config(many_holidays), false, {too_long}},
      {"over the limit and the stream ends without a line end",
       "\"Ping\"" + std::string(std::size_t{2} << 20, ' '),
       true,
       {too_long}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(h.socket_path);
    std::thread writer([&] {
      conn.send(c.bytes);
      if (c.end_stream) conn.shutdown_write();
    });
    for (const std::string& reply : c.replies) EXPECT_EQ(conn.read_line(), reply);
    EXPECT_EQ(conn.read_line(), std::nullopt);
    EXPECT_TRUE(conn.closed_by_peer());
    writer.join();
  }
  // Exactly 1 MiB before the "\n" is still a line.
  RawConn exact(h.socket_path);
  exact.send("\"Ping\"" + std::string((1u << 20) - 6, ' ') + "\n");
  EXPECT_EQ(exact.read_line(), R"("Pong")");
  // The service's own client reads the answer too, and nothing is stored.
  const std::string stored = fs::exists(h.state->config_path) ? "" : "absent";
  auto reply = ipc::send_request(h.socket_path, ipc::req::SetConfig{many_holidays});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, ipc::Response(ipc::resp::Error{
                        "ungültige Anfrage: Die Zeile ist länger als 1 MiB (1048576 Bytes) und "
                        "wird nicht gelesen."}));
  EXPECT_EQ(fs::exists(h.state->config_path) ? "" : "absent", stored);
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
}

TEST_F(ServerTest, AnUnfinishedLineWithoutProgressIsClosed) {
  Options o = options();
  o.timing.stalled_line = 300ms;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  RawConn idle(h.socket_path);  // nothing sent: no time-out
  RawConn stalled(h.socket_path);
  stalled.send("\"Pi");
  EXPECT_TRUE(stalled.closed_by_peer(korvendal::testing::kPatience));
  // A line that goes on arriving in time is answered.
  RawConn slow(h.socket_path);
  for (char ch : std::string("\"Ping\"")) {
    slow.send(std::string(1, ch));
    std::this_thread::sleep_for(100ms);  // a slow sender is the case tested
  }
  slow.send("\n");
  EXPECT_EQ(slow.read_line(), R"("Pong")");
  idle.send("\"Ping\"\n");
  EXPECT_EQ(idle.read_line(), R"("Pong")");
}

TEST_F(ServerTest, BeyondTheCapTheLongestIdleConnectionMakesRoom) {
  Options o = options();
  o.max_connections = 3;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(h.socket_path));
    held.back()->send("\"Ping\"\n");  // answered, so surely accepted, then idle
    ASSERT_EQ(held.back()->read_line(), R"("Pong")");
  }
  // A fourth client is served; the oldest idle one was closed for it.
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
  EXPECT_TRUE(held.front()->closed_by_peer(korvendal::testing::kPatience));
  held.back()->send("\"Ping\"\n");
  EXPECT_EQ(held.back()->read_line(), R"("Pong")");
}

// Bytes the heap of this process (which runs the service) holds live, in MiB: what the
// service keeps, without what the sanitizers keep of freed blocks.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

long live_heap_mib() {
  return static_cast<long>(live_heap_bytes() >> 20);
}

// The most `live_heap_bytes` held while it runs, looked at every millisecond.
class HeapPeak {
 public:
  HeapPeak() : base_(live_heap_bytes()), peak_(base_) {
    watcher_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<std::size_t>(peak_, live_heap_bytes());
        std::this_thread::sleep_for(1ms);  // the sampling interval of the measure
      }
    });
  }
  ~HeapPeak() { stopped(); }
  // MiB above what was held at the start.
  long above_start_mib() {
    stopped();
    return static_cast<long>((peak_ - std::min(peak_, base_)) >> 20);
  }

 private:
  void stopped() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  const std::size_t base_;
  std::size_t peak_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Sends `n` bytes of an unfinished line (no "\n").
void send_partial(RawConn& c, std::size_t n) {
  c.send(std::string(n, 'x'));
}

const ipc::Request kStatus = ipc::req::Status{};

bool is_status(const std::expected<ipc::Response, std::string>& r) {
  return r && std::holds_alternative<ipc::resp::Status>(*r);
}

// A format that lasts until the test releases it.
struct SlowFormat : testing::FakeModules {
  SlowFormat(FakeWorld& world, std::shared_future<void> released)
      : FakeModules(world), released(std::move(released)) {}
  std::expected<std::string, std::string> format_usb(const std::string&,
                                                     const std::string&) const override {
    released.wait();
    return "fertig";
  }
  std::shared_future<void> released;
};

constexpr std::string_view kBudgetNotice =
    "Socket: Speichergrenze für wartende Anfragen und Antworten erreicht – die Verbindung, die "
    "am meisten belegte, wurde geschlossen (weitere Fälle werden nicht protokolliert)";

TEST_F(ServerTest, TricklingLinesCannotKeepOutAShortRequest) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  const long before = live_heap_mib();
  // 64 clients fill the shared budget with unfinished lines of about 1 MiB each and
  // go on trickling.
  std::vector<std::unique_ptr<RawConn>> trickling;
  for (int i = 0; i < 64; ++i) {
    trickling.push_back(std::make_unique<RawConn>(h.socket_path));
    send_partial(*trickling.back(), (1u << 20) - 4096);
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : trickling) c->send("x");
    // A newcomer's short request is answered all the same, each time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)))
        << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  const long during = live_heap_mib();
  // Only the first connection that had to give way is logged.
  const auto logged = log_messages(*h.state);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), kBudgetNotice), 1);
  // The lines take at most their budget of 48 MiB.
  EXPECT_LT(during - before, 64) << before << " MiB before, " << during << " MiB during";
}

TEST_F(ServerTest, WhenTheBudgetIsFullTheLargestUnfinishedLineGivesWay) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  // Each of these holds a buffer of 1 MiB; together they fill the 48 MiB budget exactly.
  RawConn largest(h.socket_path);
  send_partial(largest, 1'040'000);
  std::vector<std::unique_ptr<RawConn>> others;
  for (int i = 0; i < 47; ++i) {
    others.push_back(std::make_unique<RawConn>(h.socket_path));
    send_partial(*others.back(), 700'000);
  }
  // The service has read everything in flight (the largest line's bytes go with its close).
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (largest.unread_by_peer() != 0) return false;
        for (const auto& c : others)
          if (c->unread_by_peer() != 0) return false;
        return true;
      },
      60s));
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));
  EXPECT_TRUE(largest.closed_by_peer(korvendal::testing::kPatience));
  // The others keep their lines: none was closed, and a finished one is answered (as a line
  // that does not read). Only one is finished: reading a long line keeps room for what it may
  // parse into, for which others give way.
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_FALSE(others[i]->readable(0ms)) << i;
  others[23]->send("\n");
  const auto reply = others[23]->read_line(korvendal::testing::kPatience);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(R"({"Error":"ungültige Anfrage: )"));
}

// Writes `count` Status requests at once and never reads the replies.
void pipeline_status(RawConn& c, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "\"Status\"\n";
  c.send(lines);
}

TEST_F(ServerTest, ClientsThatNeverReadTheirRepliesCannotKeepOutOthers) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  const long before = live_heap_mib();
  // As many clients as the service holds at once, each with replies it never reads.
  std::vector<std::unique_ptr<RawConn>> deaf;
  for (int i = 0; i < 256; ++i) {
    deaf.push_back(std::make_unique<RawConn>(h.socket_path));
    pipeline_status(*deaf.back(), 4000);
  }
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)))
        << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  const long during = live_heap_mib();
  // Each holds no more than one reply; the rest waits in the kernel.
  EXPECT_LT(during - before, 16) << before << " MiB before, " << during << " MiB during";
}

// About 900 KiB of configuration: 14,000 holidays.
config::Config large_config() {
  config::Config c;
  for (int i = 0; i < 14000; ++i) {
    c.holidays.push_back({"Gedenktag Nummer " + std::to_string(i), "2026-05-01", true});
  }
  return c;
}

// A complete `Delete` line of about `bytes`, of names one character long.
std::string delete_line(std::size_t bytes) {
  std::string line = R"({"Delete":{"root":"/nirgends","names":["a")";
  while (line.size() + 8 < bytes) line += R"(,"a")";
  return line + "]}}\n";
}

TEST_F(ServerTest, UnsentRepliesCountAgainstTheBudgetAndTheLargestHolderGivesWay) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  ASSERT_TRUE(h.store_config(large_config(), tmp.path() / "cache"));
  auto stored = config::load_config(h.state->config_path);
  ASSERT_TRUE(stored);
  const std::size_t reply = ipc::serialize_response(ipc::resp::Config{*stored}).size() + 1;
  ASSERT_GT(reply, 512u << 10);
  ASSERT_LT(reply, 1u << 20);
  // Clients that ask for the configuration and never read: their replies wait in the service.
  constexpr std::size_t kDeaf = 8;
  std::vector<std::unique_ptr<RawConn>> deaf;
  for (std::size_t i = 0; i < kDeaf; ++i) {
    deaf.push_back(std::make_unique<RawConn>(h.socket_path));
    deaf.back()->send("\"GetConfig\"\n");
  }
  for (std::size_t i = 0; i < kDeaf; ++i)
    ASSERT_TRUE(deaf[i]->readable(korvendal::testing::kPatience)) << i;
  // Unfinished lines that hold a buffer of 512 KiB each fill the 48 MiB budget with the
  // replies all but half a MiB.
  const std::size_t lines = ((48u << 20) - (512u << 10) - kDeaf * (reply + 64)) >> 19;
  std::vector<std::unique_ptr<RawConn>> unfinished;
  for (std::size_t i = 0; i < lines; ++i) {
    unfinished.push_back(std::make_unique<RawConn>(h.socket_path));
    send_partial(*unfinished.back(), 300'000);
  }
  ASSERT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));
  // A line of 1 MiB is then the largest holder: it gives way, unanswered.
  RawConn big(h.socket_path);
  big.send(delete_line((1u << 20) - 64));
  EXPECT_TRUE(big.closed_by_peer(korvendal::testing::kPatience));
  EXPECT_FALSE(big.read_line(0ms));
  // A newcomer's short request is answered, and the replies arrive whole.
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));
  for (std::size_t i = 0; i < kDeaf; ++i) {
    const auto line = deaf[i]->read_line(korvendal::testing::kPatience);
    ASSERT_TRUE(line) << i;
    const auto parsed = ipc::parse_response(*line);
    ASSERT_TRUE(parsed && std::holds_alternative<ipc::resp::Config>(*parsed)) << i;
    EXPECT_EQ(std::get<ipc::resp::Config>(*parsed).config.holidays.size(), 14000u);
  }
  EXPECT_FALSE(unfinished.front()->closed_by_peer(10ms));
  const auto logged = log_messages(*h.state);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), kBudgetNotice), 1);
}

TEST_F(ServerTest, CompleteLinesWaitingForTheirTurnCountAndTheConfigurationIsReadOffTheSocket) {
  // Reading the configuration hangs until the test lets it go.
  struct SlowConfig : testing::FakeModules {
    using FakeModules::FakeModules;
    std::expected<config::Config, std::string> load_config(const std::string& path) const override {
      if (armed) {
        ++loading;
        held.wait();
      }
      return FakeModules::load_config(path);
    }
    mutable std::atomic<int> loading{0};
    std::atomic<bool> armed{false};
    std::shared_future<void> held;
  };
  std::promise<void> release;
  auto services = std::make_shared<SlowConfig>(world);
  services->held = release.get_future().share();
  Options o = options();
  o.services = services;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  services->armed = true;
  std::thread asker([&] {
    auto r = ipc::send_request(h.socket_path, ipc::req::GetConfig{}, 60s);
    EXPECT_TRUE(r && std::holds_alternative<ipc::resp::Config>(*r));
  });
  ASSERT_TRUE(testing::eventually([&] { return services->loading.load() == 1; }));
  // The socket's thread does not wait for the configuration.
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));

  // Complete lines of 1 MiB wait behind it for their turn: together they take no more than
  // the budget, and a short request still gets through.
  const long before = live_heap_mib();
  const std::string line = delete_line((1u << 20) - 64);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 96; ++i) {
    waiting.push_back(std::make_unique<RawConn>(h.socket_path));
    waiting.back()->send(line);
  }
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));
  const long during = live_heap_mib();
  EXPECT_LT(during - before, 64) << before << " MiB before, " << during << " MiB during";
  int closed = 0;
  for (auto& c : waiting) closed += c->closed_by_peer(10ms) ? 1 : 0;
  EXPECT_GT(closed, 0);
  const auto logged = log_messages(*h.state);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), kBudgetNotice), 1);
  release.set_value();
  asker.join();
}

TEST_F(ServerTest, ParsedRequestsWaitingForThePoolCountAgainstTheBudget) {
  std::promise<void> release;
  Options o = options();
  o.services = std::make_shared<SlowFormat>(world, release.get_future().share());
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  // Every thread of the pool (four in the harness) is busy with a format that waits.
  std::vector<std::thread> formats;
  for (const char* device : {"/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde"}) {
    formats.emplace_back([&, device] {
      (void)ipc::send_request(h.socket_path, ipc::req::FormatUsb{device, "X"}, 60s);
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return h.state->formatting->lock()->size() == 4; }));
  // Short lines that each parse into about half a MiB wait for their turn: together they
  // take no more than the budget, and a short request is still answered.
  const long before = live_heap_mib();
  const std::string line = delete_line(60'000);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 160; ++i) {
    waiting.push_back(std::make_unique<RawConn>(h.socket_path));
    waiting.back()->send(line);
  }
  // Nothing is answered while the pool is busy: what arrives is the end of those that gave
  // way.
  EXPECT_TRUE(testing::eventually([&] {
    return std::any_of(waiting.begin(), waiting.end(), [](auto& c) { return c->readable(0ms); });
  }));
  // Reading all those lines takes the sanitizer build a while: no time limit here.
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));
  const long during = live_heap_mib();
  EXPECT_LT(during - before, 64) << before << " MiB before, " << during << " MiB during";
  release.set_value();
  for (auto& t : formats) t.join();
}

// Members that send `Delete` lines of 1 MiB naming nothing but empty names, in a loop: every
// name is an error, and the reply is built on the pool. What the service holds, replies in the
// making included, stays within its budget.
TEST_F(ServerTest, RepliesBuiltOnThePoolStayWithinTheBudget) {
  world.sticks = {{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}};
  ASSERT_EQ(h.start(options()), std::nullopt);
  std::string line = R"({"Delete":{"root":"/run/media/korvendal/sdb1","names":["")";
  std::size_t names = 1;
  for (; line.size() + 8 < (1u << 20); ++names) line += R"(,"")";
  line += "]}}\n";
  const std::string last_entry = ",\"… und " + std::to_string(names - 20) + " weitere\"]}}";
  std::atomic<int> answered{0};
  std::atomic<int> bounded{0};
  {
    HeapPeak peak;
    std::vector<std::thread> members;
    for (int m = 0; m < 64; ++m) {
      members.emplace_back([&] {
        for (int round = 0; round < 3; ++round) {
          RawConn c(h.socket_path);
          c.send(line);
          // Answered, or closed to make room for others.
          const auto reply = c.read_line(korvendal::testing::kPatience);
          if (!reply) continue;
          ++answered;
          if (reply->size() < (64u << 10) && reply->ends_with(last_entry)) {
            ++bounded;
          } else {
            ADD_FAILURE() << reply->size() << " bytes: " << reply->substr(0, 100) << " … "
                          << reply->substr(reply->size() -
                                           std::min<std::size_t>(100, reply->size()));
          }
        }
      });
    }
    for (auto& t : members) t.join();
    const long above = peak.above_start_mib();
    EXPECT_LT(above, 64) << "peak " << above << " MiB above the start";
    std::printf("heap peak during the Delete flood: %ld MiB above the start\n", above);
  }
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(bounded.load(), answered.load());
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));
}

// A stick's listing is as long as the folder it lists and is charged once built: listings
// and plans are built one at a time, whoever asks.
TEST_F(ServerTest, StickListingsAreBuiltOneAtATime) {
  struct CountingListings : testing::FakeModules {
    using FakeModules::FakeModules;
    std::expected<std::vector<records::FreeItem>, std::string> list_stick(
        const StickFolder& root) const override {
      counted();
      return FakeModules::list_stick(root);
    }
    std::expected<std::vector<records::FreeItem>, std::string> free_plan(
        const StickFolder& root, std::uint64_t needed, ipc::FreeStrategy strategy) const override {
      counted();
      return FakeModules::free_plan(root, needed, strategy);
    }
    void counted() const {
      const int now = ++running;
      int most_seen = most.load();
      while (now > most_seen && !most.compare_exchange_weak(most_seen, now)) {
      }
      std::this_thread::sleep_for(50ms);  // work that takes a while, so that calls can overlap
      --running;
    }
    mutable std::atomic<int> running{0};
    mutable std::atomic<int> most{0};
  };
  world.sticks = {{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}};
  auto services = std::make_shared<CountingListings>(world);
  Options o = options();
  o.services = services;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  const std::string root = "/run/media/korvendal/sdb1";
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&, i] {
      const ipc::Request r = i % 2 == 0 ? ipc::Request(ipc::req::ListStick{root})
                                        : ipc::Request(ipc::req::FreePlan{root, 1, {}});
      auto reply = ipc::send_request(h.socket_path, r, 30s);
      EXPECT_TRUE(reply && !std::holds_alternative<ipc::resp::Error>(*reply));
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(services->most.load(), 1);
}

TEST_F(ServerTest, AClientWhoseRepliesMakeNoProgressIsClosed) {
  Options o = options();
  o.timing.stalled_reply = 300ms;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  constexpr int kRequests = 4000;  // more replies than the socket's buffer takes
  RawConn deaf(h.socket_path);
  pipeline_status(deaf, kRequests);
  RawConn slow(h.socket_path);
  pipeline_status(slow, kRequests);
  // The slow client reads a little at a time, but within the time-out: it gets every reply.
  int answered = 0;
  while (answered < kRequests) {
    auto line = slow.read_line(5s);
    if (!line) break;
    ++answered;
    if (answered % 500 == 0) std::this_thread::sleep_for(100ms);  // a slow reader: the case
  }
  EXPECT_EQ(answered, kRequests);
  // The other one read nothing for longer than the time-out: what was sent is there, then
  // the end.
  std::this_thread::sleep_for(1s);
  int got = 0;
  while (deaf.read_line(5s)) ++got;
  EXPECT_TRUE(deaf.closed_by_peer(1s));
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kRequests);
  EXPECT_EQ(log_messages(*h.state).back(),
            "Socket: Ein Client liest seine Antworten nicht – Verbindung geschlossen (weitere "
            "Fälle werden nicht protokolliert)");
}

TEST_F(ServerTest, PasswordHashesRunOneAtATimeOutsideTheConfigurationLock) {
  // A hash that takes its time and notes how many run at once.
  struct SlowHash : testing::FakeModules {
    using FakeModules::FakeModules;
    std::expected<std::string, std::string> hash_password(std::string_view pw) const override {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (pw == "warte") {
        held.wait();
      } else {
        std::this_thread::sleep_for(30ms);  // a hash takes a while: calls could overlap
      }
      --running;
      return FakeModules::hash_password(pw);
    }
    mutable std::atomic<int> running{0};
    mutable std::atomic<int> most{0};
    std::shared_future<void> held;
  };
  std::promise<void> release;
  auto services = std::make_shared<SlowHash>(world);
  services->held = release.get_future().share();
  Options o = options();
  o.services = services;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  ASSERT_TRUE(h.store_config(config::Config{}, tmp.path() / "cache"));

  // While one hash is under way, other changes of the configuration go through.
  std::thread held([&] {
    EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetPassword{true, "warte"}, 30s),
              ipc::Response(ipc::resp::Ok{}));
  });
  ASSERT_TRUE(testing::eventually([&] { return services->running.load() == 1; }));
  config::Config changed;
  changed.https_port = 9443;
  changed.cache.path = (tmp.path() / "cache").string();
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetConfig{changed}, 2s),
            ipc::Response(ipc::resp::Ok{}));
  release.set_value();
  held.join();
  auto stored = config::load_config(h.state->config_path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->https_port, 9443);
  EXPECT_EQ(stored->passwords.gui_hash, "$argon2id$fake$warte");

  // 200 at once: one hash at a time; the others wait their turn or are told to try again,
  // and the pool stays free for everyone else.
  std::atomic<int> ok{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&, i] {
      auto r = ipc::send_request(h.socket_path,
                                 ipc::req::SetPassword{i % 2 == 0, "pw" + std::to_string(i)}, 30s);
      if (r == ipc::Response(ipc::resp::Ok{})) ++ok;
      if (r == ipc::Response(ipc::resp::Error{
                   "Es wird gerade ein Passwort gesetzt – bitte gleich noch einmal versuchen."})) {
        ++busy;
      }
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return services->running.load() == 1; }));
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto usb = ipc::send_request(h.socket_path, ipc::req::ListUsb{}, 2s);
    EXPECT_TRUE(usb && std::holds_alternative<ipc::resp::Usb>(*usb)) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok + busy, 200);
  EXPECT_GE(ok.load(), 2);
  EXPECT_EQ(services->most.load(), 1);
}

TEST_F(ServerTest, ASecondServiceOnTheSameSocketStopsBeforeItChangesAnything) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  const std::string lock = service_lock_path(h.socket_path);
  EXPECT_EQ(lock, (tmp.path() / "korvendal.lock").string());
  std::ifstream pid_file(lock);
  std::string pid;
  std::getline(pid_file, pid);
  EXPECT_EQ(pid, std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(h.socket_path.c_str(), &st), 0);
  const ino_t inode = st.st_ino;

  // Another service with its own configuration folder, on the same socket path.
  TempDir other_dir;
  Harness second(other_dir.path());
  second.socket_path = h.socket_path;
  EXPECT_EQ(second.start(options()),
            "Der Hintergrunddienst läuft bereits und lauscht auf " + h.socket_path + ".");
  EXPECT_FALSE(fs::exists(other_dir.path() / "etc" / "cert.pem"));
  ASSERT_EQ(::stat(h.socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));

  // Once the first has ended, the lock is free for the next.
  EXPECT_EQ(h.stop(), "Dienst angehalten");
  Harness third(other_dir.path());
  third.socket_path = h.socket_path;
  ASSERT_EQ(third.start(options()), std::nullopt);
  EXPECT_TRUE(is_status(ipc::send_request(h.socket_path, kStatus, korvendal::testing::kPatience)));
}

TEST_F(ServerTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const fs::path victim = tmp.path() / "victim";
  fs::create_symlink(victim, tmp.path() / "korvendal.lock");
  EXPECT_EQ(h.start(options()),
            "Sperrdatei " + (tmp.path() / "korvendal.lock").string() + ": ist ein Verweis");
  EXPECT_FALSE(fs::exists(victim));
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Until `done` holds, at most 10 s.
using korvendal::testing::eventually;

// Starters that all find a lock file left open to all replace it one at a time: exactly one
// of them holds the lock at the path, never two.
TEST(ServiceLock, OfStartersAtALockFileLeftOpenToAllExactlyOneGetsIt) {
  TempDir tmp;
  const std::string lock = (tmp.path() / "korvendal.lock").string();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    fs::remove(lock);
    std::ofstream(lock) << "4711\n";
    fs::permissions(lock, fs::perms(0644));
    std::vector<std::expected<ServiceLock, std::string>> results;
    for (int i = 0; i < 6; ++i) results.emplace_back(std::unexpected(""));
    {
      std::vector<std::jthread> starters;
      for (auto& r : results) {
        starters.emplace_back([&r, &lock] { r = take_service_lock(lock, "k.sock"); });
      }
    }
    std::size_t held = 0;
    for (const auto& r : results) {
      if (r) {
        ++held;
        struct stat ours {};
        struct stat at_path {};
        ASSERT_EQ(::fstat(r->fd.get(), &ours), 0);
        ASSERT_EQ(::lstat(lock.c_str(), &at_path), 0);
        EXPECT_EQ(ours.st_ino, at_path.st_ino);
        EXPECT_EQ(at_path.st_mode & 07777, 0600u);
      } else {
        EXPECT_EQ(r.error(), "Der Hintergrunddienst läuft bereits und lauscht auf k.sock.");
      }
    }
    EXPECT_EQ(held, 1u);
  }
}

// flock works on a descriptor opened for reading, so a lock file that another user can open
// lets that user keep every later start out. The service's file is its own, mode 0600; one
// that others could open (left by an older version) gives way to a fresh one, whoever holds it.
TEST_F(ServerTest, NoOtherUserCanHoldTheLockFile) {
  const fs::path lock = tmp.path() / "korvendal.lock";
  fs::permissions(tmp.path(), fs::perms(0755));  // others reach the folder, as /run
  const std::string open_as_nobody = "exec 2>/dev/null 3<'" + lock.string() + "'";
  auto second_start = [&] {
    TempDir other_dir;
    Harness second(other_dir.path());
    second.socket_path = h.socket_path;
    return second.start(options());
  };
  const std::string running =
      "Der Hintergrunddienst läuft bereits und lauscht auf " + h.socket_path + ".";
  auto leave_open_file = [&] {
    fs::remove(lock);
    std::ofstream(lock) << "4711\n";
    fs::permissions(lock, fs::perms(0644));
    return stat_of(lock).st_ino;
  };

  {
    SCOPED_TRACE("made by the service");
    ASSERT_EQ(h.start(options()), std::nullopt);
    EXPECT_EQ(file_mode(lock), 0600u);
    EXPECT_NE(testing::OtherUser::run(open_as_nobody), 0);
    EXPECT_EQ(h.stop(), "Dienst angehalten");
  }
  {
    SCOPED_TRACE("left open to all and held by another user");
    const ino_t old = leave_open_file();
    ASSERT_EQ(testing::OtherUser::run(open_as_nobody), 0);
    testing::OtherUser holder("exec flock -n '" + lock.string() + "' sleep 60");
    ASSERT_TRUE(eventually([&] { return testing::is_flocked(lock); }));
    Harness again(tmp.path());
    ASSERT_EQ(again.start(options()), std::nullopt);
    const struct stat st = stat_of(lock);
    EXPECT_NE(st.st_ino, old);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(testing::OtherUser::run(open_as_nobody), 0);
    EXPECT_EQ(second_start(), running);
    EXPECT_EQ(again.stop(), "Dienst angehalten");
  }
  {
    SCOPED_TRACE("left open to all, opened by a starter before the swap");
    const ino_t old = leave_open_file();
    util::Fd early(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(early);
    Harness again(tmp.path());
    ASSERT_EQ(again.start(options()), std::nullopt);
    // The replaced file stays locked: the early starter cannot take it either.
    EXPECT_NE(::flock(early.get(), LOCK_EX | LOCK_NB), 0);
    const struct stat st = stat_of(lock);
    EXPECT_NE(st.st_ino, old);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(again.stop(), "Dienst angehalten");
  }
  {
    // Who holds such a file says nothing: the locker may have ended and left the lock to a
    // child, whose number /proc/locks does not show.
    SCOPED_TRACE("left open to all and held by a process of the service's user");
    const ino_t old = leave_open_file();
    util::Fd older_service(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(older_service.get(), LOCK_EX | LOCK_NB), 0);
    Harness again(tmp.path());
    ASSERT_EQ(again.start(options()), std::nullopt);
    const struct stat st = stat_of(lock);
    EXPECT_NE(st.st_ino, old);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(second_start(), running);
    EXPECT_EQ(again.stop(), "Dienst angehalten");
  }
  {
    SCOPED_TRACE("a FIFO in its place");
    fs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
    Harness again(tmp.path());
    EXPECT_EQ(again.start(options()), "Sperrdatei " + lock.string() + ": keine normale Datei");
    EXPECT_EQ(fs::status(lock).type(), fs::file_type::fifo);
  }
}

TEST_F(ServerTest, ShutdownRepliesOkFirst) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Shutdown{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(h.wait_ended(5s), "Dienst angehalten");
  EXPECT_EQ(h.shutdowns.load(), 1);
  EXPECT_EQ(log_messages(*h.state).back(), "Dienst wird beendet (Shutdown)");
}

TEST_F(ServerTest, ClientErrors) {
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}).error(), "nicht vorhanden");
  auto empty = ipc::send_request("", ipc::req::Ping{});
  EXPECT_FALSE(empty.has_value());
  ASSERT_EQ(h.start(options()), std::nullopt);
  auto ok = ipc::send_request(h.socket_path, ipc::req::Ping{}, 5s);
  EXPECT_EQ(ok, ipc::Response(ipc::resp::Pong{}));
}

TEST_F(ServerTest, ClientOfAPeerThatClosesOrSendsGarbage) {
  // A peer that reads the request and answers with nothing, garbage or a wrong variant.
  const std::string path = (tmp.path() / "peer.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::vector<std::string> answers = {"", "\"Pongo\"\n", "{\"Version\":\"1\"}\n", "\xff\n",
                                            "  \"Ok\"  \r\n"};
  std::thread peer([&] {
    for (const auto& a : answers) {
      int c = ::accept(listener, nullptr, nullptr);
      char buf[256];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, a.data(), a.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  EXPECT_EQ(ipc::send_request(path, ipc::req::Ping{}).error(),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(
      ipc::send_request(path, ipc::req::Ping{}).error().starts_with("unknown variant `Pongo`"));
  EXPECT_EQ(ipc::send_request(path, ipc::req::Ping{}), ipc::Response(ipc::resp::Version{"1"}));
  EXPECT_EQ(ipc::send_request(path, ipc::req::Ping{}).error(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(ipc::send_request(path, ipc::req::Ping{}), ipc::Response(ipc::resp::Ok{}));
  peer.join();
  ::close(listener);
}

TEST_F(ServerTest, ClientTimeOut) {
  const std::string path = (tmp.path() / "silent.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto r = ipc::send_request(path, ipc::req::Ping{}, 100ms);
  EXPECT_EQ(r.error(), "Zeitüberschreitung beim Warten auf den Dienst");
  ::close(listener);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto r = ipc::send_request(h.socket_path, ipc::req::Status{});
        if (r && std::holds_alternative<ipc::resp::Status>(*r)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64 * 20);
}

TEST_F(ServerTest, ALongRequestDoesNotHoldUpOthers) {
  Options o = options();
  std::promise<void> release;
  o.services = std::make_shared<SlowFormat>(world, release.get_future().share());
  o.io_threads = 1;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  std::thread slow([&] {
    EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::FormatUsb{"/dev/sdb", "X"}),
              ipc::Response(ipc::resp::Formatted{"fertig"}));
  });
  ASSERT_TRUE(testing::eventually([&] { return h.state->formatting->lock()->size() == 1; }));
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}, 5s),
            ipc::Response(ipc::resp::Pong{}));
  release.set_value();
  slow.join();
}

}  // namespace
}  // namespace korvendal::daemon

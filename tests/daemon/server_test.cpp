// The service on its real socket, started in-process with the start-up code of `--daemon`.
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "daemon/server.hpp"
#include "fake_world.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"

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
  world.save_error = "Read-only file system (os error 30)";
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  EXPECT_EQ(log_messages(*h.state),
            (std::vector<std::string>{
                "Dienst gestartet (Version 0.0.40)",
                "Konfig-Migration speichern: Read-only file system (os error 30)"}));
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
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

TEST_F(ServerTest, AnUnreadableCertificateKeepsTheSiteOffButNotTheSocket) {
  Options o = options();
  bool site = false;
  o.hooks.start_https = [&](boost::asio::io_context&, HttpsSite) { site = true; };
  // key.pem is a folder: the pair cannot be read.
  fs::create_directories(tmp.path() / "etc" / "key.pem");
  std::ofstream(tmp.path() / "etc" / "cert.pem") << "x";
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  EXPECT_EQ(log_messages(*h.state),
            (std::vector<std::string>{
                "Dienst gestartet (Version 0.0.40)",
                "HTTPS-Zertifikat nicht bereitstellbar: Is a directory (os error 21)"}));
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
  EXPECT_EQ(h.start(options()), "Sperrdatei " + (tmp.path() / "missing" / "korvendal.lock").string() +
                                    ": No such file or directory (os error 2)");
}

TEST_F(ServerTest, RawLinesAreAnsweredInOrder) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  RawConn c(h.socket_path);
  ASSERT_TRUE(c.connected());
  // Two requests at once, a CRLF line, blank lines and white space only.
  c.send("\"Ping\"\n{\"Version\":null}\r\n\n   \t\n\"Status\"  \r\n");
  EXPECT_EQ(c.read_line(), R"("Pong")");
  EXPECT_EQ(c.read_line(), R"({"Version":"0.0.40"})");
  EXPECT_EQ(c.read_line(),
            R"({"Status":{"active":false,"done":0,"total":0,"current":"","last_error":null}})");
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

TEST_F(ServerTest, InvalidUtf8ClosesWithoutReply) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  RawConn c(h.socket_path);
  c.send("\"Ping\"\n\"P\xffing\"\n\"Ping\"\n");
  EXPECT_EQ(c.read_line(), R"("Pong")");
  EXPECT_EQ(c.read_line(), std::nullopt);
  EXPECT_TRUE(c.closed_by_peer());
  // The client sees the reader's error for empty input.
  RawConn d(h.socket_path);
  d.send("\xc3\x28\n");
  EXPECT_TRUE(d.closed_by_peer());
}

TEST_F(ServerTest, LinesOverOneMebibyteCloseTheConnection) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  // Exactly 1 MiB before the "\n" is still a line.
  std::string longest = "\"Ping\"" + std::string((1u << 20) - 6, ' ') + "\n";
  RawConn c(h.socket_path);
  c.send(longest);
  EXPECT_EQ(c.read_line(), R"("Pong")");
  RawConn d(h.socket_path);
  std::thread writer(
      [&] { d.send("\"Ping\"" + std::string((1u << 20) - 5, ' ') + "\n\"Ping\"\n"); });
  EXPECT_EQ(d.read_line(), std::nullopt);
  EXPECT_TRUE(d.closed_by_peer());
  writer.join();
  // The service goes on.
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
}

TEST_F(ServerTest, AnUnfinishedLineWithoutProgressIsClosed) {
  Options o = options();
  o.timing.stalled_line = 300ms;
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  RawConn idle(h.socket_path);  // nothing sent: no time-out
  RawConn stalled(h.socket_path);
  stalled.send("\"Pi");
  EXPECT_TRUE(stalled.closed_by_peer(5s));
  // A line that goes on arriving in time is answered.
  RawConn slow(h.socket_path);
  for (char ch : std::string("\"Ping\"")) {
    slow.send(std::string(1, ch));
    std::this_thread::sleep_for(100ms);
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
  EXPECT_TRUE(held.front()->closed_by_peer(5s));
  held.back()->send("\"Ping\"\n");
  EXPECT_EQ(held.back()->read_line(), R"("Pong")");
}

TEST_F(ServerTest, ShutdownRepliesOkFirst) {
  ASSERT_EQ(h.start(options()), std::nullopt);
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Shutdown{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(h.wait_ended(5s), "Dienst angehalten");
  EXPECT_EQ(h.shutdowns.load(), 1);
  EXPECT_EQ(log_messages(*h.state).back(), "Dienst wird beendet (Shutdown)");
}

TEST_F(ServerTest, ClientErrors) {
  EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::Ping{}).error(),
            "No such file or directory (os error 2)");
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

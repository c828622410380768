// Requests that reach Nextcloud, end to end through the socket: rclone's WebDAV server
// stands in for Nextcloud, the stick is a folder in a fixture mount table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/server.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"
#include "stick_machine.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::StickMachine;
using testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class NextcloudFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two events of one event type, each with a trigger file and audio files.
    const fs::path user = tmp.path() / "dav";
    const fs::path e1 = user / "Gottesdienste" / "2024-03-10 Gottesdienst";
    write(e1 / "Gottesdienst am Sonntag.json", "{}");
    write(e1 / "01 Lied.mp3", std::string(3000, 'l'));
    write(e1 / "02 Predigt.mp3", std::string(70000, 'p'));
    write(e1 / "notiz.txt.bak", "x");
    const fs::path e2 = user / "Gottesdienste" / "2024-02-04 Gottesdienst";
    write(e2 / "Gottesdienst.txt", "");
    write(e2 / "a.ogg", std::string(100, 'a'));
    auto server = fakes::RcloneWebdav::start(user.string(), "kiosk", "app-pw");
    ASSERT_TRUE(server) << server.error();
    dav = std::move(*server);

    cache = tmp.path() / "cache";
    config::Config c;
    c.nextcloud.server_url = dav->base_url();
    c.nextcloud.username = "kiosk";
    c.nextcloud.app_password = "app-pw";
    c.event_types.push_back({"Gottesdienste", "/Gottesdienste/", "", config::ViewMode::Month});
    c.cache.path = cache.string();
    c.auto_mount = false;
    ASSERT_TRUE(config::save_config(c, h.state->config_path));

    machine.add_mount("/dev/sdb1", stick());
    fs::create_directories(stick());
    Options o;
    o.services = std::make_shared<Services>(real_services(machine.host));
    o.start_watcher = false;
    o.start_scheduler = false;
    ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  }

  std::string stick() { return (machine.media / "sdb1").string(); }
  ipc::Response ask(const ipc::Request& r) {
    auto reply = ipc::send_request(h.socket_path, r);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : ipc::Response(ipc::resp::Error{""});
  }
  config::CopyStatus status() {
    auto r = ask(ipc::req::Status{});
    return std::get<ipc::resp::Status>(r).status;
  }
  bool logged(std::string_view prefix) {
    for (const auto& e : h.state->log.entries()) {
      if (e.message.starts_with(prefix)) return true;
    }
    return false;
  }

  TempDir tmp;
  StickMachine machine{tmp.path()};
  Harness h{tmp.path()};
  std::unique_ptr<fakes::RcloneWebdav> dav;
  fs::path cache;
};

TEST_F(NextcloudFlowTest, FillCacheDownloadsInTheBackground) {
  EXPECT_EQ(ask(ipc::req::FillCache{}), ipc::Response(ipc::resp::Ok{}));
  ASSERT_TRUE(testing::eventually([&] { return logged("Cache-Füllung fertig: "); }, 30s));
  EXPECT_TRUE(logged("Cache-Füllung gestartet"));
  EXPECT_EQ(fs::file_size(cache / "Gottesdienste" / "2024-03-10 Gottesdienst" / "02 Predigt.mp3"),
            70000u);
  EXPECT_TRUE(fs::exists(cache / "index.json"));

  // While a copy runs, a fill is refused and nothing is logged.
  const auto before = h.state->log.entries().size();
  h.state->copy_status->lock()->active = true;
  EXPECT_EQ(ask(ipc::req::FillCache{}),
            ipc::Response(ipc::resp::Error{"Kopiervorgang läuft – Cache-Füllung später."}));
  EXPECT_EQ(h.state->log.entries().size(), before);
}

}  // namespace
}  // namespace korvendal::daemon

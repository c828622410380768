// The browser page's handlers on a real window object, headless, with the configuration from a
// fake service (no page and no engine: the view is the engine test's).
#include <sys/stat.h>

#include <QCoreApplication>
#include <cstdlib>
#include <thread>

#include "browser/host.hpp"
#include "fakes/scoped_env.hpp"
#include "gui/handlers.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using namespace std::chrono_literals;

class BrowserHandlers : public testing::GuiFixture {
 protected:
  void SetUp() override {
    GuiFixture::SetUp();
    open_ui_dispatcher();  // workers hand their results back through it
    c_.window = &w_;
    c_.shared.handle = WindowHandle(&w_);
    c_.shared.state = std::make_shared<GuiState>();
    install_browser_handlers(c_);
  }
  // The first opening waits for the configuration, which a worker loads from the service.
  void open_and_wait() {
    w_.open_browser();
    KV_WAIT_TRUE(w_.browser_open(), 30'000);
    testing::settle(30'000);
  }
  void serve(const config::HomeAssistant& ha) {
    config::Config cfg;
    cfg.homeassistant = ha;
    start_service().script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  }
  AppWindow w_;
  Controller c_;
};

TEST_F(BrowserHandlers, OpenReadsTheServiceConfigAndKeepsTheLastAddress) {
  config::HomeAssistant ha;
  ha.url = "http://ha.test:8123/";
  ha.dashboard = "/dashboard-kiosk";
  ha.kiosk = true;
  serve(ha);
  open_and_wait();
  EXPECT_FALSE(w_.browser_navigation_enabled());
  EXPECT_EQ(w_.browser_url(), QStringLiteral("http://ha.test:8123/dashboard-kiosk"));
  EXPECT_EQ(w_.browser_status_text(), QStringLiteral("Lade Seite …"));
  EXPECT_EQ(service_->request_names().front(), "GetConfig");

  // Back keeps the address; the next opening shows it again, not the dashboard.
  w_.open_url(QStringLiteral("  127.0.0.1:8123 "));
  EXPECT_EQ(w_.browser_url(), QStringLiteral("http://127.0.0.1:8123/"));
  w_.close_browser();
  EXPECT_FALSE(w_.browser_open());
  EXPECT_EQ(w_.browser_status_text(), QString());
  EXPECT_EQ(w_.browser_url(), QStringLiteral("http://127.0.0.1:8123/"));
  w_.open_browser();
  testing::settle(30'000);
  EXPECT_EQ(w_.browser_url(), QStringLiteral("http://127.0.0.1:8123/"));
  w_.close_browser();
}

TEST_F(BrowserHandlers, EmptyAndInvalidAddresses) {
  serve({});
  w_.set_browser_url(QStringLiteral("http://ha.local/"));
  w_.open_url(QStringLiteral(" \t "));
  EXPECT_EQ(w_.browser_status_text(), QStringLiteral("Bitte eine URL eingeben."));
  EXPECT_EQ(w_.browser_url(), QStringLiteral("http://ha.local/"));
  w_.open_url(QStringLiteral("mein ha"));
  EXPECT_TRUE(w_.browser_status_text().startsWith(QStringLiteral("Ungültige URL: ")))
      << w_.browser_status_text().toStdString();
  EXPECT_EQ(w_.browser_url(), QStringLiteral("mein ha"));
  // A host and its port without a scheme is reached over http, as the dashboard list does;
  // the URL line shows what is opened.
  for (const char* typed : {"homeassistant.local:8123", "name:8123"}) {
    w_.set_browser_status_text(QString());
    w_.open_url(QString::fromUtf8(typed));
    EXPECT_EQ(w_.browser_url(), QStringLiteral("http://%1/").arg(QString::fromUtf8(typed)));
    EXPECT_EQ(w_.browser_status_text(), QStringLiteral("Lade Seite …"));
  }
  // A scheme the view would not open is reported, not handed over.
  w_.open_url(QStringLiteral("ftp://ha.local/"));
  EXPECT_EQ(w_.browser_status_text(),
            QStringLiteral("Ungültige URL: Schema „ftp“ ist nicht http oder https."));
}

// Without a Home Assistant address there is nothing to open. In kiosk mode the page has no URL
// line, so it says that the address is missing instead of asking for one.
TEST_F(BrowserHandlers, NoHomeAssistantAddress) {
  for (const bool kiosk : {true, false}) {
    SCOPED_TRACE(kiosk ? "kiosk" : "no kiosk");
    config::HomeAssistant ha;
    ha.url = " ";
    ha.dashboard = "lovelace";
    ha.kiosk = kiosk;
    service_.reset();  // the old one must let go of the socket path first
    serve(ha);
    c_.shared.state->config_snapshot.reset();  // this round's configuration, not the last one's
    w_.set_browser_url(QString());
    open_and_wait();
    EXPECT_EQ(w_.browser_url(), QString());
    EXPECT_EQ(w_.browser_status_text(), kiosk ? QStringLiteral("Keine HA-URL konfiguriert.")
                                              : QStringLiteral("Bitte eine URL eingeben."));
    w_.close_browser();
  }
}

TEST_F(BrowserHandlers, KioskOffEnablesNavigationAndTheSnapshotIsTakenOnce) {
  config::HomeAssistant ha;
  ha.url = "http://first.test";
  ha.kiosk = false;
  serve(ha);
  w_.set_browser_navigation_enabled(false);
  open_and_wait();
  EXPECT_TRUE(w_.browser_navigation_enabled());
  // The web view keeps the settings of its first opening for the life of the process.
  const auto& snapshot = browser::BrowserHost::instance().snapshot();
  ASSERT_TRUE(snapshot.has_value());
  const std::string first = snapshot->url;
  w_.close_browser();
  ha.url = "http://second.test";
  serve(ha);
  w_.open_browser();
  testing::settle(30'000);
  EXPECT_EQ(browser::BrowserHost::instance().snapshot()->url, first);
  w_.close_browser();
}

// The snapshot is the service's: an opening while the service is stopped refreshes it from
// nothing (neither from the kiosk user's own file nor from the defaults), so the next opening,
// with the service back, is laid out as the service says.
TEST_F(BrowserHandlers, AnOpeningWithoutTheServiceKeepsTheServicesSnapshot) {
  config::HomeAssistant ha;
  ha.url = "http://ha.test:8123/";
  ha.kiosk = false;
  serve(ha);
  open_and_wait();
  ASSERT_TRUE(w_.browser_navigation_enabled());
  w_.close_browser();
  // The kiosk user's own file says otherwise; the service is stopped.
  config::Config local;
  local.homeassistant.url = "http://anders.test/";
  local.homeassistant.kiosk = true;
  ASSERT_TRUE(config::save_config(local, config_file_).has_value());
  service_.reset();
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "own file" : "no file");
    if (!with_file) std::filesystem::remove(config_file_);
    open_and_wait();
    EXPECT_TRUE(w_.browser_navigation_enabled());
    w_.close_browser();
    ASSERT_TRUE(c_.shared.state->config_snapshot.has_value());
    EXPECT_EQ(c_.shared.state->config_snapshot->homeassistant, ha);
  }
  serve(ha);
  open_and_wait();
  EXPECT_TRUE(w_.browser_navigation_enabled());
  w_.close_browser();
}

TEST_F(BrowserHandlers, OpenExternalHandsOnlyWebAddressesToXdgOpen) {
  const auto bin = dir_ / "bin";
  const auto log = dir_ / "xdg-open.log";
  testing::write_file(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + log.string() + "\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  {
    const auto path = fakes::ScopedEnv::path_first(bin);
    for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "--help",
                            "https://localhost:8443/", "http://ha.test/x?a=1&b=2"})
      w_.open_external(QString::fromUtf8(url));
    korvendal::testing::eventually([&] {
      const std::string seen = testing::read_file(log);
      return std::count(seen.begin(), seen.end(), '\n') >= 2;
    });
    // A refused address would have started its program before the last one and written by now:
    // nothing more coming is what is tested.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(testing::read_file(log), "https://localhost:8443/\nhttp://ha.test/x?a=1&b=2\n");
}

}  // namespace
}  // namespace korvendal::gui

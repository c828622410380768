// The Nextcloud panels in a real window on Xvfb, clicked with xdotool: one Login Flow against
// the fake Nextcloud, one folder-picker round trip through rclone's WebDAV, and the found
// dashboards list against the fake Home Assistant. Screenshots go to the notes folder when it
// exists (KV_SHOTS_DIR), else next to the test.
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdlib>

#include "config/config.hpp"
#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fakes/scoped_env.hpp"
#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;

const QColor kWindowColour("#15181d");

using testing::find_button;
using testing::find_item;

// Is there a pixel of about `colour` inside the item's rectangle on the image?
bool shows_colour(const QImage& img, QQuickItem* item, const QColor& colour) {
  const QPointF a = item->mapToScene(QPointF(0, 0));
  for (int y = int(a.y()); y < int(a.y() + item->height()) && y < img.height(); ++y)
    for (int x = int(a.x()); x < int(a.x() + item->width()) && x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40)
        return true;
    }
  return false;
}

// A busy machine stretches every answer: the window's time-outs must not turn the fake peers'
// prompt answers into a silent service.
constexpr int kLimit = 60'000;  // ms; far above what a machine four times slower needs

class NextcloudUnderXvfb : public testing::XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    service_timeouts() = ServiceTimeouts{std::chrono::seconds(10), std::chrono::seconds(20),
                                         std::chrono::minutes(2)};
  }
  QImage capture(const std::string& name) {
    const char* notes = std::getenv("KV_SHOTS_DIR");
    return screenshot(notes ? notes : KV_BINARY_DIR "/tests/gui", name);
  }
  // Opens the settings and logs in (no password stored: any text does).
  QQuickItem* settings_page() {
    QQuickItem* login = open_settings();
    if (login == nullptr) return nullptr;
    // The page has its configuration once it no longer waits for it.
    if (!testing::wait_until([&] { return w().settings_status_text() == ""; }, kLimit))
      return nullptr;
    click(find_button(login, "Anmelden"));
    testing::wait_until([&] { return find_item(root_item(), "SettingsPage") != nullptr; }, kLimit);
    return find_item(root_item(), "SettingsPage");
  }
  QQuickItem* root_item() { return session_->quick_window()->contentItem(); }
  AppWindow& w() { return session_->window(); }
};

TEST_F(NextcloudUnderXvfb, LoginFlowShowsItsLinkUntilTheLoginIsConfirmed) {
  fakes::FakeNextcloud nc;
  fakes::FakeLoginFlow flow;
  flow.confirm_on_poll = 4;  // about 8 s with the link on screen
  fakes::serve_login_flow(nc, flow);
  config::Config cfg;
  cfg.nextcloud.server_url = nc.base_url();
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});

  QQuickItem* page = settings_page();
  ASSERT_NE(page, nullptr);
  QQuickItem* connect = find_item(page, "connectNextcloudButton");
  scroll_into_view(page, "settingsScrollView", connect, 150);
  click(connect);
  KV_WAIT_TRUE(!w().login_flow_url().isEmpty(), kLimit);
  EXPECT_TRUE(w().login_flow_url().startsWith(QString::fromStdString(nc.base_url())));
  KV_WAIT_TRUE(find_item(page, "LoginFlowDialog") != nullptr, kLimit);
  QQuickItem* dialog = find_item(page, "LoginFlowDialog");
  ASSERT_NE(dialog, nullptr);
  scroll_into_view(page, "settingsScrollView", find_item(page, "accountLine"), 60);
  const QImage img = capture("i23-login-flow-dialog");
  ASSERT_FALSE(img.isNull());
  // The panel starts 14 px in; its link is drawn in the link colour, its instruction in grey.
  EXPECT_EQ(dialog->mapToScene(QPointF(0, 0)).x(), 14);
  EXPECT_TRUE(shows_colour(img, find_item(dialog, "loginFlowLink"), QColor("#7fa6ff")));
  EXPECT_TRUE(shows_colour(img, find_item(dialog, "loginFlowInstruction"), QColor("#c8ccd2")));
  const QPointF left = dialog->mapToScene(QPointF(0, dialog->height() / 2));
  EXPECT_EQ(img.pixelColor(int(left.x()) - 4, int(left.y())), kWindowColour);
  EXPECT_EQ(w().account_status_text(),
            "Im Browser bestätigen – danach wird automatisch verbunden …");

  // "Im Browser öffnen" hands the link to the desktop's opener (a stub that notes it).
  const auto bin = dir_ / "bin";
  const auto opened = dir_ / "opened.txt";
  testing::write_file(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  {
    const auto path = fakes::ScopedEnv::path_first(bin);
    click(find_item(dialog, "loginFlowOpenButton"));
    KV_WAIT_TRUE(std::filesystem::exists(opened), kLimit);
  }
  KV_WAIT_EQ(QString::fromStdString(testing::read_file(opened)), w().login_flow_url() + "\n",
             kLimit);

  KV_WAIT_EQ(w().account_status_text(), QString("Verbunden als anna"), kLimit);
  EXPECT_EQ(find_item(page, "LoginFlowDialog"), nullptr);
  EXPECT_EQ(find_item(page, "accountLine")->property("text").toString(), "Verbunden als anna");
}

TEST_F(NextcloudUnderXvfb, FolderPickerRoundTripAddsTheChosenFolder) {
  const auto root = dir_ / "dav";
  std::filesystem::create_directories(root / "Gottesdienste" / "2024");
  for (int i = 1; i <= 24; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Konferenz %02d", i);
    std::filesystem::create_directories(root / name);
  }
  auto dav = fakes::RcloneWebdav::start(root.string(), "anna", "geheim");
  ASSERT_TRUE(dav) << dav.error();
  config::Config cfg;
  cfg.nextcloud = {(*dav)->base_url(), "anna", "geheim"};
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Month}};
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});

  QQuickItem* page = settings_page();
  ASSERT_NE(page, nullptr);
  QQuickItem* open = find_item(page, "folderPickerButton");
  scroll_into_view(page, "settingsScrollView", open, 150);
  click(open);
  QQuickItem* picker = find_item(root_item(), "FolderPickerPage");
  ASSERT_NE(picker, nullptr);
  KV_WAIT_EQ(w().folder_rows_list().size(), std::size_t{25}, kLimit);
  KV_WAIT_EQ(w().folder_picker_status_text(), QString(), kLimit);
  const QImage img = capture("i23-folder-picker-long");
  ASSERT_FALSE(img.isNull());
  // The page scrolls as a whole; the first entry's button starts 14 + 8 px in.
  auto* flick =
      find_item(picker, "folderPickerScrollView")->property("contentItem").value<QQuickItem*>();
  EXPECT_GT(flick->property("contentHeight").toReal(), 600);
  QQuickItem* first = find_button(picker, QString::fromUtf8("📁 Gottesdienste"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->mapToScene(QPointF(0, 0)).x(), 22);
  const QPointF beside = first->mapToScene(QPointF(-4, first->height() / 2));
  EXPECT_EQ(img.pixelColor(int(beside.x()), int(beside.y())), kWindowColour);

  click(first);
  KV_WAIT_EQ(w().folder_picker_path(), QString("Gottesdienste"), kLimit);
  // The level is listed and drawn before its row is clicked: a click aims at what is on screen.
  KV_WAIT_EQ(w().folder_picker_status_text(), QString(), kLimit);
  KV_WAIT_EQ(w().folder_rows_list().size(), std::size_t{1}, kLimit);
  KV_WAIT_TRUE(find_button(picker, QString::fromUtf8("📁 2024")) != nullptr, kLimit);
  next_frame();  // where it is drawn
  click(find_button(picker, QString::fromUtf8("📁 2024")));
  KV_WAIT_EQ(w().folder_picker_path(), QString("Gottesdienste/2024"), kLimit);
  // The same before the name field is aimed at: a listing that lands later moves nothing.
  KV_WAIT_EQ(w().folder_picker_status_text(), QString(), kLimit);
  QQuickItem* name = find_item(picker, "folderPickerNameField");
  KV_WAIT_EQ(name->property("text").toString(), QString("2024"), kLimit);
  next_frame();
  click(name);
  KV_WAIT_TRUE(name->hasActiveFocus(), kLimit);
  xdotool({"key", "ctrl+a"});
  xdotool({"type", "Predigten"});
  KV_WAIT_EQ(name->property("text").toString(), QString("Predigten"), kLimit);
  capture("i23-folder-picker-named");
  click(find_item(picker, "folderPickerTakeButton"));
  KV_WAIT_TRUE(!w().folder_picker_open(), kLimit);
  KV_WAIT_TRUE(find_item(root_item(), "SettingsPage") != nullptr, kLimit);
  QQuickItem* again = find_item(root_item(), "SettingsPage");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, page);  // a fresh settings page
  KV_WAIT_EQ(w().event_type_rows_list().size(), 2u, kLimit);
  EXPECT_EQ(w().event_type_rows_list()[1].name, "Predigten");
  EXPECT_EQ(w().event_type_rows_list()[1].nextcloud_path, "/Gottesdienste/2024");
  const auto stored = [&] {
    bool found = false;
    for (const std::string& line : svc.request_lines())
      if (auto r = ipc::parse_request(line))
        if (auto* set = std::get_if<ipc::req::SetConfig>(&*r))
          found = set->config.event_types.size() == 2 &&
                  set->config.event_types[1].nextcloud_path == "/Gottesdienste/2024";
    return found;
  };
  KV_WAIT_TRUE(stored(), kLimit);
}

TEST_F(NextcloudUnderXvfb, FoundDashboardsFillTheDashboardField) {
  fakes::HaBehaviour b;
  b.dashboards =
      R"([{"url_path":"dashboard-kiosk","title":"Kiosk"},{"url_path":"lovelace-gemeinde","title":"Gemeindehaus"},{"url_path":"technik"}])";
  fakes::FakeHomeAssistant ha(b);
  config::Config cfg;
  cfg.homeassistant.url = ha.url();
  cfg.homeassistant.username = "kiosk";
  cfg.homeassistant.password = "geheim";
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});

  QQuickItem* page = settings_page();
  ASSERT_NE(page, nullptr);
  QQuickItem* load = find_item(page, "loadDashboardsButton");
  scroll_into_view(page, "settingsScrollView", load, 150);
  click(load);
  KV_WAIT_EQ(w().ha_dashboards_status_text(), QString("3 Dashboard(s) gefunden."), kLimit);
  KV_WAIT_TRUE(find_item(page, "FoundDashboardsList") != nullptr, kLimit);
  QQuickItem* list = find_item(page, "FoundDashboardsList");
  ASSERT_NE(list, nullptr);
  scroll_into_view(page, "settingsScrollView", find_item(page, "haDashboardRow"), 40);
  const QImage img = capture("i23-found-dashboards");
  ASSERT_FALSE(img.isNull());
  QQuickItem* title = find_item(list, "foundDashboardsTitle");
  EXPECT_EQ(title->mapToScene(QPointF(0, 0)).x(), 14 + 8);
  EXPECT_TRUE(shows_colour(img, title, QColor("#c8ccd2")));
  QQuickItem* second = find_button(list, QString::fromUtf8("Gemeindehaus  (lovelace-gemeinde)"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->mapToScene(QPointF(0, 0)).x(), 14 + 240);
  click(second);
  EXPECT_EQ(w().settings_ha_dashboard(), "lovelace-gemeinde");
  EXPECT_EQ(find_item(page, "haDashboardField")->property("text").toString(), "lovelace-gemeinde");
}

}  // namespace
}  // namespace korvendal::gui

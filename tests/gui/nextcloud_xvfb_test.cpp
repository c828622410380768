// The Nextcloud panels in a real window on Xvfb, clicked with xdotool: one Login Flow against
// the fake Nextcloud, one folder-picker round trip through rclone's WebDAV, and the found
// dashboards list against the fake Home Assistant. Screenshots go to the notes folder when it
// exists (KV_SHOTS_DIR), else next to the test.
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"
#include "util/process.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using namespace std::chrono_literals;

const QColor kWindowColour("#15181d");

QQuickItem* by_name(QQuickItem* root, const QString& name) {
  if (root == nullptr) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = by_name(child, name)) return hit;
  return nullptr;
}

// The first item whose `text` is `label` (buttons of the repeated rows).
QQuickItem* by_text(QQuickItem* root, const QString& label) {
  if (root == nullptr) return nullptr;
  if (root->property("text").toString() == label && root->property("highlighted").isValid())
    return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = by_text(child, label)) return hit;
  return nullptr;
}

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

class NextcloudUnderXvfb : public testing::GuiFixture {
 protected:
  static void SetUpTestSuite() {
    if (!util::find_program("Xvfb") || !util::find_program("xdotool") ||
        !util::find_program("import"))
      return;
    int n = 350 + ::getpid() % 50;
    while (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
    display_ = ":" + std::to_string(n);
    server_ = new QProcess;
    server_->start("Xvfb", {QString::fromStdString(display_), "-screen", "0", "1024x600x24",
                            "-nolisten", "tcp"});
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(300ms);
  }
  static void TearDownTestSuite() {
    if (server_ == nullptr) return;
    server_->terminate();
    server_->waitForFinished(5000);
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "needs Xvfb, xdotool and import";
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    GuiFixture::SetUp();
  }
  void TearDown() override {
    session_.reset();
    GuiFixture::TearDown();
  }

  void run_xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    ASSERT_TRUE(p.waitForFinished(10000));
    QTest::qWait(80);
  }
  void press(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPoint c = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    run_xdotool({"mousemove", "--sync", QString::number(c.x()), QString::number(c.y())});
    run_xdotool({"click", "1"});
  }
  // Brings `item` into the visible part of the scroll view `view_name` inside `page`.
  void scroll_to(QQuickItem* page, const char* view_name, QQuickItem* item, qreal above = 150) {
    auto* flick = by_name(page, view_name)->property("contentItem").value<QQuickItem*>();
    auto* content = flick->property("contentItem").value<QQuickItem*>();
    const qreal most =
        std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y() - above;
    flick->setProperty("contentY", std::clamp<qreal>(y, 0, most));
    QTest::qWait(200);
  }
  QImage capture(const std::string& name) {
    QTest::qWait(400);
    const char* notes = std::getenv("KV_SHOTS_DIR");
    const std::string dir = notes ? notes : KV_BINARY_DIR "/tests/gui";
    const std::string file = dir + "/" + name + ".png";
    QProcess p;
    p.start("import", {"-display", QString::fromStdString(display_), "-window", "root",
                       QString::fromStdString(file)});
    p.waitForFinished(20000);
    return QImage(QString::fromStdString(file));
  }
  // Starts the window, opens the settings and logs in (no password stored: any text does).
  QQuickItem* settings_page() {
    auto started = GuiSession::start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return nullptr;
    }
    session_ = std::move(*started);
    QQuickWindow* win = session_->quick_window();
    win->show();
    if (!QTest::qWaitForWindowExposed(win)) return nullptr;
    session_->window().open_settings();
    QTest::qWait(300);
    press(by_text(by_name(win->contentItem(), "SettingsLoginPage"), "Anmelden"));
    QTest::qWait(300);
    return by_name(win->contentItem(), "SettingsPage");
  }
  QQuickItem* root_item() { return session_->quick_window()->contentItem(); }
  AppWindow& w() { return session_->window(); }

  std::unique_ptr<GuiSession> session_;
  static inline QProcess* server_ = nullptr;
  static inline std::string display_;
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
  QQuickItem* connect = by_name(page, "connectNextcloudButton");
  scroll_to(page, "settingsScrollView", connect);
  press(connect);
  KV_WAIT_TRUE(!w().login_flow_url().isEmpty(), 10000);
  EXPECT_TRUE(w().login_flow_url().startsWith(QString::fromStdString(nc.base_url())));
  QTest::qWait(200);
  QQuickItem* dialog = by_name(page, "LoginFlowDialog");
  ASSERT_NE(dialog, nullptr);
  scroll_to(page, "settingsScrollView", by_name(page, "accountLine"), 60);
  const QImage img = capture("i23-login-flow-dialog");
  ASSERT_FALSE(img.isNull());
  // The panel starts 14 px in; its link is drawn in the link colour, its instruction in grey.
  EXPECT_EQ(dialog->mapToScene(QPointF(0, 0)).x(), 14);
  EXPECT_TRUE(shows_colour(img, by_name(dialog, "loginFlowLink"), QColor("#7fa6ff")));
  EXPECT_TRUE(shows_colour(img, by_name(dialog, "loginFlowInstruction"), QColor("#c8ccd2")));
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
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  press(by_name(dialog, "loginFlowOpenButton"));
  KV_WAIT_TRUE(std::filesystem::exists(opened), 5000);
  ::setenv("PATH", path.c_str(), 1);
  KV_WAIT_EQ(QString::fromStdString(testing::read_file(opened)), w().login_flow_url() + "\n", 5000);

  KV_WAIT_EQ(w().account_status_text(), QString("Verbunden als anna"), 20000);
  EXPECT_EQ(by_name(page, "LoginFlowDialog"), nullptr);
  EXPECT_EQ(by_name(page, "accountLine")->property("text").toString(), "Verbunden als anna");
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
  QQuickItem* open = by_name(page, "folderPickerButton");
  scroll_to(page, "settingsScrollView", open);
  press(open);
  QQuickItem* picker = by_name(root_item(), "FolderPickerPage");
  ASSERT_NE(picker, nullptr);
  KV_WAIT_EQ(w().folder_rows_list().size(), std::size_t{25}, 15000);
  KV_WAIT_EQ(w().folder_picker_status_text(), QString(), 5000);
  QTest::qWait(200);
  const QImage img = capture("i23-folder-picker-long");
  ASSERT_FALSE(img.isNull());
  // The page scrolls as a whole; the first entry's button starts 14 + 8 px in.
  auto* flick =
      by_name(picker, "folderPickerScrollView")->property("contentItem").value<QQuickItem*>();
  EXPECT_GT(flick->property("contentHeight").toReal(), 600);
  QQuickItem* first = by_text(picker, QString::fromUtf8("📁 Gottesdienste"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->mapToScene(QPointF(0, 0)).x(), 22);
  const QPointF beside = first->mapToScene(QPointF(-4, first->height() / 2));
  EXPECT_EQ(img.pixelColor(int(beside.x()), int(beside.y())), kWindowColour);

  press(first);
  EXPECT_EQ(w().folder_picker_path(), "Gottesdienste");
  KV_WAIT_EQ(w().folder_rows_list().size(), std::size_t{1}, 15000);
  QTest::qWait(200);
  press(by_text(picker, QString::fromUtf8("📁 2024")));
  EXPECT_EQ(w().folder_picker_path(), "Gottesdienste/2024");
  QQuickItem* name = by_name(picker, "folderPickerNameField");
  KV_WAIT_EQ(name->property("text").toString(), QString("2024"), 5000);
  press(name);
  run_xdotool({"key", "ctrl+a"});
  run_xdotool({"type", "Predigten"});
  KV_WAIT_EQ(w().folder_picker_status_text(), QString(), 15000);
  capture("i23-folder-picker-named");
  press(by_name(picker, "folderPickerTakeButton"));
  EXPECT_FALSE(w().folder_picker_open());
  QTest::qWait(300);
  QQuickItem* again = by_name(root_item(), "SettingsPage");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, page);  // a fresh settings page
  ASSERT_EQ(w().event_type_rows_list().size(), 2u);
  EXPECT_EQ(w().event_type_rows_list()[1].name, "Predigten");
  EXPECT_EQ(w().event_type_rows_list()[1].nextcloud_path, "/Gottesdienste/2024");
  bool stored = false;
  for (const std::string& line : svc.request_lines())
    if (auto r = ipc::parse_request(line))
      if (auto* set = std::get_if<ipc::req::SetConfig>(&*r))
        stored = set->config.event_types.size() == 2 &&
                 set->config.event_types[1].nextcloud_path == "/Gottesdienste/2024";
  EXPECT_TRUE(stored);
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
  QQuickItem* load = by_name(page, "loadDashboardsButton");
  scroll_to(page, "settingsScrollView", load);
  press(load);
  KV_WAIT_EQ(w().ha_dashboards_status_text(), QString("3 Dashboard(s) gefunden."), 15000);
  QTest::qWait(200);
  QQuickItem* list = by_name(page, "FoundDashboardsList");
  ASSERT_NE(list, nullptr);
  scroll_to(page, "settingsScrollView", by_name(page, "haDashboardRow"), 40);
  const QImage img = capture("i23-found-dashboards");
  ASSERT_FALSE(img.isNull());
  QQuickItem* title = by_name(list, "foundDashboardsTitle");
  EXPECT_EQ(title->mapToScene(QPointF(0, 0)).x(), 14 + 8);
  EXPECT_TRUE(shows_colour(img, title, QColor("#c8ccd2")));
  QQuickItem* second = by_text(list, QString::fromUtf8("Gemeindehaus  (lovelace-gemeinde)"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->mapToScene(QPointF(0, 0)).x(), 14 + 240);
  press(second);
  EXPECT_EQ(w().settings_ha_dashboard(), "lovelace-gemeinde");
  EXPECT_EQ(by_name(page, "haDashboardField")->property("text").toString(), "lovelace-gemeinde");
}

}  // namespace
}  // namespace korvendal::gui

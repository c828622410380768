// The settings login and page in a real window on Xvfb: the password is typed by clicking the
// on-screen keyboard with xdotool, a port is typed into its spin box, and the stored
// configuration, the positions on screen and the screenshots are checked.
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "config/config.hpp"
#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;

const QColor kBackground("#15181d");

using testing::find_button;
using testing::find_item;

class SettingsUnderXvfb : public testing::XvfbFixture {
 protected:
  // Replaces a field's text by typing, as a user would: select all, type, leave the field.
  void retype(QQuickItem* field, const QString& text) {
    click(field);
    xdotool({"key", "ctrl+a"});
    xdotool({"type", text});
    xdotool({"key", "Tab"});
  }
  // Scrolls the settings page so that `item` stands well inside the visible area.
  void reveal(QQuickItem* page, QQuickItem* item) {
    scroll_into_view(page, "settingsScrollView", item, 200);
  }
  QImage shot(const std::string& name) { return screenshot(KV_BINARY_DIR "/tests/gui", name); }
};

TEST_F(SettingsUnderXvfb, PasswordOnTheKeyboardThenAPortTypedAndSaved) {
  config::Config cfg;
  const auto hash = config::hash_password("Ab u");
  ASSERT_TRUE(hash.has_value());
  cfg.passwords.gui_hash = *hash;
  cfg.event_types = {{"Gottesdienste", "/Gottesdienste", "^GD", config::ViewMode::Month},
                     {"Konferenzen", "/Konferenzen", "", config::ViewMode::Month}};
  cfg.holidays = {{"Neujahr", "2026-01-01", true}, {"Karfreitag", "2026-04-03", false}};
  cfg.nextcloud.server_url = "https://cloud.example.org";
  cfg.homeassistant.url = "http://homeassistant.local:8123";
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});

  QQuickItem* login = open_settings();
  ASSERT_NE(login, nullptr);
  QQuickWindow* win = session_->quick_window();
  AppWindow& w = session_->window();
  // "Ab u" typed as a user would: a quick double tap types twice, a slip is taken back.
  for (const char* key : {"⇧", "A", "⇧", "b", "Leertaste"})
    click(find_button(login, QString::fromUtf8(key)));
  click(find_button(login, "u"));
  xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_EQ(w.login_password_text(), "Ab uuu");
  click(find_button(login, QString::fromUtf8("⌫")));
  xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_EQ(w.login_password_text(), "Ab ");
  click(find_button(login, "u"));
  EXPECT_EQ(w.login_password_text(), "Ab u");
  // The field can only be typed into through the keyboard.
  click(find_item(login, "loginPasswordField"));
  xdotool({"type", "zz"});
  EXPECT_EQ(w.login_password_text(), "Ab u");
  const QImage login_shot = shot("i22-login-keyboard");
  ASSERT_FALSE(login_shot.isNull());
  // The keyboard's background stands 14 px in from the window's left edge.
  QQuickItem* kb = find_item(login, "onScreenKeyboard");
  const QPointF kb_at = kb->mapToScene(QPointF(0, 0));
  EXPECT_EQ(kb_at.x(), 14);
  EXPECT_EQ(login_shot.pixelColor(16, int(kb_at.y()) + 4), QColor("#20252c"));
  EXPECT_EQ(login_shot.pixelColor(10, int(kb_at.y()) + 4), kBackground);

  click(find_button(login, "Anmelden"));
  KV_WAIT_TRUE(w.settings_unlocked(), testing::kPatienceMs)
      << w.settings_status_text().toStdString();
  next_frame();
  QQuickItem* page = find_item(win->contentItem(), "SettingsPage");
  ASSERT_NE(page, nullptr);
  const QImage top = shot("i22-settings-top");
  // Every field starts at x 254: the border of the port spin box, the window behind it.
  QQuickItem* port = find_item(page, "httpsPortField");
  EXPECT_EQ(port->mapToScene(QPointF(0, 0)).x(), 254);
  const int port_y = int(port->mapToScene(QPointF(0, port->height() / 2)).y());
  EXPECT_EQ(top.pixelColor(252, port_y), kBackground);
  EXPECT_NE(top.pixelColor(255, port_y), kBackground);

  // A new port typed into the spin box and saved.
  retype(port, "9555");
  EXPECT_EQ(w.settings_https_port(), 9555);

  // An event type added through the form.
  QQuickItem* name = find_item(page, "newTypeNameField");
  reveal(page, name);
  click(name);
  xdotool({"type", "Jugend"});
  click(find_item(page, "newTypeFolderField"));
  xdotool({"type", "/Jugend"});
  click(find_item(page, "addEventTypeButton"));
  EXPECT_EQ(w.event_type_rows_list().size(), 3u);
  EXPECT_EQ(w.new_event_type_name(), "");
  shot("i22-settings-middle");

  reveal(page, find_item(page, "holidaysTitle"));
  shot("i22-settings-rows");

  QQuickItem* save = find_item(page, "saveButton");
  reveal(page, save);
  click(save);
  KV_WAIT_EQ(w.settings_status_text(), QStringLiteral("Gespeichert."), 5000);
  const QImage bottom = shot("i22-settings-bottom");
  ASSERT_FALSE(bottom.isNull());

  std::vector<config::Config> stored;
  for (const std::string& line : svc.request_lines())
    if (auto r = ipc::parse_request(line))
      if (auto* set = std::get_if<ipc::req::SetConfig>(&*r)) stored.push_back(set->config);
  ASSERT_EQ(stored.size(), 2u);  // the event type at once, then "Speichern"
  EXPECT_EQ(stored[0].event_types.back().name, "Jugend");
  EXPECT_EQ(stored[0].https_port, 8443);  // a list edit stores only its list
  EXPECT_EQ(stored[1].https_port, 9555);
  EXPECT_EQ(stored[1].nextcloud.server_url, "https://cloud.example.org");
}

// At 1024 × 600: the scroll bar is in view while nothing scrolls, a long type name ends in "…",
// and "Speichern" pressed at the end of the page stays whole on screen under its "Gespeichert.".
TEST_F(SettingsUnderXvfb, SaveAtTheEndOfThePageKeepsSpeichernOnScreen) {
  config::Config cfg;
  cfg.event_types = {
      {"Männerfrühstück Öhringen und Umgebung", "/Männerfrühstück", "", config::ViewMode::Month},
      {"Gottesdienste", "/Gottesdienste", "^GD", config::ViewMode::Month}};
  cfg.holidays = {{"Neujahr", "2026-01-01", true}};
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
  QQuickItem* login = open_settings();
  ASSERT_NE(login, nullptr);
  click(find_button(login, "Anmelden"));
  AppWindow& w = session_->window();
  KV_WAIT_TRUE(w.settings_unlocked(), testing::kPatienceMs);
  next_frame();
  QQuickWindow* win = session_->quick_window();
  QQuickItem* page = find_item(win->contentItem(), "SettingsPage");
  ASSERT_NE(page, nullptr);

  QQuickItem* bar = find_item(page, "settingsScrollBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  QQuickItem* type_name = find_item(find_item(page, "eventTypeRow0"), "typeNameText");
  EXPECT_TRUE(type_name->property("truncated").toBool());
  reveal(page, type_name);
  const QImage rows = shot("settings-type-rows");
  ASSERT_FALSE(rows.isNull());
  // The bar's thumb is drawn at the right edge without any scrolling going on.
  QQuickItem* thumb = bar->property("contentItem").value<QQuickItem*>();
  const QPointF thumb_mid = thumb->mapToScene(QPointF(thumb->width() / 2, thumb->height() / 2));
  EXPECT_EQ(rows.pixelColor(int(thumb_mid.x()), int(thumb_mid.y())), QColor("#5c636e"));

  QQuickItem* save = find_item(page, "saveButton");
  scroll_into_view(page, "settingsScrollView", save, -10000);  // the very end of the page
  click(save);
  KV_WAIT_EQ(w.settings_status_text(), QStringLiteral("Gespeichert."), 5000);
  const QImage after = shot("settings-after-save");
  ASSERT_FALSE(after.isNull());
  const QRectF save_rect(save->mapToScene(QPointF(0, 0)), save->size());
  EXPECT_GE(save_rect.top(), 0);
  EXPECT_LE(save_rect.bottom(), win->height());
  QQuickItem* line = find_item(page, "settingsStatusLine");
  ASSERT_NE(line, nullptr);
  const QRectF line_rect(line->mapToScene(QPointF(0, 0)), line->size());
  EXPECT_GE(line_rect.top(), 0);
  EXPECT_LE(line_rect.bottom(), save_rect.top());
  // "Speichern" is drawn down to its lower edge, with the window's background below it.
  const int x = int(save_rect.center().x());
  EXPECT_NE(after.pixelColor(x, int(save_rect.bottom()) - 3), kBackground);
  EXPECT_EQ(after.pixelColor(x, int(save_rect.bottom()) + 3), kBackground);
}

}  // namespace
}  // namespace korvendal::gui

namespace korvendal::gui {
namespace {

// Half of a round trip through the real service (tests/e2e/window runs it inside private
// namespaces with `korvendal --daemon` and then reads the HTTPS site): two settings are typed
// into the window and saved.
TEST_F(SettingsUnderXvfb, RealServiceTakesWhatTheWindowSaves) {
  const char* socket = std::getenv("KV_REAL_SERVICE_SOCKET");
  if (socket == nullptr) GTEST_SKIP() << "run by tests/e2e/window against the real service";
  ::setenv("KORVENDAL_SOCKET", socket, 1);
  // The real service (a sanitizer build, fsync on every store) gets the window's own limits: a
  // store that takes longer than the fixture's short ones is not answered in time and is then
  // rightly reported as failed.
  service_timeouts() = ServiceTimeouts{};
  QQuickItem* login = open_settings();
  ASSERT_NE(login, nullptr);
  QQuickWindow* win = session_->quick_window();
  AppWindow& w = session_->window();
  click(find_button(login, "Anmelden"));  // no password stored yet: any input opens the page
  KV_WAIT_TRUE(w.settings_unlocked(), testing::kPatienceMs);
  next_frame();
  QQuickItem* page = find_item(win->contentItem(), "SettingsPage");
  ASSERT_NE(page, nullptr);
  retype(find_item(page, "concurrencyField"), "7");
  EXPECT_EQ(w.settings_concurrency(), 7);
  QQuickItem* label = find_item(page, "haButtonLabelField");
  reveal(page, label);
  retype(label, "Kiosk-Browser");
  QQuickItem* save = find_item(page, "saveButton");
  reveal(page, save);
  click(save);
  // The store runs on a worker within the two quick time-outs (load, then store).
  KV_WAIT_EQ(w.settings_status_text(), QStringLiteral("Gespeichert."), 15'000);
  EXPECT_EQ(w.browser_button_label(), "Kiosk-Browser");
}

}  // namespace
}  // namespace korvendal::gui

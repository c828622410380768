// Every screen that asks the service, in a real window on Xvfb with the controller and the fake
// service, at 1024 × 600 and at 1280 × 800: while the service answers with an `Error`, takes
// requests and never answers, reads them and closes or resets the connection (a restart), or is
// stopped; then with the service back. The window keeps the service's own time-outs, so a silent
// service is known after the quick one, as in the program. Each step waits for the line it
// photographs. Saved as states-{size}-{state}-{screen}.png in KV_SHOTS_DIR when set, else next to
// the test. The lines tell the states apart and claim no missing stick; those that told of
// silence or absence go once the service answers, and the service's words once it works again.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>

#include <fmt/format.h>

#include "config/event_cache.hpp"
#include "event_cache_fixture.hpp"
#include "gui/handlers.hpp"
#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using testing::find_item;

const records::UsbInfo kStick{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"};
const QString kServiceWords = QString::fromUtf8("Testfehler: Dienst im Wartungsmodus");

// Long enough for the slowest machine: every wait ends as soon as its state holds.
constexpr int kPatience = 90'000;

enum class Away { Error, Silent, Dropped, Reset, Stopped };

struct AwayCase {
  Away away;
  const char* name;   // in the pictures' names
  const char* words;  // what every line of the state says
  const char* cause;  // and the lines that give the cause, after it
};
const AwayCase kAways[] = {
    {Away::Error, "error", "Dienst meldet", ": Testfehler: Dienst im Wartungsmodus"},
    {Away::Silent, "silent", "Dienst antwortet nicht", ": Zeitüberschreitung"},
    {Away::Dropped, "read-and-closed", "Dienst antwortet nicht",
     ": Verbindung ohne Antwort beendet"},
    {Away::Reset, "reset", "Dienst antwortet nicht", ": Verbindung vom Dienst getrennt"},
    {Away::Stopped, "stopped", "Dienst nicht erreichbar", ": "},
};
void PrintTo(const AwayCase& c, std::ostream* os) {
  *os << c.name;
}

// Whether text of the colour is in the box: the cores of its glyphs come near it, many more
// pixels than the coloured fringes of other text.
bool has_colour(const QImage& img, QRect box, QColor colour) {
  int near = 0;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) {
      const QColor c = img.pixelColor(x, y);
      near += std::abs(c.red() - colour.red()) < 30 && std::abs(c.green() - colour.green()) < 30 &&
              std::abs(c.blue() - colour.blue()) < 30;
    }
  return near >= 40;
}

const QColor kRed("#d36f6f"), kYellow("#d3d35f"), kHeader("#1a1e24");

class ServiceStateScreens : public testing::XvfbFixture,
                            public ::testing::WithParamInterface<AwayCase> {
 protected:
  void walk(int width, int height, const AwayCase& c);

  // The service as it answers every screen: one stick with one entry, no Nextcloud account, no
  // window password (the login takes an empty field).
  void answer(FakeService& svc) {
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg_})});
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    svc.script("ListStick",
               {FakeService::reply(ipc::resp::StickItems{{{"2024-03-10 Abend", 150'000'000}}})});
    svc.script("Eject", {FakeService::reply(ipc::resp::Ok{})});
    svc.script("FormatUsb", {FakeService::reply(ipc::resp::Formatted{"USB formatiert."})});
  }
  // Answers with an `Error`, goes silent (the same service, so requests it holds stay held) or
  // stops.
  void go_away(Away away) {
    if (away == Away::Stopped) return service_.reset();
    const fakes::ServiceStep step = away == Away::Error
                                        ? FakeService::error(kServiceWords.toStdString())
                                    : away == Away::Dropped ? FakeService::close_without_answer()
                                    : away == Away::Reset   ? FakeService::reset_connection()
                                                            : FakeService::never_answer();
    for (const char* name : {"GetConfig", "SetConfig", "ListUsb", "ListStick", "Eject", "FormatUsb",
                             "FreePlan", "Ping"})
      service_->script(name, {step});
  }
  void come_back() {
    if (!service_) start_service();
    answer(*service_);
  }
  std::ptrdiff_t count(const std::string& name) const {
    if (!service_) return 0;
    const auto sent = service_->request_names();
    return std::count(sent.begin(), sent.end(), name);
  }
  // The panel lists the sticks from the answering service, and its next refresh is far enough
  // off for the taps that need its buttons live and in their places.
  void after_refresh() {
    const auto before = count("ListUsb");
    KV_WAIT_TRUE(count("ListUsb") > before && w().usb_service_text().isEmpty() && w().usb_ready() &&
                     session_->stick_refresh_due_ms() >= 3000,
                 kPatience);
    // The stick's names are read after the list: an answer still to come would tell the window
    // that the service answers while the next step takes it away.
    testing::settle();
  }
  // A tap on the item, then the pointer out of the way, so that no tooltip covers the picture.
  void tap(QQuickItem* target) {
    click(target);
    xdotool({"mousemove", QString::number(width_ - 1), QString::number(height_ - 1)});
  }
  void tap(const char* name) {
    QQuickItem* target = nullptr;
    // Pages and dialogs are built on the tap before: wait until this one is there and can act.
    testing::wait_until(
        [&] {
          target = item(name);
          return target && target->isVisible() && target->isEnabled();
        },
        kPatience);
    ASSERT_NE(target, nullptr) << name;
    ASSERT_TRUE(target->isEnabled()) << name;
    // A line that came or went just now moves the items below it with the next frame's layout.
    next_frame();
    if (HasFatalFailure()) return;
    tap(target);
  }
  bool page_shown(const char* name) {
    QQuickItem* page = item(name);
    return page && page->isVisible();
  }
  QImage shoot(const std::string& state, const std::string& screen) {
    QImage img = capture(fmt::format("states-{}x{}-{}-{}", width_, height_, state, screen));
    EXPECT_FALSE(img.isNull()) << screen;
    return img;
  }

  config::Config cfg_;
  int width_ = 1024, height_ = 600;
};

void ServiceStateScreens::walk(int width, int height, const AwayCase& c) {
  cfg_.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::All}};
  // One event of the first type in the cache beside config.json, where the window reads its list
  // at start.
  {
    config::EventCache cache;
    cache.insert("Gottesdienste", {testing::cached_event("/GD", {2024, 3, 10}, "Abend", "Abend")});
    std::filesystem::create_directories(config_file_.parent_path());
    ASSERT_TRUE(cache.save(config_file_.parent_path() / "events-cache.json").has_value());
  }
  // The program's own time-outs.
  service_timeouts() = ServiceTimeouts{};
  answer(start_service());
  ASSERT_TRUE(show());
  QQuickWindow* win = session_->quick_window();
  KV_WAIT_TRUE(!w().event_rows_list().empty() && w().usb_ready(), kPatience);
  width_ = width;
  height_ = height;
  xdotool({"windowsize", "--sync", QString::number(win->winId()), QString::number(width),
           QString::number(height)});
  KV_WAIT_TRUE(win->width() == width && win->height() == height, kPatience);
  // Each state's test takes its own picture of the answering service: the tests run side by side.
  shoot(c.name, "main-answering");

  const Away away = c.away;
  const std::string state = c.name;
  const QString words = QString::fromUtf8(c.words);
  const QString cause = QString::fromUtf8(c.cause);
  SCOPED_TRACE(fmt::format("{}x{} {}", width, height, state));
  // The line says this state's words and no other's, with this state's cause where it gives
  // one, and never that a stick is missing nor a reader's English words.
  const auto tells = [&](const QString& line) {
    if (!line.contains(words)) return false;
    if (line.contains(words + ":") && !line.contains(words + cause)) return false;
    for (const AwayCase& other : kAways)
      if (QString::fromUtf8(other.words) != words && line.contains(QString::fromUtf8(other.words)))
        return false;
    return !line.contains("Kein Speicher") && !line.contains("kein USB-Speicher") &&
           !line.contains("Kein USB") && !line.contains("EOF");
  };

  // The main page: the eject's line, the header after "⟳ Aktualisieren", the panel after its
  // next refresh, then "✓ Vollständigkeit".
  after_refresh();
  go_away(away);
  tap("ejectButton");
  tap("refreshButton");
  KV_WAIT_TRUE(tells(w().usb_action_text()), kPatience) << w().usb_action_text().toStdString();
  KV_WAIT_TRUE(tells(w().status_text()), kPatience) << w().status_text().toStdString();
  KV_WAIT_TRUE(tells(w().usb_service_text()), kPatience) << w().usb_service_text().toStdString();
  // The stick stays as last listed, greyed.
  EXPECT_TRUE(w().usb_ready());
  EXPECT_EQ(w().storage_status_text(), "/run/media/korvendal/sdb1 (vfat)");
  QImage img = shoot(state, "main-refresh");
  // The panel's reason in yellow; never the plug-in prompt's place below the stick line.
  EXPECT_TRUE(has_colour(img, QRect(14, 70, 232, 60), kYellow));
  EXPECT_EQ(item("stickPrompt"), nullptr);
  {
    QSignalSpy checked(&w(), &AppWindow::status_text_changed);
    tap("completenessButton");
    KV_WAIT_TRUE(!checked.isEmpty() && tells(w().status_text()), kPatience)
        << w().status_text().toStdString();
  }
  shoot(state, "main-completeness");

  // After a screen's line told of this state, the service answers again: the panel lists
  // the stick again and the line goes (the service's words too: the screen asks again).
  const auto back_on = [&](const std::string& screen, std::function<QString()> line) {
    come_back();
    after_refresh();
    KV_WAIT_TRUE(!line().contains(words), kPatience) << line().toStdString();
    img = shoot(state, screen + "-back");
  };

  // The event page from its row, and back.
  tap("itemsButton");
  KV_WAIT_TRUE(page_shown("EventSelectionPage"), kPatience);
  KV_WAIT_TRUE(tells(w().event_items_status_text()), kPatience)
      << w().event_items_status_text().toStdString();
  shoot(state, "event-page");
  back_on("event-page", [&] { return w().event_items_status_text(); });
  go_away(away);
  tap("backButton");
  KV_WAIT_TRUE(page_shown("MainPage"), kPatience);

  // The login, and back.
  tap("settingsButton");
  KV_WAIT_TRUE(page_shown("SettingsLoginPage"), kPatience);
  KV_WAIT_TRUE(tells(w().settings_status_text()), kPatience)
      << w().settings_status_text().toStdString();
  img = shoot(state, "login");
  EXPECT_TRUE(has_colour(img, QRect(14, 410, 600, 50), kRed));
  back_on("login", [&] { return w().settings_status_text(); });
  EXPECT_FALSE(has_colour(img, QRect(14, 410, 600, 50), kRed));
  tap("loginBackButton");
  KV_WAIT_TRUE(page_shown("MainPage"), kPatience);
  come_back();

  // The free-space dialog opened as the service goes, and closed.
  after_refresh();
  go_away(away);
  tap("freeSpaceButton");
  KV_WAIT_TRUE(item("freeSpaceFrame") != nullptr, kPatience);
  KV_WAIT_TRUE(tells(w().stick_summary_text()), kPatience)
      << w().stick_summary_text().toStdString();
  shoot(state, "free-space");
  // The service's words stay in the dialog until it is opened again, its own refresh.
  if (away != Away::Error) back_on("free-space", [&] { return w().stick_summary_text(); });
  tap("freeSpaceCancelButton");
  KV_WAIT_TRUE(item("freeSpaceFrame") == nullptr, kPatience);
  come_back();

  // A confirmed format: it ends with the line of the state, and the stick is free again.
  after_refresh();
  go_away(away);
  tap("formatButton");
  tap("formatConfirmButton");
  KV_WAIT_TRUE(tells(w().usb_action_text()) && !w().format_running(), kPatience)
      << w().usb_action_text().toStdString();
  KV_WAIT_TRUE(item("formatDialogFrame") == nullptr, kPatience);
  shoot(state, "format");
  come_back();

  // The folder picker from the settings page, opened as the service goes.
  tap("settingsButton");
  KV_WAIT_TRUE(page_shown("SettingsLoginPage"), kPatience);
  tap("loginButton");  // the empty field: no password is set
  KV_WAIT_TRUE(w().settings_unlocked() && page_shown("SettingsPage"), kPatience);
  QQuickItem* page = item("SettingsPage");
  QQuickItem* folder_button = find_item(page, "folderPickerButton");
  ASSERT_NE(folder_button, nullptr);
  scroll_into_view(page, "settingsScrollView", folder_button, height / 2);
  img = shoot(state, "settings");
  // "📁 Ordner in Nextcloud wählen …" shows: its folder glyph's yellow at its place.
  int folder_y = -1;
  for (int y = 44; y < height - 10 && folder_y < 0; ++y) {
    int glyph = 0;
    for (int x = 22; x < 44; ++x) {
      const QColor px = img.pixelColor(x, y);
      glyph += px.red() > 240 && px.green() > 200 && px.blue() > 80 && px.blue() < 130;
    }
    if (glyph >= 6) folder_y = y;
  }
  ASSERT_GT(folder_y, 0) << "no folder button in " << state << "-settings";
  const QRectF button(folder_button->mapToScene(QPointF(0, 0)), folder_button->size());
  EXPECT_GE(folder_y, button.top());
  EXPECT_LE(folder_y, button.bottom());
  go_away(away);
  tap(folder_button);
  KV_WAIT_TRUE(page_shown("FolderPickerPage"), kPatience);
  KV_WAIT_TRUE(tells(w().folder_picker_status_text()), kPatience)
      << w().folder_picker_status_text().toStdString();
  EXPECT_TRUE(w().folder_rows_list().empty());
  shoot(state, "folder-picker");
  // The service answers again: the level is listed again (the account is missing).
  come_back();
  after_refresh();
  KV_WAIT_TRUE(!w().folder_picker_status_text().contains(words), kPatience)
      << w().folder_picker_status_text().toStdString();
  shoot(state, "folder-picker-back");
  tap("folderPickerBackButton");
  KV_WAIT_TRUE(page_shown("SettingsPage"), kPatience);
  page = item("SettingsPage");
  // "Speichern" as the service goes: why it was not stored; nothing stored anywhere while a
  // service is there (without one, this machine's file takes it).
  {
    QQuickItem* save = find_item(page, "saveButton");
    ASSERT_NE(save, nullptr);
    scroll_into_view(page, "settingsScrollView", save, height / 2);
    go_away(away);
    tap("saveButton");
    const QString stored_here = qt_text(logic::kStoredHereOnlyText);
    // An `Error` is said in the service's words alone, as every refused store is.
    const auto store_said = [&](const QString& line) {
      if (away == Away::Stopped) return line == stored_here;
      if (!line.startsWith("Speichern fehlgeschlagen: ")) return false;
      return away == Away::Error ? line.endsWith(kServiceWords) : tells(line);
    };
    KV_WAIT_TRUE(store_said(w().settings_status_text()), kPatience)
        << w().settings_status_text().toStdString();
    if (away != Away::Stopped) {
      EXPECT_FALSE(std::filesystem::exists(config_file_));
    }
    shoot(state, "settings-store");
    come_back();
    std::error_code ec;
    std::filesystem::remove(config_file_, ec);
  }
  scroll_into_view(page, "settingsScrollView", find_item(page, "headerRow"), 0);
  tap("settingsBackButton");
  KV_WAIT_TRUE(page_shown("MainPage"), kPatience);
  img = shoot(state, "main-back");
  ASSERT_EQ(img.pixelColor(5, 5), kHeader) << "not back on the main page";
}

class ServiceStateScreensLarge : public ServiceStateScreens {
 protected:
  static void SetUpTestSuite() { start_screen("1280x800x24"); }
};

// One state a test: each starts its own window on its own service.
TEST_P(ServiceStateScreens, EveryScreenThatAsksTheServiceAt1024) {
  walk(1024, 600, GetParam());
}

TEST_P(ServiceStateScreensLarge, EveryScreenThatAsksTheServiceAt1280) {
  walk(1280, 800, GetParam());
}

std::string state_name(const ::testing::TestParamInfo<AwayCase>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(States, ServiceStateScreens, ::testing::ValuesIn(kAways), state_name);
INSTANTIATE_TEST_SUITE_P(States, ServiceStateScreensLarge, ::testing::ValuesIn(kAways), state_name);

}  // namespace
}  // namespace korvendal::gui

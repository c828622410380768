// The window on Xvfb at 1024 × 600 against a service that is stopped, hung or slow, clicked with
// xdotool: the settings opened and left without a login keep the main page as it was, and the
// free-space dialog waits for a proposal that takes 8 s. Screenshots go to KV_SHOTS_DIR when set,
// else next to the test.
#include <QElapsedTimer>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "event_cache_fixture.hpp"
#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using testing::find_item;
using namespace std::chrono_literals;

const records::UsbInfo kStick{"/dev/sdb1", "/run/media/korvendal/USB", "vfat"};

using SlowServiceUnderXvfb = testing::XvfbFixture;

// Three event types on the main page, the third chosen, the car-radio box ticked; an older local
// file of this machine holds two other types. The service stops (or hangs); "⚙ Einstellungen",
// then "‹ Zurück" without a login: the main page is as it was.
TEST_F(SlowServiceUnderXvfb, LeavingTheSettingsWithTheServiceAwayKeepsTheMainPage) {
  enum class Away { Stopped, Hung };
  for (const Away away : {Away::Stopped, Away::Hung}) {
    const std::string what = away == Away::Stopped ? "stopped" : "hung";
    SCOPED_TRACE(what);
    session_.reset();
    service_.reset();
    const auto folder = config_file_.parent_path();
    std::filesystem::create_directories(folder);
    auto fx = testing::write_event_cache(folder / "events-cache.json", 40);
    config::Config older = fx.config;
    older.event_types.pop_back();
    older.event_types[1].name = "Konferenzen (alt)";
    older.autoradio_default = false;
    ASSERT_TRUE(config::save_config(older, config_file_).has_value());
    FakeService& svc = start_service();
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{fx.config})});
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
    ASSERT_TRUE(show());
    const QStringList types{"Gottesdienste", "Konferenzen", "Jugend"};
    ASSERT_EQ(w().event_type_names(), types);
    click(item("typeChip2"));
    ASSERT_EQ(w().selected_type_index(), 2);
    click(item("autoradioCheckBox"));
    ASSERT_TRUE(w().autoradio_enabled());
    const auto rows = w().event_rows_list();
    ASSERT_FALSE(rows.empty());
    const QString status = w().status_text();
    EXPECT_FALSE(capture("winset-main-before-settings-service-" + what).isNull());

    service_.reset();
    if (away == Away::Hung) start_service().script("GetConfig", {FakeService::never_answer()});
    click(item("settingsButton"));
    KV_WAIT_TRUE(item("SettingsLoginPage") != nullptr, testing::kPatienceMs);
    next_frame();  // where its button is drawn
    click(item("loginBackButton"));
    KV_WAIT_TRUE(item("MainPage") != nullptr, testing::kPatienceMs);
    // What the way there and back asked of the service has had its answer or its time-out.
    testing::settle(testing::kPatienceMs);
    next_frame();

    EXPECT_EQ(w().event_type_names(), types);
    EXPECT_EQ(w().selected_type_index(), 2);
    EXPECT_TRUE(w().autoradio_enabled());
    EXPECT_EQ(w().event_rows_list(), rows);
    EXPECT_EQ(w().status_text(), status);
    for (int i = 0; i < 3; ++i) {
      QQuickItem* chip = item(QString("typeChip%1").arg(i));
      ASSERT_NE(chip, nullptr);
      EXPECT_EQ(chip->property("text").toString(), types[i]);
    }
    EXPECT_TRUE(item("autoradioCheckBox")->property("checked").toBool());
    EXPECT_FALSE(capture("winset-main-after-settings-service-" + what).isNull());
  }
}

// "Speicher freigeben …" → 5 MB → "Älteste zuerst" on a stick the service needs 8 s to walk, with
// the window's own time-outs: "Ermittle Vorschlag …" stays past the quick time-out, and the
// proposal arrives and is marked.
// "⚙ Einstellungen" with a service that takes the connection and never answers: the login page
// is painted at once with its waiting text (never after the service's time-out), the window
// goes on painting meanwhile, and the page then says that the service does not answer.
TEST_F(SlowServiceUnderXvfb, TheSettingsButtonIsAnsweredAtOnceByAHungService) {
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{config::Config{}})});
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  ASSERT_TRUE(show());
  service_timeouts().quick = 3s;
  service_.reset();
  start_service().script("GetConfig", {FakeService::never_answer()});
  // A frame is told on the render thread: what it writes is shared with it and outlives the test.
  auto clock = std::make_shared<QElapsedTimer>();
  auto frame_at = std::make_shared<std::atomic<qint64>>(-1);
  clock->start();
  QQuickWindow* window = session_->quick_window();
  const auto frames = QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [clock, frame_at] { frame_at->store(clock->elapsed()); }, Qt::DirectConnection);
  testing::LoopGapMeter gaps;
  click(item("settingsButton"));
  KV_WAIT_TRUE(item("SettingsLoginPage") != nullptr, 10'000);
  const qint64 page_at = clock->elapsed();
  // The frame that shows it (asked for, should it have been drawn before it was noticed).
  session_->quick_window()->update();
  KV_WAIT_TRUE(frame_at->load() >= page_at, 2000);
  QObject::disconnect(frames);
  const qint64 painted = frame_at->load();
  EXPECT_LT(painted, 1000);
  EXPECT_EQ(w().settings_status_text(), QString::fromUtf8("Lade Einstellungen …"));
  EXPECT_FALSE(item("loginButton")->property("enabled").toBool());
  EXPECT_FALSE(capture("winio-login-waiting-for-a-hung-service").isNull());
  KV_WAIT_TRUE(w().settings_status_text().startsWith(QString::fromUtf8("Dienst antwortet nicht")),
               10'000);
  EXPECT_LT(gaps.worst(), 500);
  EXPECT_TRUE(item("loginButton")->property("enabled").toBool());
  EXPECT_FALSE(capture("winio-login-after-a-hung-service").isNull());
  std::cerr << "settings tap to painted login page: " << painted << " ms\n";
}

TEST_F(SlowServiceUnderXvfb, TheFreeSpaceDialogWaitsForAnEightSecondProposal) {
  service_timeouts() = ServiceTimeouts{};
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{config::Config{}})});
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  std::vector<records::FreeItem> entries;
  for (int i = 1; i <= 6; ++i)
    entries.push_back({fmt::format("2024-0{}-0{} Gottesdienst", i, i), 1'200'000});
  entries.push_back({"Musik", 600'000});
  svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{entries})});
  svc.script("FreePlan", {FakeService::reply(ipc::resp::FreePlan{{{entries[0].name, 1'200'000},
                                                                  {entries[1].name, 1'200'000},
                                                                  {entries[2].name, 1'200'000},
                                                                  {entries[3].name, 1'200'000},
                                                                  {entries[4].name, 1'200'000}}},
                                             8s)});
  ASSERT_TRUE(show());
  KV_WAIT_TRUE(w().usb_ready(), 10'000);
  click(item("freeSpaceButton"));
  KV_WAIT_TRUE(item("freeSpaceFrame") != nullptr, 5000);
  KV_WAIT_EQ(w().stick_rows_list().size(), entries.size(), 10'000);
  click(item("freeSpaceMbField"));
  xdotool({"type", "5"});
  ASSERT_EQ(w().free_space_mb_text(), "5");
  QStringList summaries;
  QObject::connect(&w(), &AppWindow::stick_summary_text_changed,
                   [&] { summaries.push_back(w().stick_summary_text()); });
  QElapsedTimer t;
  t.start();
  click(item("freeSpaceOldestButton"));
  EXPECT_EQ(w().stick_summary_text(), "Ermittle Vorschlag …");
  // Past the quick time-out of 5 s.
  testing::wait_until([&] { return t.elapsed() > 6000; }, 7000);
  EXPECT_EQ(w().stick_summary_text(), "Ermittle Vorschlag …");
  EXPECT_EQ(item("freeSpaceSummary")->property("text").toString(), "Ermittle Vorschlag …");
  EXPECT_FALSE(capture("winset-free-space-8s-proposal-waiting").isNull());
  KV_WAIT_EQ(w().stick_summary_text(), QString::fromUtf8("7 Einträge · 5 ausgewählt (6 MB)"),
             10'000);
  EXPECT_GE(t.elapsed(), 7900);
  std::vector<bool> marks;
  for (const StickRow& r : w().stick_rows_list()) marks.push_back(r.selected);
  EXPECT_EQ(marks, (std::vector<bool>{true, true, true, true, true, false, false}));
  for (const QString& text : summaries) EXPECT_FALSE(text.contains("nicht erreichbar"));
  EXPECT_FALSE(capture("winset-free-space-8s-proposal-arrived").isNull());
}

// The pages that tell of a service gone silent after the start, at both screen sizes: the
// login's waiting text in grey and the service's silence in red, the event page and the folder
// picker saying that the service does not answer (never an empty event or "Nicht verbunden").
// Pictures: KV_SHOTS_DIR, else next to the test.
class SilentServicePages : public testing::XvfbFixture {
 protected:
  void walk(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto folder = config_file_.parent_path();
    std::filesystem::create_directories(folder);
    auto fx = testing::write_event_cache(folder / "events-cache.json", 12);
    fx.config.nextcloud = {"http://127.0.0.1:9", "anna", "geheim"};
    FakeService& svc = start_service();
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{fx.config})});
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    ASSERT_TRUE(show());
    QQuickWindow* win = session_->quick_window();
    xdotool({"windowsize", "--sync", QString::number(win->winId()), QString::number(width),
             QString::number(height)});
    KV_WAIT_TRUE(win->width() == width && win->height() == height, 10'000);
    KV_WAIT_TRUE(!w().event_rows_list().empty(), 10'000);
    KV_WAIT_TRUE(session_->controller().shared.state->config_snapshot.has_value(), 10'000);

    service_timeouts().quick = 2s;
    service_.reset();
    FakeService& hung = start_service();
    for (const char* name : {"GetConfig", "ListUsb", "ListStick"})
      hung.script(name, {FakeService::never_answer()});

    // The main page: the stick panel and its action line say so, and never "no stick".
    w().eject_usb();
    KV_WAIT_TRUE(w().usb_action_text().startsWith("Dienst antwortet nicht: "), 20'000);
    KV_WAIT_TRUE(w().usb_service_text().startsWith("Dienst antwortet nicht: "), 20'000);
    EXPECT_FALSE(capture("silent-main-page-" + size).isNull());

    // The event page.
    w().show_event_items(0);
    KV_WAIT_TRUE(w().event_items_status_text().startsWith("Dienst antwortet nicht: "), 20'000);
    EXPECT_NE(item("eventItemsStatusLine"), nullptr);
    EXPECT_TRUE(item("eventItemsStatusLine")->isVisible());
    EXPECT_FALSE(capture("silent-event-page-" + size).isNull());
    w().close_event_selection();

    // The login while it waits, and once the service did not answer.
    w().open_settings();
    KV_WAIT_TRUE(item("loginStatusLine") != nullptr, 10'000);
    EXPECT_EQ(item("loginStatusLine")->property("color").value<QColor>(), QColor("#c8ccd2"));
    EXPECT_FALSE(capture("silent-login-waiting-" + size).isNull());
    KV_WAIT_TRUE(w().settings_status_text().startsWith("Dienst antwortet nicht"), 20'000);
    EXPECT_EQ(item("loginStatusLine")->property("color").value<QColor>(), QColor("#d36f6f"));
    EXPECT_FALSE(capture("silent-login-failed-" + size).isNull());

    // The folder picker, from a page the service filled before it fell silent.
    w().set_settings_unlocked(true);
    w().open_folder_picker();
    KV_WAIT_TRUE(w().folder_picker_status_text().startsWith("Dienst antwortet nicht: "), 20'000);
    EXPECT_TRUE(w().folder_rows_list().empty());
    EXPECT_FALSE(capture("silent-folder-picker-" + size).isNull());
    w().close_folder_picker();
  }
};

class SilentServicePagesLarge : public SilentServicePages {
 protected:
  static void SetUpTestSuite() { start_screen("1280x800x24"); }
};

TEST_F(SilentServicePages, SayTheServiceDoesNotAnswerAt1024) {
  walk(1024, 600);
}

TEST_F(SilentServicePagesLarge, SayTheServiceDoesNotAnswerAt1280) {
  walk(1280, 800);
}

}  // namespace
}  // namespace korvendal::gui

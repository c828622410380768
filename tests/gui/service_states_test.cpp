// The three states of the service on every screen that asks it, against the fake service on a
// real socket: a service that answers with an `Error` (its words, "Dienst meldet: …"), one that
// takes the request and never answers ("Dienst antwortet nicht: …") and one that cannot be
// reached ("Dienst nicht erreichbar: …"). No screen takes any of them for a missing stick, and a
// line that told of silence or absence goes as soon as the service answers again, whatever it
// answers, while the service's own words stay.
#include <QTest>
#include <functional>
#include <stdexcept>

#include "event_cache_fixture.hpp"
#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;

const records::UsbInfo kStick{"/dev/sdb1", "/run/media/korvendal/STICK", "vfat"};

enum class Away { Error, Silent, Stopped };

// Each state, its name, and what its lines say.
struct AwayCase {
  Away away;
  const char* name;
  const char* words;
};
constexpr AwayCase kAways[] = {
    {Away::Error, "Error", "Dienst meldet: Testfehler: kaputt"},
    {Away::Silent, "silent", "Dienst antwortet nicht"},
    {Away::Stopped, "stopped", "Dienst nicht erreichbar"},
};

// A screen that asks the service: how it is asked, the line that answers, and what that line says
// once the service answers again after silence or absence.
struct Screen {
  const char* name;
  std::function<void(AppWindow&, Controller&)> ask;
  std::function<QString(const AppWindow&)> line;
  QString afterwards;
};

class ServiceStatesTest : public testing::GuiFixture {
 protected:
  void TearDown() override {
    session_.reset();
    GuiFixture::TearDown();
  }
  // A service that answers everything the screens ask: one stick with one entry, the
  // configuration of the cached events (no Nextcloud account).
  void serve() {
    service_.reset();
    FakeService& svc = start_service();
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{fixture_.config})});
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{{{"Musik", 600'000}}})});
    svc.script("Eject", {FakeService::reply(ipc::resp::Ok{})});
    svc.script("Ping", {FakeService::reply(ipc::resp::Pong{})});
  }
  void go_away(Away away) {
    service_.reset();
    if (away == Away::Stopped) return leave_refusing_socket();
    FakeService& svc = start_service();
    for (const char* name :
         {"GetConfig", "ListUsb", "ListStick", "FormatUsb", "Eject", "CopyEvent", "Status"})
      svc.script(name, {away == Away::Error ? FakeService::error("Testfehler: kaputt")
                                            : FakeService::never_answer()});
  }
  // The window as it was while the service answered: the stick listed, the cached events shown.
  AppWindow& start() {
    std::filesystem::create_directories(config_file_.parent_path());
    fixture_ = testing::write_event_cache(config_file_.parent_path() / "events-cache.json", 12);
    serve();
    auto s = GuiSession::start();
    if (!s) throw std::runtime_error(s.error());
    session_ = std::move(*s);
    AppWindow& w = session_->window();
    (void)testing::wait_until(
        [&] { return w.usb_ready() && !w.event_rows_list().empty() && state().config_snapshot; },
        10'000);
    testing::settle();
    return w;
  }
  Controller& controller() { return session_->controller(); }
  GuiState& state() { return *controller().shared.state; }

  testing::EventCacheFixture fixture_;
  std::unique_ptr<GuiSession> session_;
};

std::vector<Screen> screens() {
  return {
      {"stick panel", [](AppWindow&, Controller& c) { gui_stick_refresh_tick(c); },
       [](const AppWindow& w) { return w.usb_service_text(); }, ""},
      {"copy",
       [](AppWindow& w, Controller& c) {
         c.shared.state->event_selection = EventSelection{"/GD/a", "2024-03-10 Abend"};
         w.copy_event();
       },
       [](const AppWindow& w) { return w.copy_status_text(); }, ""},
      {"completeness", [](AppWindow& w, Controller&) { w.check_completeness(); },
       [](const AppWindow& w) { return w.status_text(); }, ""},
      {"event list", [](AppWindow& w, Controller&) { w.refresh_events(); },
       [](const AppWindow& w) { return w.status_text(); },
       // Loaded again: without an account the list stays as it was.
       QString::fromUtf8("Keine Daten – Zugangsdaten/Zuordnung prüfen.")},
      {"settings", [](AppWindow& w, Controller&) { w.open_settings(); },
       [](const AppWindow& w) { return w.settings_status_text(); }, ""},
      {"login",
       [](AppWindow& w, Controller&) {
         w.set_settings_mode(true);
         w.settings_login("geheim");
       },
       [](const AppWindow& w) { return w.settings_status_text(); }, ""},
      {"event page", [](AppWindow& w, Controller&) { w.show_event_items(0); },
       [](const AppWindow& w) { return w.event_items_status_text(); }, ""},
      {"folder picker",
       [](AppWindow& w, Controller&) {
         w.set_settings_mode(true);
         w.set_settings_unlocked(true);
         w.open_folder_picker();
       },
       [](const AppWindow& w) { return w.folder_picker_status_text(); },
       // Listed again: the service's configuration holds no account.
       "Fehler: Nicht verbunden"},
      {"free space", [](AppWindow& w, Controller&) { w.open_free_space(); },
       [](const AppWindow& w) { return w.stick_summary_text(); },
       QString::fromUtf8("1 Eintrag · 0 ausgewählt (0 MB)")},
      {"format", [](AppWindow& w, Controller&) { w.confirm_format_usb(); },
       [](const AppWindow& w) { return w.usb_action_text(); }, ""},
      {"eject", [](AppWindow& w, Controller&) { w.eject_usb(); },
       [](const AppWindow& w) { return w.usb_action_text(); }, ""},
  };
}

TEST_F(ServiceStatesTest, EveryScreenTellsTheThreeStatesApartAndLinesGoWhenItAnswers) {
  for (const AwayCase& state : kAways) {
    const Away away = state.away;
    for (const Screen& screen : screens()) {
      SCOPED_TRACE(std::string(screen.name) + ", " + state.name);
      AppWindow& w = start();
      ASSERT_TRUE(w.usb_ready());
      const QString label = w.storage_status_text();
      go_away(away);
      screen.ask(w, controller());
      const QString words = QString::fromUtf8(state.words);
      KV_WAIT_TRUE(screen.line(w).contains(words), 20'000);
      const QString said = screen.line(w);
      // Nothing about the sticks is known from it: the stick stays as last listed.
      EXPECT_FALSE(said.contains("Kein Speicher")) << said.toStdString();
      EXPECT_FALSE(said.contains("kein USB-Speicher")) << said.toStdString();
      EXPECT_FALSE(said.contains("Kein USB")) << said.toStdString();
      EXPECT_TRUE(w.usb_ready());
      EXPECT_EQ(w.storage_status_text(), label);
      // The other states' words never stand for this one.
      for (const AwayCase& other : kAways) {
        if (other.away != away) {
          EXPECT_FALSE(said.contains(other.words)) << said.toStdString();
        }
      }

      // The service answers again, a request no screen made.
      serve();
      ASSERT_TRUE(service_request(ipc::req::Ping{}).has_value());
      if (away == Away::Error) {
        // Its own words stay until the screen asks again.
        testing::settle();
        EXPECT_EQ(screen.line(w), said);
      } else {
        KV_WAIT_EQ(screen.line(w), screen.afterwards, 20'000);
      }
      testing::settle();
      session_.reset();
    }
  }
}

// An `Error` of the stick list is no list: the panel shows the service's words beside the stick
// it last listed, greyed, and lists again at its next refresh.
TEST_F(ServiceStatesTest, AnErrorOfTheStickListKeepsTheStickAndGoesWithTheNextList) {
  AppWindow& w = start();
  go_away(Away::Error);
  gui_stick_refresh_tick(controller());
  KV_WAIT_EQ(w.usb_service_text(), QString::fromUtf8("Dienst meldet: Testfehler: kaputt"), 10'000);
  EXPECT_TRUE(w.usb_ready());
  EXPECT_EQ(w.storage_status_text(), "/run/media/korvendal/STICK (vfat)");
  serve();
  gui_stick_refresh_tick(controller());
  KV_WAIT_EQ(w.usb_service_text(), QString(), 10'000);
  EXPECT_TRUE(w.usb_ready());
}

// A proposal walks the whole stick and may take minutes, so it waits on the long time-out; when
// the panel meanwhile finds the service silent, the dialog says so, and says again that it works
// out the proposal once the service answers.
TEST_F(ServiceStatesTest, AProposalWaitingOnASilentServiceSaysSoUntilItAnswers) {
  service_timeouts().slow = std::chrono::minutes(5);
  AppWindow& w = start();
  w.open_free_space();
  KV_WAIT_EQ(w.stick_summary_text(), QString::fromUtf8("1 Eintrag · 0 ausgewählt (0 MB)"), 10'000);
  service_->script("FreePlan", {FakeService::never_answer()});
  service_->script("ListUsb", {FakeService::never_answer()});
  w.set_free_space_mb_text("1");
  w.free_space_preselect(0);
  EXPECT_EQ(w.stick_summary_text(), QString::fromUtf8("Ermittle Vorschlag …"));
  gui_stick_refresh_tick(controller());
  KV_WAIT_TRUE(w.stick_summary_text().startsWith("Dienst antwortet nicht: "), 10'000);
  EXPECT_TRUE(state().free_space_planning);
  service_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  gui_stick_refresh_tick(controller());
  KV_WAIT_EQ(w.stick_summary_text(), QString::fromUtf8("Ermittle Vorschlag …"), 10'000);
  EXPECT_TRUE(state().free_space_planning);
  EXPECT_EQ(w.stick_rows_list().size(), 1u);
}

}  // namespace
}  // namespace korvendal::gui

// The three states of the service on every screen that asks it, against the fake service on a
// real socket: a service that answers with an `Error` (its words, "Dienst meldet: …"), one that
// takes the request and never answers, or reads it and closes or resets the connection (a
// restart: "Dienst antwortet nicht: …"), and one that cannot be reached ("Dienst nicht
// erreichbar: …"). No screen takes any of them for a missing stick. A line that told of silence
// or absence goes as soon as the service answers again, whatever it answers; the service's own
// words go once the service works again: at the panel's next listing, or at the screen's own
// refresh, and a screen without one asks again.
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

enum class Away { Error, Silent, Dropped, Reset, Stopped };

// Each way of going away, its name, and what its lines say.
struct AwayCase {
  Away away;
  const char* name;
  const char* words;
};
constexpr AwayCase kAways[] = {
    {Away::Error, "Error", "Dienst meldet: Testfehler: kaputt"},
    {Away::Silent, "silent", "Dienst antwortet nicht: Zeitüberschreitung"},
    {Away::Dropped, "read and closed",
     "Dienst antwortet nicht: Verbindung ohne Antwort beendet – startet der Dienst neu?"},
    {Away::Reset, "reset", "Dienst antwortet nicht: Verbindung vom Dienst getrennt"},
    {Away::Stopped, "stopped", "Dienst nicht erreichbar"},
};
// The words that tell one state from the others (the three ways of not answering share theirs).
const char* state_words(Away away) {
  switch (away) {
    case Away::Error:
      return "Dienst meldet";
    case Away::Stopped:
      return "Dienst nicht erreichbar";
    default:
      return "Dienst antwortet nicht";
  }
}

// A screen that asks the service: how it is asked, the line that answers, what that line says
// once the service answers again, and the screen's own refresh (none: the panel's listing is
// what puts its line right).
struct Screen {
  const char* name;
  std::function<void(AppWindow&, Controller&)> ask;
  std::function<QString(const AppWindow&)> line;
  QString afterwards;
  std::function<void(AppWindow&, Controller&)> refresh = {};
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
    const fakes::ServiceStep step = [away] {
      switch (away) {
        case Away::Error:
          return FakeService::error("Testfehler: kaputt");
        case Away::Dropped:
          return FakeService::close_without_answer();
        case Away::Reset:
          return FakeService::reset_connection();
        default:
          return FakeService::never_answer();
      }
    }();
    for (const char* name : {"GetConfig", "SetConfig", "ListUsb", "ListStick", "FormatUsb", "Eject",
                             "CopyEvent", "Status"})
      svc.script(name, {step});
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
       QString::fromUtf8("Keine Daten – Zugangsdaten/Zuordnung prüfen."),
       // Its own refresh (the 180 s reload, or a tap).
       [](AppWindow& w, Controller&) { w.refresh_events(); }},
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
       QString::fromUtf8("1 Eintrag · 0 ausgewählt (0 MB)"),
       // Its own refresh: the dialog opened again.
       [](AppWindow& w, Controller&) { w.open_free_space(); }},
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
      const QString words = QString::fromUtf8(state_words(away));
      KV_WAIT_TRUE(screen.line(w).contains(words), 20'000);
      const QString said = screen.line(w);
      // A line that gives the cause gives this one's (lines too narrow for it give the state).
      if (said.contains(words + ":"))
        EXPECT_TRUE(said.contains(QString::fromUtf8(state.words))) << said.toStdString();
      // Nothing about the sticks is known from it: the stick stays as last listed.
      EXPECT_FALSE(said.contains("Kein Speicher")) << said.toStdString();
      EXPECT_FALSE(said.contains("kein USB-Speicher")) << said.toStdString();
      EXPECT_FALSE(said.contains("Kein USB")) << said.toStdString();
      EXPECT_TRUE(w.usb_ready());
      EXPECT_EQ(w.storage_status_text(), label);
      // The other states' words never stand for this one, and no reader's words in English
      // ever stand for any.
      for (const AwayCase& other : kAways) {
        if (state_words(other.away) != state_words(away)) {
          EXPECT_FALSE(said.contains(state_words(other.away))) << said.toStdString();
        }
      }
      EXPECT_FALSE(said.contains("EOF")) << said.toStdString();
      EXPECT_FALSE(said.contains("while parsing")) << said.toStdString();

      // The service answers again, a request no screen made.
      serve();
      ASSERT_TRUE(service_request(ipc::req::Ping{}).has_value());
      if (away == Away::Error) {
        // Its own words stay until the service is seen to work again: the panel's next listing,
        // or the screen's own refresh.
        testing::settle();
        EXPECT_EQ(screen.line(w), said);
        if (screen.refresh)
          screen.refresh(w, controller());
        else
          gui_stick_refresh_tick(controller());
      }
      KV_WAIT_EQ(screen.line(w), screen.afterwards, 20'000);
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

// A store the service takes and drops (read and closed, or reset: a restarting service) did not
// get an answer: the page says so, and neither this machine's file is written nor a file read in
// place of the service's configuration; the load of the store dropped the same way likewise.
TEST_F(ServiceStatesTest, ADroppedStoreSaysTheServiceDidNotAnswerAndWritesNothing) {
  AppWindow& w = start();
  const std::string local = config::config_serialize_pretty(config::Config::defaults());
  testing::write_file(config_file_, local);
  w.open_settings();
  KV_WAIT_TRUE(state().settings_config.has_value(), 10'000);
  w.settings_login("");
  KV_WAIT_TRUE(w.settings_unlocked(), 10'000);
  testing::settle();
  struct Case {
    const char* what;
    const char* request;  // the one dropped
    fakes::ServiceStep step;
    const char* said;
  };
  const Case cases[] = {
      {"store read and closed", "SetConfig", FakeService::close_without_answer(),
       "Speichern fehlgeschlagen: Dienst antwortet nicht: Verbindung ohne Antwort beendet – "
       "startet der Dienst neu?"},
      {"store reset", "SetConfig", FakeService::reset_connection(),
       "Speichern fehlgeschlagen: Dienst antwortet nicht: Verbindung vom Dienst getrennt"},
      {"its load read and closed", "GetConfig", FakeService::close_without_answer(),
       "Speichern fehlgeschlagen: Dienst antwortet nicht: Verbindung ohne Antwort beendet – "
       "startet der Dienst neu?"},
      {"its load reset", "GetConfig", FakeService::reset_connection(),
       "Speichern fehlgeschlagen: Dienst antwortet nicht: Verbindung vom Dienst getrennt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve();
    service_->script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
    service_->script(c.request, {c.step});
    w.set_settings_ha_button_label("neu");
    w.save_settings("", "");
    KV_WAIT_EQ(w.settings_status_text().toStdString(), std::string(c.said), 10'000);
    testing::settle();
    EXPECT_EQ(testing::read_file(config_file_), local);
    // What the main page takes was not stored.
    EXPECT_FALSE(state().saved_homeassistant.has_value());
  }
}

// The line of a tap that the service refused with its words stays while the service answers the
// panel and lists the stick it was about; it goes when the panel no longer lists that stick, or
// when the panel lists again after it got no list. A refused mount goes when other sticks are
// listed.
TEST_F(ServiceStatesTest, ARefusedTapsLineGoesWhenThePanelShowsItsStateEnded) {
  AppWindow& w = start();
  const QString refused = QString::fromUtf8("Auswerfen fehlgeschlagen: Stick wird beschrieben.");
  const auto refuse_eject = [&] {
    service_->script("Eject", {FakeService::error("Stick wird beschrieben.")});
    w.eject_usb();
    KV_WAIT_EQ(w.usb_action_text(), refused, 10'000);
  };
  refuse_eject();
  gui_stick_refresh_tick(controller());
  testing::settle();
  EXPECT_EQ(w.usb_action_text(), refused);
  // The stick is gone: what the line said of it has ended.
  service_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  gui_stick_refresh_tick(controller());
  KV_WAIT_EQ(w.usb_action_text(), QString(), 10'000);

  serve();
  gui_stick_refresh_tick(controller());
  KV_WAIT_TRUE(w.usb_ready(), 10'000);
  refuse_eject();
  // The service fails the panel, then works again: the line goes with its next list.
  service_->script("ListUsb", {FakeService::error("Testfehler: kaputt")});
  gui_stick_refresh_tick(controller());
  KV_WAIT_TRUE(!w.usb_service_text().isEmpty(), 10'000);
  EXPECT_EQ(w.usb_action_text(), refused);
  service_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  gui_stick_refresh_tick(controller());
  KV_WAIT_EQ(w.usb_action_text(), QString(), 10'000);
  EXPECT_TRUE(w.usb_service_text().isEmpty());

  // A refused mount is about the sticks there: it stays while the panel lists the same ones and
  // goes once a stick is plugged in and listed.
  const QString nothing = QString::fromUtf8(
      "Einbinden fehlgeschlagen: Kein nicht eingehängter USB-Datenträger gefunden.");
  service_->script("MountUsb",
                   {FakeService::error("Kein nicht eingehängter USB-Datenträger gefunden.")});
  w.request_mount_usb();
  KV_WAIT_EQ(w.usb_action_text(), nothing, 10'000);
  gui_stick_refresh_tick(controller());
  testing::settle();
  EXPECT_EQ(w.usb_action_text(), nothing);
  const records::UsbInfo plugged{"/dev/sdc1", "/run/media/korvendal/NEU", "vfat"};
  service_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick, plugged}})});
  gui_stick_refresh_tick(controller());
  KV_WAIT_EQ(w.usb_action_text(), QString(), 10'000);
}

}  // namespace
}  // namespace korvendal::gui

// The stick panel's controller against the fake service on a real socket: the label, the 5 s
// refresh, the choice, and the eject, mount and format actions with their texts.
#include <QSignalSpy>
#include <QTest>

#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using fakes::ServiceStep;
using namespace std::chrono_literals;

const records::UsbInfo kA{"/dev/sdb1", "/run/media/korvendal/A", "vfat"};
const records::UsbInfo kB{"/dev/sdc1", "/run/media/korvendal/B", "exfat"};

ServiceStep usb(std::vector<records::UsbInfo> sticks) {
  return FakeService::reply(ipc::resp::Usb{std::move(sticks)});
}

class SticksTest : public testing::GuiFixture {
 protected:
  std::unique_ptr<GuiSession> start() {
    auto s = GuiSession::start();
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
  // Requests of one kind, in order, as sent.
  std::vector<std::string> lines_of(const std::string& name) {
    std::vector<std::string> out;
    const auto names = service_->request_names();
    const auto lines = service_->request_lines();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) out.push_back(lines[i]);
    return out;
  }
  // Runs the event loop until `pred` holds.
  static bool wait_for(const std::function<bool()>& pred, int ms = testing::kPatienceMs) {
    return QTest::qWaitFor(pred, ms);
  }
};

TEST_F(SticksTest, StartUpLabelForNoneOneAndTwoSticks) {
  struct Case {
    std::vector<records::UsbInfo> sticks;
    QString label;
    bool present;
  };
  const Case cases[] = {
      {{}, "", false},
      {{kA}, "/run/media/korvendal/A (vfat)", true},
      {{kA, kB}, "/run/media/korvendal/A (vfat) – 2 Sticks", true},
  };
  for (const Case& c : cases) {
    start_service().script("ListUsb", {usb(c.sticks)});
    auto s = start();
    EXPECT_EQ(s->window().storage_status_text(), c.label);
    EXPECT_EQ(s->window().usb_ready(), c.present);
    s.reset();
    service_.reset();
  }
}

TEST_F(SticksTest, RefreshFillsTheListIndexAndStickNames) {
  auto& svc = start_service();
  svc.script("ListUsb", {usb({kA, kB})});
  svc.script(
      "ListStick",
      {FakeService::reply(ipc::resp::StickItems{{{"2026-01-04 Messe", 10}, {"Konferenz", 20}}})});
  auto s = start();
  AppWindow& w = s->window();
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return w.usb_devices().size() == 2; }));
  EXPECT_EQ(w.usb_devices(), (QStringList{"/run/media/korvendal/A", "/run/media/korvendal/B"}));
  EXPECT_EQ(w.usb_device_index(), 0);
  // The names follow the label (the 300 ms timer hands them to the event list).
  ASSERT_TRUE(wait_for([&] {
    return s->controller().shared.state->stick_names ==
           std::vector<std::string>{"2026-01-04 Messe", "Konferenz"};
  }));
  EXPECT_EQ(lines_of("ListStick").back(), R"({"ListStick":{"root":"/run/media/korvendal/A"}})");

  // Choosing the second stick: the label follows at once, list and index with the next tick.
  w.select_usb_device(1);
  testing::settle();
  EXPECT_EQ(w.storage_status_text(), "/run/media/korvendal/B (exfat) – 2 Sticks");
  EXPECT_EQ(w.usb_device_index(), 0);
  QSignalSpy list_changes(&w, &AppWindow::usb_devices_changed);
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return w.usb_device_index() == 1; }));
  // The same sticks again: the list is not written again (an open chooser stays open).
  ASSERT_TRUE(wait_for([&] {
    const GuiState& st = *s->controller().shared.state;
    return !st.stick_refresh_running->load() && !st.stick_names_running->load();
  }));
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return lines_of("ListStick").size() == 3; }));
  testing::settle();  // its answer handed back
  EXPECT_EQ(list_changes.count(), 0);
  EXPECT_EQ(w.usb_device_index(), 1);
  EXPECT_EQ(lines_of("ListStick").back(), R"({"ListStick":{"root":"/run/media/korvendal/B"}})");

  // A row past the end keeps the choice; a negative row chooses the first.
  w.select_usb_device(5);
  testing::settle();
  EXPECT_EQ(w.storage_status_text(), "/run/media/korvendal/B (exfat) – 2 Sticks");
  w.select_usb_device(-3);
  testing::settle();
  EXPECT_EQ(w.storage_status_text(), "/run/media/korvendal/A (vfat) – 2 Sticks");
}

TEST_F(SticksTest, RefreshWithoutStickEmptiesEverythingAndAsksNoEntries) {
  auto& svc = start_service();
  svc.script("ListUsb", {usb({kA}), usb({})});
  auto s = start();
  AppWindow& w = s->window();
  ASSERT_TRUE(w.usb_ready());
  s->controller().shared.state->stick_names = {"alt"};
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return !w.usb_ready(); }));
  EXPECT_EQ(w.storage_status_text(), "");
  EXPECT_TRUE(w.usb_devices().isEmpty());
  EXPECT_EQ(w.usb_device_index(), 0);
  ASSERT_TRUE(wait_for([&] { return s->controller().shared.state->stick_names.empty(); }));
  EXPECT_TRUE(lines_of("ListStick").empty());
}

// No stick list from the service says nothing about the sticks: the panel keeps the last known
// state (label, chooser, index, the entry names the event list marks copies with) and says why;
// the next answer brings the live state back.
TEST_F(SticksTest, WithoutTheServiceTheLastKnownStickStaysAndTheReasonShows) {
  auto& svc = start_service();
  svc.script("ListUsb", {usb({kA, kB})});
  svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{{{"2026-01-04 Messe", 10}}})});
  auto s = start();
  AppWindow& w = s->window();
  EXPECT_EQ(w.usb_service_text(), "");
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return w.usb_devices().size() == 2; }));
  // The names follow the label (the 300 ms timer hands them to the event list).
  ASSERT_TRUE(wait_for([&] {
    return s->controller().shared.state->stick_names ==
           std::vector<std::string>{"2026-01-04 Messe"};
  }));
  const QString label = "/run/media/korvendal/A (vfat) – 2 Sticks";
  ASSERT_EQ(w.storage_status_text(), label);

  service_.reset();  // the service is gone: its socket with it
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return !w.usb_service_text().isEmpty(); }));
  EXPECT_TRUE(w.usb_service_text().startsWith("Dienst nicht erreichbar: "))
      << w.usb_service_text().toStdString();
  EXPECT_TRUE(w.usb_ready());
  EXPECT_EQ(w.storage_status_text(), label);
  EXPECT_EQ(w.usb_devices(), (QStringList{"/run/media/korvendal/A", "/run/media/korvendal/B"}));
  EXPECT_FALSE(s->controller().shared.stick_names->take().has_value());
  EXPECT_EQ(s->controller().shared.state->stick_names,
            std::vector<std::string>{"2026-01-04 Messe"});
  // A choice or a mount result without a list changes nothing either.
  w.select_usb_device(1);
  testing::settle();
  EXPECT_EQ(w.storage_status_text(), label);
  w.request_mount_usb();
  ASSERT_TRUE(wait_for([&] { return !w.usb_action_text().isEmpty(); }));
  EXPECT_TRUE(w.usb_action_text().startsWith("Dienst nicht erreichbar: "));
  EXPECT_TRUE(w.usb_ready());
  EXPECT_EQ(w.storage_status_text(), label);

  start_service().script("ListUsb", {usb({kB})});
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return w.usb_service_text().isEmpty(); }));
  EXPECT_EQ(w.storage_status_text(), "/run/media/korvendal/B (exfat)");
}

TEST_F(SticksTest, StartUpWithoutTheServiceClaimsNoStick) {
  auto s = start();  // no service at all
  AppWindow& w = s->window();
  EXPECT_TRUE(w.usb_service_text().startsWith("Dienst nicht erreichbar: "))
      << w.usb_service_text().toStdString();
  EXPECT_FALSE(w.usb_ready());
}

TEST_F(SticksTest, ATickIsSkippedWhileThePreviousStillRuns) {
  auto& svc = start_service();
  svc.script("ListUsb", {usb({kA})});
  svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{{}}, 600ms)});
  auto s = start();
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return lines_of("ListStick").size() == 1; }));
  for (int i = 0; i < 3; ++i) gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(
      wait_for([&] { return !s->controller().shared.state->stick_refresh_running->load(); }));
  ASSERT_TRUE(wait_for([&] { return !s->controller().shared.state->stick_names_running->load(); }));
  EXPECT_EQ(lines_of("ListStick").size(), 1u);
  gui_stick_refresh_tick(s->controller());
  EXPECT_TRUE(wait_for([&] { return lines_of("ListStick").size() == 2; }));
}

TEST_F(SticksTest, EjectAndMountTexts) {
  struct Case {
    const char* what;
    ServiceStep answer;
    QString eject_text;
    QString mount_text;
  };
  const Case cases[] = {
      {"ok", FakeService::reply(ipc::resp::Ok{}), "USB-Speicher kann jetzt abgezogen werden.",
       "USB eingebunden."},
      {"error", FakeService::error("Kopiervorgang läuft"),
       "Auswerfen fehlgeschlagen: Kopiervorgang läuft",
       "Einbinden fehlgeschlagen: Kopiervorgang läuft"},
      {"other", FakeService::reply(ipc::resp::Pong{}), "Unerwartete Antwort des Dienstes.",
       "Unerwartete Antwort des Dienstes."},
      {"closed", FakeService::close_without_answer(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& svc = start_service();
    svc.script("ListUsb", {usb({kA, kB})});
    svc.script("Eject", {c.answer});
    svc.script("MountUsb", {c.answer});
    auto s = start();
    AppWindow& w = s->window();
    w.select_usb_device(1);
    testing::settle();
    w.eject_usb();
    ASSERT_TRUE(wait_for([&] { return !w.usb_action_text().isEmpty(); }));
    if (!c.eject_text.isEmpty())
      EXPECT_EQ(w.usb_action_text(), c.eject_text);
    else
      EXPECT_TRUE(
          w.usb_action_text().startsWith("Dienst antwortet nicht: Verbindung ohne Antwort beendet"))
          << w.usb_action_text().toStdString();
    EXPECT_EQ(lines_of("Eject"),
              std::vector<std::string>{R"({"Eject":{"mountpoint":"/run/media/korvendal/B"}})"});

    w.set_usb_action_text("");
    w.set_storage_status_text("alt");
    w.request_mount_usb();
    ASSERT_TRUE(wait_for([&] { return !w.usb_action_text().isEmpty(); }));
    if (!c.mount_text.isEmpty())
      EXPECT_EQ(w.usb_action_text(), c.mount_text);
    else
      EXPECT_TRUE(w.usb_action_text().startsWith("Dienst antwortet nicht: "));
    // The mount result brings the label.
    EXPECT_EQ(w.storage_status_text(), "/run/media/korvendal/B (exfat) – 2 Sticks");
    EXPECT_EQ(lines_of("MountUsb"), std::vector<std::string>{R"("MountUsb")"});
    s.reset();
    service_.reset();
  }
}

// A stick pulled while its entries are still being read (a failing stick answers slowly): the
// panel follows the stick list at the next tick, and the late names of the pulled stick do not
// come back after the tick that found no stick.
TEST_F(SticksTest, APulledStickLeavesThePanelWhileItsListingStillRuns) {
  auto& svc = start_service();
  svc.script("ListUsb", {usb({kA})});
  svc.script("ListStick",
             {FakeService::reply(ipc::resp::StickItems{{{"2026-01-04 Messe", 10}}}, 8000ms)});
  auto s = start();
  AppWindow& w = s->window();
  ASSERT_TRUE(w.usb_ready());
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return lines_of("ListStick").size() == 1; }));
  // The stick is pulled; the timer goes on ticking while its listing hangs.
  svc.script("ListUsb", {usb({})});
  wait_for([&] {
    gui_stick_refresh_tick(s->controller());
    return !w.usb_ready();
  });
  EXPECT_FALSE(w.usb_ready()) << "the panel still shows the pulled stick";
  EXPECT_TRUE(s->controller().shared.state->stick_names_running->load())
      << "the listing had ended before the panel followed";
  EXPECT_EQ(w.storage_status_text(), "");
  // The slow listing of the pulled stick ends: its names are dropped, so the event list marks
  // nothing as copied onto a stick that is not there.
  ASSERT_TRUE(wait_for([&] { return !s->controller().shared.state->stick_names_running->load(); }));
  // The 300 ms timer hands the names to the event list: its step, now.
  gui_apply_loaded(s->controller());
  EXPECT_EQ(s->controller().shared.state->stick_names, std::vector<std::string>{});
}

// While a format runs the stick belongs to it: eject and mount do nothing (the stick it
// unmounted must stay so), and only the format's own result ends the busy state.
TEST_F(SticksTest, DuringAFormatEjectAndMountDoNothing) {
  auto& svc = start_service();
  svc.script("ListUsb", {usb({kA})});
  svc.script("FormatUsb", {FakeService::reply(ipc::resp::Formatted{"Formatiert."}, 2000ms)});
  svc.script("Eject", {FakeService::reply(ipc::resp::Ok{})});
  svc.script("MountUsb", {FakeService::reply(ipc::resp::Ok{})});
  auto s = start();
  AppWindow& w = s->window();
  w.confirm_format_usb();
  ASSERT_TRUE(w.format_running());
  ASSERT_TRUE(wait_for([&] { return lines_of("FormatUsb").size() == 1; }));
  // The service unmounted the stick for the format.
  svc.script("ListUsb", {usb({})});
  gui_stick_refresh_tick(s->controller());
  ASSERT_TRUE(wait_for([&] { return !w.usb_ready(); }));
  w.eject_usb();
  w.request_mount_usb();
  w.confirm_format_usb();
  ASSERT_TRUE(wait_for([&] { return w.format_running(); }));
  EXPECT_EQ(w.usb_action_text(), "Formatiere USB-Speicher …");
  svc.script("ListUsb", {usb({kA})});
  ASSERT_TRUE(wait_for([&] { return !w.format_running(); }));
  EXPECT_EQ(w.usb_action_text(), "Formatiert.");
  // The format's result brings the stick back with it, not only the next tick.
  EXPECT_TRUE(w.usb_ready());
  EXPECT_TRUE(lines_of("Eject").empty());
  EXPECT_TRUE(lines_of("MountUsb").empty());
  EXPECT_EQ(lines_of("FormatUsb").size(), 1u);
}

TEST_F(SticksTest, EjectWithoutStick) {
  start_service().script("ListUsb", {usb({})});
  auto s = start();
  s->window().eject_usb();
  ASSERT_TRUE(wait_for([&] { return !s->window().usb_action_text().isEmpty(); }));
  EXPECT_EQ(s->window().usb_action_text(), "Kein USB-Speicher zum Auswerfen.");
  EXPECT_TRUE(lines_of("Eject").empty());
}

TEST_F(SticksTest, FormatTextsAndBusyFlag) {
  struct Case {
    const char* what;
    ServiceStep answer;
    QString text;
  };
  const Case cases[] = {
      {"formatted", FakeService::reply(ipc::resp::Formatted{"Formatiert: /dev/sdb (USB)"}),
       "Formatiert: /dev/sdb (USB)"},
      {"error", FakeService::error("umount fehlgeschlagen"), "Fehler: umount fehlgeschlagen"},
      {"other", FakeService::reply(ipc::resp::Ok{}), "Unerwartete Antwort des Dienstes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& svc = start_service();
    svc.script("ListUsb", {usb({kA})});
    svc.script("FormatUsb", {[&] {
                 ServiceStep st = c.answer;
                 st.delay = 300ms;
                 return st;
               }()});
    auto s = start();
    AppWindow& w = s->window();
    w.confirm_format_usb();
    EXPECT_TRUE(w.format_running());
    EXPECT_EQ(w.usb_action_text(), "Formatiere USB-Speicher …");
    ASSERT_TRUE(wait_for([&] { return !w.format_running(); }));
    EXPECT_EQ(w.usb_action_text(), c.text);
    EXPECT_EQ(lines_of("FormatUsb"),
              std::vector<std::string>{R"({"FormatUsb":{"device":"/dev/sdb1","label":"USB"}})"});
    s.reset();
    service_.reset();
  }
}

TEST_F(SticksTest, FormatIsPinnedToTheStickTheDialogShowed) {
  auto& svc = start_service();
  // The label shows A; before the user confirms, B is plugged in and listed first.
  svc.script("ListUsb", {usb({kA}), usb({kB, kA})});
  svc.script("FormatUsb", {FakeService::reply(ipc::resp::Formatted{"fertig"})});
  auto s = start();
  AppWindow& w = s->window();
  ASSERT_EQ(w.storage_status_text(), "/run/media/korvendal/A (vfat)");
  w.confirm_format_usb();
  ASSERT_TRUE(wait_for([&] { return !w.format_running(); }));
  EXPECT_EQ(w.usb_action_text(), "fertig");
  EXPECT_EQ(lines_of("FormatUsb"),
            std::vector<std::string>{R"({"FormatUsb":{"device":"/dev/sdb1","label":"USB"}})"});
}

TEST_F(SticksTest, AConfirmedStickThatIsGoneIsNotFormatted) {
  const std::vector<std::vector<records::UsbInfo>> after = {
      {},                                                 // pulled
      {kB},                                               // another stick instead
      {{"/dev/sdd1", "/run/media/korvendal/A", "vfat"}},  // another device at the same place
  };
  for (const auto& sticks : after) {
    auto& svc = start_service();
    svc.script("ListUsb", {usb({kA}), usb(sticks)});
    svc.script("FormatUsb", {FakeService::reply(ipc::resp::Formatted{"falsch"})});
    auto s = start();
    AppWindow& w = s->window();
    w.confirm_format_usb();
    ASSERT_TRUE(wait_for([&] { return !w.format_running(); }));
    EXPECT_EQ(w.usb_action_text(), "Kein USB-Gerät gefunden.");
    EXPECT_TRUE(lines_of("FormatUsb").empty());
    s.reset();
    service_.reset();
  }
  // Nothing was ever labelled (no stick at start-up): no request either.
  start_service().script("ListUsb", {usb({}), usb({kA})});
  auto s = start();
  s->window().confirm_format_usb();
  ASSERT_TRUE(wait_for([&] { return !s->window().format_running(); }));
  EXPECT_EQ(s->window().usb_action_text(), "Kein USB-Gerät gefunden.");
  EXPECT_TRUE(lines_of("FormatUsb").empty());
}

TEST_F(SticksTest, LongRequestsOutliveTheQuickTimeOut) {
  // Eject answers after the quick time-out (400 ms here) but within the long one.
  auto& svc = start_service();
  svc.script("ListUsb", {usb({kA})});
  svc.script("Eject", {FakeService::reply(ipc::resp::Ok{}, 900ms)});
  auto s = start();
  s->window().eject_usb();
  ASSERT_TRUE(wait_for([&] { return !s->window().usb_action_text().isEmpty(); }));
  EXPECT_EQ(s->window().usb_action_text(), "USB-Speicher kann jetzt abgezogen werden.");
}

}  // namespace
}  // namespace korvendal::gui

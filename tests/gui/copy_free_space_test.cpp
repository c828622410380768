// Copying and the free-space dialog's controller against a fake service on a real socket: the
// texts the user sees, the property writes in order, and which requests are sent.
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using fakes::ServiceStep;

const records::UsbInfo kStick{"/dev/sdb1", "/run/media/korvendal/STICK", "vfat"};
const EventSelection kEvent{"/GD/2024/2024-03-10 Abend", "2024-03-10 Abend"};

ipc::resp::Status status(bool active, std::uint64_t done, std::uint64_t total, std::string current,
                         std::optional<std::string> error = std::nullopt) {
  return ipc::resp::Status{records::CopyStatus{active, done, total, std::move(current), error}};
}

// The requests of `svc` after the start-up's, decoded.
std::vector<ipc::Request> requests_since(const FakeService& svc, std::size_t from) {
  std::vector<ipc::Request> out;
  const auto lines = svc.request_lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    auto r = ipc::parse_request(lines[i]);
    if (!r) throw std::runtime_error("unreadable request: " + lines[i]);
    if (std::holds_alternative<ipc::req::GetConfig>(*r)) continue;
    out.push_back(std::move(*r));
  }
  return out;
}

// The start-up's event-list worker reads the configuration at its own pace: GetConfig is never
// the subject here.
std::vector<std::string> names_since(const FakeService& svc, std::size_t from) {
  const auto names = svc.request_names();
  std::vector<std::string> out;
  for (std::size_t i = from; i < names.size(); ++i)
    if (names[i] != "GetConfig") out.push_back(names[i]);
  return out;
}

std::size_t count_of(const FakeService& svc, const std::string& name) {
  return static_cast<std::size_t>(std::ranges::count(svc.request_names(), name));
}

class CopyFreeSpaceTest : public testing::GuiFixture {
 protected:
  void SetUp() override {
    GuiFixture::SetUp();
    svc_ = &start_service();
  }
  void TearDown() override {
    session_.reset();
    GuiFixture::TearDown();
  }
  AppWindow& start() {
    auto s = GuiSession::start([this](AppWindow& w) { watch(w); });
    if (!s) throw std::runtime_error(s.error());
    session_ = std::move(*s);
    // The start-up's own requests are not the subject here.
    mark_ = svc_->request_lines().size();
    writes_.clear();
    return session_->window();
  }
  Controller& controller() { return session_->controller(); }
  GuiState& state() { return *controller().shared.state; }
  std::vector<std::string> sent() const { return names_since(*svc_, mark_); }
  std::vector<ipc::Request> sent_requests() const { return requests_since(*svc_, mark_); }
  void remark() {
    mark_ = svc_->request_lines().size();
    writes_.clear();
  }

  // Lets the workers' results in until `done()` holds: posted events only, so the session's
  // timers (the 400 ms poll among them) do not run meanwhile.
  template <typename Pred>
  void settle(Pred done) {
    ASSERT_TRUE(korvendal::testing::eventually(
        [&] {
          QCoreApplication::sendPostedEvents();
          return done();
        },
        korvendal::testing::kPatience, std::chrono::milliseconds(2)))
        << "a worker did not report back";
  }
  // One status poll, waited for.
  void poll() {
    gui_copy_status_poll(controller());
    settle([this] { return !state().copy_poll_running->load(); });
  }
  void settle_free_space() {
    settle([this] { return !state().free_space_busy; });
  }
  void settle_plan() {
    settle([this] { return !state().free_space_planning; });
  }

  // Records the copy and free-space properties as "name=value" in write order.
  void watch(AppWindow& w) {
    auto* log = &writes_;
    QObject::connect(&w, &AppWindow::copy_active_changed, [log, &w] {
      log->push_back(QString("copy_active=%1").arg(w.copy_active() ? "true" : "false"));
    });
    QObject::connect(&w, &AppWindow::copy_done_changed,
                     [log, &w] { log->push_back(QString("copy_done=%1").arg(w.copy_done())); });
    QObject::connect(&w, &AppWindow::copy_total_changed,
                     [log, &w] { log->push_back(QString("copy_total=%1").arg(w.copy_total())); });
    QObject::connect(&w, &AppWindow::copy_progress_changed, [log, &w] {
      log->push_back(QString("copy_progress=%1").arg(w.copy_progress()));
    });
    QObject::connect(&w, &AppWindow::copy_status_text_changed,
                     [log, &w] { log->push_back("copy_status_text=" + w.copy_status_text()); });
  }

  FakeService* svc_ = nullptr;
  std::unique_ptr<GuiSession> session_;
  std::size_t mark_ = 0;
  QStringList writes_;
};

// --- Copy start --------------------------------------------------------------------------------

struct StartCase {
  const char* name;
  bool event;
  std::vector<records::UsbInfo> sticks;
  std::optional<ServiceStep> answer;  // CopyEvent; none: the service is not there
  const char* text;
  std::vector<std::string> requests;
  bool running;
};

TEST_F(CopyFreeSpaceTest, CopyStartTable) {
  const StartCase cases[] = {
      {"no event",
       false,
       {kStick},
       FakeService::reply(ipc::resp::Ok{}),
       "Keine Veranstaltung gewählt.",
       {},
       false},
      {"no stick",
       true,
       {},
       FakeService::reply(ipc::resp::Ok{}),
       "Kein USB-Speicher erkannt.",
       {"ListUsb"},
       false},
      {"started",
       true,
       {kStick},
       FakeService::reply(ipc::resp::Ok{}),
       "Wird vorbereitet …",
       {"ListUsb", "CopyEvent"},
       true},
      {"busy",
       true,
       {kStick},
       FakeService::error("Es läuft bereits ein Kopiervorgang."),
       "Fehler: Es läuft bereits ein Kopiervorgang.",
       {"ListUsb", "CopyEvent"},
       false},
      {"stick gone",
       true,
       {kStick},
       FakeService::error("Ziel ist kein eingehängter USB-Stick."),
       "Fehler: Ziel ist kein eingehängter USB-Stick.",
       {"ListUsb", "CopyEvent"},
       false},
      {"other reply",
       true,
       {kStick},
       FakeService::reply(ipc::resp::Pong{}),
       "Unerwartete Antwort des Dienstes.",
       {"ListUsb", "CopyEvent"},
       false},
      {"closed without answer",
       true,
       {kStick},
       FakeService::close_without_answer(),
       nullptr,
       {"ListUsb", "CopyEvent"},
       false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{c.sticks})});
    svc_->script("CopyEvent", {*c.answer});
    AppWindow& w = start();
    if (c.event) state().event_selection = kEvent;
    // Every text the line showed: the service's silence is said only until it answers again,
    // which the panel's next listing may do before the test looks.
    QStringList shown;
    const auto seen = QObject::connect(&w, &AppWindow::copy_status_text_changed,
                                       [&] { shown.push_back(w.copy_status_text()); });
    w.copy_event();
    testing::settle();
    QObject::disconnect(seen);
    if (c.text) {
      EXPECT_EQ(w.copy_status_text(), QString::fromUtf8(c.text));
    } else {
      // Taken and dropped: the service did not answer.
      EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const QString& t) {
        return t.startsWith("Dienst antwortet nicht: Verbindung ohne Antwort beendet");
      })) << shown.join(" | ").toStdString();
    }
    EXPECT_EQ(sent(), c.requests);
    EXPECT_EQ(w.copy_active(), c.running);
    EXPECT_EQ(*controller().shared.copy_running, c.running);
    session_.reset();
  }
}

TEST_F(CopyFreeSpaceTest, CopyStartSendsTheEventStickAlbumAndCarRadioFlag) {
  svc_->script("ListUsb",
               {FakeService::reply(ipc::resp::Usb{{kStick, {"/dev/sdc1", "/media/b", "exfat"}}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  AppWindow& w = start();
  // An earlier copy's values: the start writes them afresh, in order.
  w.set_copy_done(5);
  w.set_copy_total(9);
  w.set_copy_progress(0.5f);
  writes_.clear();
  state().event_selection = EventSelection{"/GD/Ohne Datum", ""};
  w.set_autoradio_enabled(true);
  w.copy_event();
  // The start waits for the service on a worker; the row says so at once.
  EXPECT_EQ(writes_, (QStringList{"copy_status_text=Wird vorbereitet …"}));
  testing::settle();
  const auto reqs = sent_requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto* copy = std::get_if<ipc::req::CopyEvent>(&reqs[1]);
  ASSERT_NE(copy, nullptr);
  // The album goes as it is, also when empty.
  EXPECT_EQ(*copy, (ipc::req::CopyEvent{"/GD/Ohne Datum", kStick.mountpoint, "", true}));
  EXPECT_EQ(writes_, (QStringList{"copy_status_text=Wird vorbereitet …", "copy_active=true",
                                  "copy_done=0", "copy_total=0", "copy_progress=0"}));
}

TEST_F(CopyFreeSpaceTest, ServiceGoneGivesTheTransportText) {
  AppWindow& w = start();
  svc_ = nullptr;
  service_.reset();  // nothing listens any more
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  // Without a service nothing is known of the sticks: the line says so, never "no stick".
  EXPECT_TRUE(w.copy_status_text().startsWith("Dienst nicht erreichbar: "))
      << w.copy_status_text().toStdString();
  const QString why = w.copy_status_text();
  w.cancel_copy(false);
  EXPECT_EQ(w.copy_status_text(), "Wird abgebrochen …");
  testing::settle();
  // No copy of ours runs: the cancel's text does not stay.
  EXPECT_EQ(w.copy_status_text(), why);
}

// --- Status poll -------------------------------------------------------------------------------

TEST_F(CopyFreeSpaceTest, PollFollowsTheCopyUntilItEnds) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script(
      "Status",
      {FakeService::reply(status(true, 0, 3, "01.mp3")),
       FakeService::reply(status(true, 1, 3, "02.mp3")), FakeService::close_without_answer(),
       FakeService::reply(ipc::resp::Pong{}), FakeService::reply(status(false, 3, 3, "03.mp3"))});
  AppWindow& w = start();
  // Idle: no request.
  poll();
  EXPECT_TRUE(sent().empty());

  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  remark();
  poll();
  EXPECT_EQ(writes_, (QStringList{"copy_total=3", "copy_status_text=01.mp3"}));
  poll();
  EXPECT_EQ(w.copy_done(), 1);
  EXPECT_FLOAT_EQ(w.copy_progress(), 1.0f / 3.0f);
  EXPECT_EQ(w.copy_status_text(), "02.mp3");
  // A dropped connection and a wrong reply change nothing; the poll goes on.
  writes_.clear();
  poll();
  poll();
  EXPECT_TRUE(writes_.isEmpty());
  EXPECT_TRUE(w.copy_active());
  poll();
  EXPECT_EQ(writes_, (QStringList{"copy_done=3", "copy_progress=1", "copy_status_text=03.mp3",
                                  "copy_active=false"}));
  EXPECT_FALSE(*controller().shared.copy_running);
  // Idle again: the last values stay and nothing is asked.
  const auto before = sent().size();
  poll();
  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(w.copy_status_text(), "03.mp3");
  EXPECT_EQ(sent(), (std::vector<std::string>{"Status", "Status", "Status", "Status", "Status"}));
}

TEST_F(CopyFreeSpaceTest, PollShowsTheErrorAfterTheLastItem) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status",
               {FakeService::reply(status(false, 0, 0, "02.mp3", "Prüfsumme stimmt nicht"))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  writes_.clear();
  poll();
  // total 0: progress stays 0, no division.
  EXPECT_EQ(writes_, (QStringList{"copy_status_text=02.mp3", "copy_active=false",
                                  "copy_status_text=Fehler: Prüfsumme stimmt nicht"}));
  EXPECT_EQ(w.copy_progress(), 0.0f);
}

TEST_F(CopyFreeSpaceTest, SecondStartWhileCopyingKeepsFollowingTheFirst) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{}),
                             FakeService::error("Es läuft bereits ein Kopiervorgang.")});
  svc_->script("Status", {FakeService::reply(status(true, 2, 4, "c.mp3"))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  w.copy_event();
  testing::settle();
  EXPECT_EQ(w.copy_status_text(), "Fehler: Es läuft bereits ein Kopiervorgang.");
  EXPECT_TRUE(w.copy_active());
  poll();
  EXPECT_EQ(w.copy_status_text(), "c.mp3");
  EXPECT_FLOAT_EQ(w.copy_progress(), 0.5f);
}

TEST_F(CopyFreeSpaceTest, CancelSendsTheRollbackFlagAndLeavesTheStateToThePoll) {
  svc_->script("CancelCopy", {FakeService::reply(ipc::resp::Ok{}), FakeService::error("nein")});
  AppWindow& w = start();
  w.cancel_copy(false);
  EXPECT_EQ(w.copy_status_text(), "Wird abgebrochen …");
  testing::settle();
  // Without a copy of ours nothing would end the cancel's text: the line gets back what it said.
  EXPECT_EQ(w.copy_status_text(), "");
  w.set_copy_status_text("x");
  w.cancel_copy(true);
  testing::settle();
  EXPECT_EQ(w.copy_status_text(), "x");
  const auto reqs = sent_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(std::get<ipc::req::CancelCopy>(reqs[0]).rollback, false);
  EXPECT_EQ(std::get<ipc::req::CancelCopy>(reqs[1]).rollback, true);
  EXPECT_FALSE(w.copy_active());
  EXPECT_FALSE(*controller().shared.copy_running);
}

// A service that does not answer ListUsb (or is not there) says nothing about the sticks: every
// screen that looks a stick up says so in the panel's words, never that no stick is there, and
// the line goes once the service answers again (the free-space dialog then lists the stick).
TEST_F(CopyFreeSpaceTest, ASilentStickListIsNeverTakenForAMissingStick) {
  struct Case {
    const char* what;
    void (*act)(AppWindow&);
    QString (*line)(const AppWindow&);
    const char* afterwards;
  };
  const Case cases[] = {
      {"copy", [](AppWindow& w) { w.copy_event(); },
       [](const AppWindow& w) { return w.copy_status_text(); }, ""},
      {"free space", [](AppWindow& w) { w.open_free_space(); },
       [](const AppWindow& w) { return w.stick_summary_text(); },
       "1 Eintrag · 0 ausgewählt (0 MB)"},
      {"eject", [](AppWindow& w) { w.eject_usb(); },
       [](const AppWindow& w) { return w.usb_action_text(); }, ""},
      {"format", [](AppWindow& w) { w.confirm_format_usb(); },
       [](const AppWindow& w) { return w.usb_action_text(); }, ""},
      {"completeness", [](AppWindow& w) { w.check_completeness(); },
       [](const AppWindow& w) { return w.status_text(); }, ""},
  };
  AppWindow& w = start();
  testing::settle();
  state().event_selection = kEvent;
  for (const bool stopped : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (stopped ? ", stopped" : ", hung"));
      if (stopped) {
        svc_ = nullptr;
        leave_refusing_socket();
      } else {
        svc_->script("ListUsb", {FakeService::never_answer()});
      }
      c.act(w);
      testing::settle();
      const QString said = c.line(w);
      // The completeness line names itself first.
      EXPECT_TRUE(said.contains(stopped ? "Dienst nicht erreichbar" : "Dienst antwortet nicht"))
          << said.toStdString();
      EXPECT_FALSE(w.format_running());
      // The service answers again: the panel's next refresh puts the line right.
      if (stopped) svc_ = &start_service();
      svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
      svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{{{"Musik", 600'000}}})});
      gui_refresh_sticks(controller().shared);
      testing::settle();
      EXPECT_EQ(w.usb_service_text(), "");
      EXPECT_EQ(c.line(w), QString::fromUtf8(c.afterwards));
    }
  }
}

// A cancel the service refuses because the copy is already finishing is said under the copy's
// row in the service's words until the copy has ended, and then the copy's own ending shows. The
// dialog's line goes on following the copy.
TEST_F(CopyFreeSpaceTest, ARefusedCancelIsShownAndTheCopysEndingFollows) {
  const std::string refused = "Abbruch nicht mehr möglich – der Kopiervorgang wird abgeschlossen.";
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("CancelCopy", {FakeService::error(refused)});
  svc_->script("Status", {FakeService::reply(status(true, 3, 3, "Prüfe 03.mp3 …")),
                          FakeService::reply(status(true, 3, 3, "Übernehme …")),
                          FakeService::reply(status(false, 3, 3, "Fertig: 2024-03-10 Abend"))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  poll();
  w.cancel_copy(false);
  EXPECT_TRUE(w.copy_cancelling());
  testing::settle();
  EXPECT_FALSE(w.copy_cancelling());
  EXPECT_EQ(w.copy_cancel_text(), QString::fromStdString(refused));
  EXPECT_EQ(w.copy_status_text(), "Prüfe 03.mp3 …");
  // The job goes on: the refusal stays however the service answers, until the copy has ended.
  poll();
  EXPECT_EQ(w.copy_cancel_text(), QString::fromStdString(refused));
  EXPECT_EQ(w.copy_status_text(), "Übernehme …");
  EXPECT_TRUE(w.copy_active());
  poll();
  EXPECT_FALSE(w.copy_active());
  EXPECT_EQ(w.copy_cancel_text(), "");
  EXPECT_EQ(w.copy_status_text(), "Fertig: 2024-03-10 Abend");
}

// A cancel that did not reach the service (it took the connection and said nothing, or nobody
// serves the socket) is said under the row while that lasts: once the service answers again the
// line goes, and the row offers the cancel again.
TEST_F(CopyFreeSpaceTest, ACancelThatDidNotArriveIsSaidUntilTheServiceAnswers) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("CancelCopy", {FakeService::never_answer()});
  svc_->script("Status", {FakeService::reply(status(true, 1, 3, "Kopiere 01.mp3"))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  poll();
  w.cancel_copy(true);
  settle([&] { return !w.copy_cancelling(); });
  EXPECT_TRUE(w.copy_cancel_text().startsWith("Dienst antwortet nicht: "))
      << w.copy_cancel_text().toStdString();
  EXPECT_EQ(w.copy_status_text(), "Kopiere 01.mp3");
  EXPECT_TRUE(w.copy_active());
  poll();
  EXPECT_EQ(w.copy_cancel_text(), "");
  EXPECT_TRUE(w.copy_active());
}

// The cancel dialog outlives the copy row: a copy that ended while it was open keeps its ending.
TEST_F(CopyFreeSpaceTest, ACancelAfterTheCopyEndedLeavesItsEnding) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("CancelCopy", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(false, 3, 3, "Fertig: 2024-03-10 Abend"))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  poll();
  ASSERT_FALSE(w.copy_active());
  w.cancel_copy(true);
  testing::settle();
  EXPECT_EQ(w.copy_status_text(), "Fertig: 2024-03-10 Abend");
  EXPECT_FALSE(w.copy_cancelling());
}

// The cancel shows at once and stays until the copy has ended, however long the job takes to
// stop; the row offers no second cancel meanwhile.
TEST_F(CopyFreeSpaceTest, ACancelShowsAtOnceAndUntilTheCopyHasEnded) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("CancelCopy", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 1, 4, "Lade 02 …")),
                          FakeService::reply(status(true, 2, 4, "Kopiere auf USB …")),
                          FakeService::reply(status(false, 2, 4, "Abgebrochen"))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  poll();
  ASSERT_EQ(w.copy_status_text(), "Lade 02 …");
  EXPECT_FALSE(w.copy_cancelling());
  w.cancel_copy(false);
  testing::settle();
  EXPECT_TRUE(w.copy_cancelling());
  EXPECT_EQ(w.copy_status_text(), "Wird abgebrochen …");
  // The job still copies its current item: the counts follow, the cancel text stays.
  poll();
  EXPECT_EQ(w.copy_done(), 2);
  EXPECT_TRUE(w.copy_cancelling());
  EXPECT_EQ(w.copy_status_text(), "Wird abgebrochen …");
  poll();
  EXPECT_FALSE(w.copy_active());
  EXPECT_FALSE(w.copy_cancelling());
  EXPECT_EQ(w.copy_status_text(), "Abgebrochen");
  // Without a followed copy nothing would end a cancelling state: none begins.
  w.cancel_copy(true);
  testing::settle();
  EXPECT_FALSE(w.copy_cancelling());
  // A new copy starts without the old cancel.
  w.set_copy_cancelling(true);
  w.copy_event();
  testing::settle();
  EXPECT_TRUE(w.copy_active());
  EXPECT_FALSE(w.copy_cancelling());
}

// --- A copy that ends without an outcome -----------------------------------------------------

const QString kRestartedText =
    "Kopieren unterbrochen – der Dienst wurde neu gestartet. Bitte die Veranstaltung erneut "
    "kopieren.";
const QString kLostText =
    "Kopieren unterbrochen – der Dienst ist nicht erreichbar. Bitte die Veranstaltung erneut "
    "kopieren, sobald er wieder läuft.";

// The service was restarted under the copy: its status knows no copy at all (not active, no
// item, no error). The window says the copy was interrupted instead of dropping the row silently.
TEST_F(CopyFreeSpaceTest, ACopyWhoseServiceRestartedSaysItWasInterrupted) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 1, 3, "Kopiere auf USB …")),
                          FakeService::reply(status(false, 0, 0, ""))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  poll();
  ASSERT_TRUE(w.copy_active());
  writes_.clear();
  poll();
  EXPECT_EQ(writes_, (QStringList{"copy_active=false", "copy_status_text=" + kRestartedText}));
  EXPECT_FALSE(*controller().shared.copy_running);
  // Idle again: nothing more is asked.
  const auto before = sent().size();
  poll();
  EXPECT_EQ(sent().size(), before);
}

// Nobody serves the socket any more: the service that ran the copy is gone. A short gap (a
// restart under way) is waited out; after that the copy counts as interrupted.
TEST_F(CopyFreeSpaceTest, ACopyWhoseServiceStaysAwaySaysItWasInterrupted) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 1, 3, "Kopiere auf USB …"))});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  poll();
  state().copy_lost_after = std::chrono::milliseconds(300);
  svc_ = nullptr;
  service_.reset();
  poll();
  EXPECT_TRUE(w.copy_active());
  EXPECT_EQ(w.copy_status_text(), "Kopiere auf USB …");
  QElapsedTimer t;
  t.start();
  settle([&] { return t.elapsed() > 350; });
  poll();
  EXPECT_FALSE(w.copy_active());
  EXPECT_FALSE(*controller().shared.copy_running);
  EXPECT_EQ(w.copy_status_text(), kLostText);
  // The service is back: the line no longer waits for it, and the copy is still lost.
  svc_ = &start_service();
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  gui_refresh_sticks(controller().shared);
  settle([&] { return w.copy_status_text() == kRestartedText; });
  EXPECT_EQ(w.usb_service_text(), "");
}

// A service that took the request and did not answer in time is still there and may still be
// copying: the window goes on following it, as before.
TEST_F(CopyFreeSpaceTest, AServiceThatDoesNotAnswerKeepsTheCopyFollowed) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::never_answer()});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  state().copy_lost_after = std::chrono::milliseconds(0);
  poll();
  poll();
  EXPECT_TRUE(w.copy_active());
  EXPECT_EQ(w.copy_status_text(), "Wird vorbereitet …");
}

TEST_F(CopyFreeSpaceTest, TheTimerPollsOnlyWhileACopyRuns) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 1, 2, "a.mp3")),
                          FakeService::reply(status(false, 2, 2, "b.mp3"))});
  AppWindow& w = start();
  auto polls = [this] { return std::ranges::count(sent(), std::string("Status")); };
  // Nothing coming is what is tested: two of the 400 ms poll's turns pass without a poll.
  QTest::qWait(900);
  EXPECT_EQ(polls(), 0);
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  KV_WAIT_EQ(w.copy_active(), false, 5000);
  EXPECT_EQ(w.copy_status_text(), "b.mp3");
  remark();
  QTest::qWait(900);  // the same after the copy
  EXPECT_EQ(polls(), 0);
}

// --- Free-space dialog -------------------------------------------------------------------------

const std::vector<records::FreeItem> kEntries{
    {"2023-01-01 Neujahr", 1'500'000}, {"2024-03-10 Abend", 600'000}, {"Musik", 600'000}};

std::vector<bool> marks(const AppWindow& w) {
  std::vector<bool> out;
  for (const StickRow& r : w.stick_rows_list()) out.push_back(r.selected);
  return out;
}

TEST_F(CopyFreeSpaceTest, OpenListsTheStickWithoutMarks) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries}),
                             FakeService::reply(ipc::resp::StickItems{{}})});
  AppWindow& w = start();
  state().stick_items = {{"alt", 1, true}};
  w.open_free_space();
  settle_free_space();
  EXPECT_EQ(w.stick_rows_list(), (std::vector<StickRow>{{"2023-01-01 Neujahr", "1 MB", false},
                                                        {"2024-03-10 Abend", "0 MB", false},
                                                        {"Musik", "0 MB", false}}));
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 0 ausgewählt (0 MB)");
  EXPECT_EQ(state().free_space_root, kStick.mountpoint);
  const auto reqs = sent_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(std::get<ipc::req::ListStick>(reqs[1]).root, kStick.mountpoint);
  // Two small entries marked: the rows say 0 MB each, the summary counts their sum.
  w.free_space_toggle(1);
  w.free_space_toggle(2);
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 2 ausgewählt (1 MB)");
  // Reopening reloads and clears the marks; an empty stick has its own text.
  w.open_free_space();
  settle_free_space();
  EXPECT_TRUE(w.stick_rows_list().empty());
  EXPECT_EQ(w.stick_summary_text(), "Keine löschbaren Einträge auf dem Stick.");
}

TEST_F(CopyFreeSpaceTest, OpenWithoutStickEmptiesTheListAndSaysSo) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  AppWindow& w = start();
  state().free_space_root = "/alt";
  state().stick_items = {{"alt", 1, true}};
  w.open_free_space();
  settle_free_space();
  EXPECT_TRUE(w.stick_rows_list().empty());
  EXPECT_EQ(w.stick_summary_text(), "Kein USB-Speicher erkannt.");
  EXPECT_TRUE(state().free_space_root.empty());
  // Marks from before cannot be deleted: there is no root.
  state().stick_items = {{"alt", 1, true}};
  w.delete_selected();
  EXPECT_EQ(w.stick_summary_text(), "Nichts ausgewählt.");
  EXPECT_EQ(sent(), (std::vector<std::string>{"ListUsb"}));
  // Preselection without a root asks nothing and keeps the marks.
  w.free_space_preselect(0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"ListUsb"}));
  EXPECT_TRUE(state().stick_items[0].selected);
}

TEST_F(CopyFreeSpaceTest, SelectAllToggleAndRowsPastTheEnd) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries})});
  AppWindow& w = start();
  w.open_free_space();
  settle_free_space();
  w.free_space_select_all(true);
  EXPECT_EQ(marks(w), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 3 ausgewählt (2 MB)");
  w.free_space_select_all(false);
  EXPECT_EQ(marks(w), (std::vector<bool>{false, false, false}));
  w.free_space_toggle(-4);  // a negative row is the first
  EXPECT_EQ(marks(w), (std::vector<bool>{true, false, false}));
  w.set_stick_summary_text("x");
  w.free_space_toggle(5);  // past the end: nothing but the refresh
  EXPECT_EQ(marks(w), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 1 ausgewählt (1 MB)");
}

struct PlanCase {
  const char* text;
  std::uint64_t needed;
};

TEST_F(CopyFreeSpaceTest, PreselectSendsTheTypedMegabytesAndMarksThePlan) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries})});
  svc_->script("FreePlan", {FakeService::reply(ipc::resp::FreePlan{{{"Musik", 600'000}}})});
  AppWindow& w = start();
  w.open_free_space();
  settle_free_space();
  const PlanCase cases[] = {
      {"", 0},
      {"  250 ", 250ull * 1'048'576},
      {"1,5", 1'572'864},
      {"1.5", 1'572'864},
      {"-3", 0},
      {"zwei", 0},
      {"nan", 0},
      {"1e300", UINT64_MAX},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.text);
    remark();
    w.free_space_select_all(true);
    w.set_free_space_mb_text(QString::fromUtf8(c.text));
    w.free_space_preselect(1);
    settle_plan();
    const auto reqs = sent_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(std::get<ipc::req::FreePlan>(reqs[0]),
              (ipc::req::FreePlan{kStick.mountpoint, c.needed, ipc::FreeStrategy::EarliestCopied}));
    EXPECT_EQ(marks(w), (std::vector<bool>{false, false, true}));
  }
  remark();
  w.free_space_preselect(0);
  settle_plan();
  EXPECT_EQ(std::get<ipc::req::FreePlan>(sent_requests()[0]).strategy,
            ipc::FreeStrategy::OldestEvent);
}

struct PlanFailure {
  const char* name;
  ServiceStep answer;
  const char* text;  // none: the transport wording
};

// No proposal: the dialog says why and the marks stay as they were (nothing was proposed, so
// nothing is unmarked either).
TEST_F(CopyFreeSpaceTest, APreselectionWithoutProposalSaysWhyAndKeepsTheMarks) {
  using namespace std::chrono_literals;
  const PlanFailure cases[] = {
      {"refused", FakeService::error("Stick nicht lesbar"), "Fehler: Stick nicht lesbar"},
      {"other reply", FakeService::reply(ipc::resp::Ok{}), "Unerwartete Antwort des Dienstes."},
      {"dropped", FakeService::close_without_answer(), nullptr},
      // Taken and never answered, within the stick-sized time-out (shortened here).
      {"not answering", FakeService::never_answer(),
       "Dienst antwortet nicht: Zeitüberschreitung beim Warten auf den Dienst"},
  };
  service_timeouts().slow = 1500ms;
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries})});
  AppWindow& w = start();
  w.open_free_space();
  settle_free_space();
  w.free_space_toggle(1);
  for (const PlanFailure& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->script("FreePlan", {c.answer});
    w.set_free_space_mb_text("5");
    w.free_space_preselect(0);
    settle_plan();
    EXPECT_EQ(marks(w), (std::vector<bool>{false, true, false}));
    if (c.text) {
      EXPECT_EQ(w.stick_summary_text(), QString::fromUtf8(c.text));
    } else {
      EXPECT_TRUE(w.stick_summary_text().startsWith(
          "Dienst antwortet nicht: Verbindung ohne Antwort beendet"))
          << w.stick_summary_text().toStdString();
    }
  }
  // An empty proposal (nothing typed) clears every mark, as before.
  svc_->script("FreePlan", {FakeService::reply(ipc::resp::FreePlan{{}})});
  w.set_free_space_mb_text("");
  w.free_space_preselect(0);
  settle_plan();
  EXPECT_EQ(marks(w), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 0 ausgewählt (0 MB)");
}

// A stick that takes 10 s to plan: the tap returns at once with the pending text, the window
// goes on answering, and the rows stay as they are meanwhile.
TEST_F(CopyFreeSpaceTest, APreselectionOnASlowStickKeepsTheWindowAnswering) {
  using namespace std::chrono_literals;
  service_timeouts().quick = 15s;
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries})});
  svc_->script("FreePlan", {FakeService::reply(ipc::resp::FreePlan{{{"Musik", 600'000}}}, 10s)});
  AppWindow& w = start();
  w.open_free_space();
  settle_free_space();
  w.set_free_space_mb_text("5");
  const auto rows = w.stick_rows_list();
  QElapsedTimer tap;
  tap.start();
  w.free_space_preselect(0);
  EXPECT_LT(tap.elapsed(), 100);
  EXPECT_EQ(w.stick_summary_text(), "Ermittle Vorschlag …");
  EXPECT_EQ(w.stick_rows_list(), rows);
  // The event loop keeps running while the plan is awaited.
  testing::LoopGapMeter gaps;
  QTest::qWait(500);  // the time the loop is watched for: what is tested
  EXPECT_LT(gaps.worst(), 100);
  EXPECT_EQ(count_of(*svc_, "FreePlan"), 1u);
  EXPECT_TRUE(state().free_space_planning);
  EXPECT_EQ(w.stick_summary_text(), "Ermittle Vorschlag …");
}

// A stick the service needs 8 s to walk, with the window's own time-outs: the proposal is awaited
// past the quick time-out with "Ermittle Vorschlag …" all along, and then marks its entries. A
// service that took the request and never answers is reported as not answering, never as
// unreachable.
TEST_F(CopyFreeSpaceTest, AProposalIsAwaitedAsLongAsTheStickTakes) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    ServiceStep plan;
    std::chrono::milliseconds slow;
    std::vector<bool> marks;
    QStringList summaries;  // as the dialog shows them, from the tap on
  };
  const std::vector<Case> cases{
      {"answered after 8 s",
       FakeService::reply(ipc::resp::FreePlan{{{"Musik", 600'000}}}, 8s),
       ServiceTimeouts{}.slow,
       {false, false, true},
       {"Ermittle Vorschlag …", "3 Einträge · 1 ausgewählt (0 MB)"}},
      {"never answered",
       FakeService::never_answer(),
       1500ms,
       {false, false, false},
       {"Ermittle Vorschlag …", "3 Einträge · 0 ausgewählt (0 MB)",
        "Dienst antwortet nicht: Zeitüberschreitung beim Warten auf den Dienst"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    session_.reset();
    service_timeouts() = ServiceTimeouts{};
    service_timeouts().slow = k.slow;
    svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries})});
    svc_->script("FreePlan", {k.plan});
    AppWindow& w = start();
    w.open_free_space();
    settle_free_space();
    QStringList summaries;
    QObject::connect(&w, &AppWindow::stick_summary_text_changed,
                     [&] { summaries.push_back(w.stick_summary_text()); });
    w.set_free_space_mb_text("5");
    QElapsedTimer t;
    t.start();
    w.free_space_preselect(0);
    // Past the quick time-out the pending text still stands.
    settle([&] { return t.elapsed() > 6000 || !state().free_space_planning; });
    if (k.slow > 6s) {
      EXPECT_TRUE(state().free_space_planning);
      EXPECT_EQ(w.stick_summary_text(), "Ermittle Vorschlag …");
    }
    settle_plan();
    EXPECT_EQ(marks(w), k.marks);
    EXPECT_EQ(summaries, k.summaries) << summaries.join(" | ").toStdString();
    for (const QString& text : summaries) EXPECT_FALSE(text.contains("nicht erreichbar"));
    EXPECT_EQ(count_of(*svc_, "FreePlan"), 1u);
    service_.reset();
    svc_ = &start_service();
  }
}

// The proposal comes back later and marks its entries, unless the dialog changed meanwhile:
// marked by hand, reopened or asked again.
TEST_F(CopyFreeSpaceTest, ALateProposalIsDroppedWhenTheDialogChanged) {
  using namespace std::chrono_literals;
  service_timeouts().quick = 5s;
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries})});
  svc_->script("FreePlan",
               {FakeService::reply(ipc::resp::FreePlan{{{"Musik", 600'000}}}, 600ms),
                FakeService::reply(ipc::resp::FreePlan{{{"2024-03-10 Abend", 600'000}}}, 600ms),
                FakeService::reply(ipc::resp::FreePlan{{{"Musik", 600'000}}}, 600ms),
                FakeService::reply(ipc::resp::FreePlan{{{"2023-01-01 Neujahr", 1'500'000}}})});
  AppWindow& w = start();
  w.open_free_space();
  settle_free_space();
  w.set_free_space_mb_text("1");
  // Applied once it arrives.
  w.free_space_preselect(0);
  EXPECT_EQ(marks(w), (std::vector<bool>{false, false, false}));
  settle_plan();
  EXPECT_EQ(marks(w), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 1 ausgewählt (0 MB)");
  // Marked by hand while the plan is awaited: the hand wins.
  w.free_space_preselect(1);
  w.free_space_toggle(0);
  EXPECT_FALSE(state().free_space_planning);
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 2 ausgewählt (2 MB)");
  auto wait_ms = [this](int ms) {
    QElapsedTimer t;
    t.start();
    settle([&] { return t.elapsed() > ms; });
  };
  wait_ms(900);
  EXPECT_EQ(marks(w), (std::vector<bool>{true, false, true}));
  // Reopened while the plan is awaited: the fresh listing stands.
  w.free_space_preselect(0);
  w.open_free_space();
  settle_free_space();
  wait_ms(900);
  EXPECT_EQ(marks(w), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(w.stick_summary_text(), "3 Einträge · 0 ausgewählt (0 MB)");
  // Asked again: only the later proposal counts.
  svc_->script("FreePlan",
               {FakeService::reply(ipc::resp::FreePlan{{{"Musik", 600'000}}}, 600ms),
                FakeService::reply(ipc::resp::FreePlan{{{"2023-01-01 Neujahr", 1'500'000}}})});
  const std::size_t asked = count_of(*svc_, "FreePlan");
  w.free_space_preselect(1);
  settle([&] { return count_of(*svc_, "FreePlan") > asked; });
  w.free_space_preselect(0);
  settle_plan();
  wait_ms(900);
  EXPECT_EQ(marks(w), (std::vector<bool>{true, false, false}));
}

struct DeleteCase {
  const char* name;
  ServiceStep answer;
  const char* text;
};

TEST_F(CopyFreeSpaceTest, DeleteSendsOnlyTheMarkedNamesAndReportsTheOutcome) {
  const DeleteCase cases[] = {
      {"all removed", FakeService::reply(records::Deleted{2, {}}), "2 Eintrag/Einträge gelöscht."},
      {"some failed", FakeService::reply(records::Deleted{2, {"Musik: belegt"}}),
       "2 gelöscht, 1 Fehler."},
      {"refused", FakeService::error("Kopiervorgang läuft."), "Fehler: Kopiervorgang läuft."},
      {"other reply", FakeService::reply(ipc::resp::Ok{}), "Unerwartete Antwort des Dienstes."},
      {"dropped", FakeService::close_without_answer(), nullptr},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries}),
                               FakeService::reply(ipc::resp::StickItems{{kEntries[1]}})});
    svc_->script("Delete", {c.answer});
    AppWindow& w = start();
    w.open_free_space();
    settle_free_space();
    // Nothing marked: no request.
    w.delete_selected();
    EXPECT_EQ(w.stick_summary_text(), "Nichts ausgewählt.");
    w.free_space_toggle(2);
    w.free_space_toggle(0);
    remark();
    w.delete_selected();
    EXPECT_EQ(w.stick_summary_text(), "Lösche ausgewählte Einträge …");
    settle_free_space();
    const auto reqs = sent_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(std::get<ipc::req::Delete>(reqs[0]),
              (ipc::req::Delete{kStick.mountpoint, {"2023-01-01 Neujahr", "Musik"}}));
    EXPECT_EQ(std::get<ipc::req::ListStick>(reqs[1]).root, kStick.mountpoint);
    if (c.text) {
      EXPECT_EQ(w.stick_summary_text(), QString::fromUtf8(c.text));
    } else {
      EXPECT_TRUE(w.stick_summary_text().startsWith(
          "Dienst antwortet nicht: Verbindung ohne Antwort beendet"))
          << w.stick_summary_text().toStdString();
    }
    // The list was read again, without marks.
    EXPECT_EQ(w.stick_rows_list(), (std::vector<StickRow>{{"2024-03-10 Abend", "0 MB", false}}));
    session_.reset();
  }
}

// --- The window keeps answering while the service is slow ------------------------------------

struct SlowCase {
  const char* name;
  std::vector<ServiceStep> list_stick;
  std::vector<ServiceStep> remove;
  bool deleting;
  const char* pending;
};

// A stick that takes 30 s to list or to clean: the dialog says so, and "⟳ Aktualisieren" still
// reaches the service at once.
TEST_F(CopyFreeSpaceTest, SlowStickKeepsTheWindowAnswering) {
  using namespace std::chrono_literals;
  const SlowCase cases[] = {
      {"listing",
       {FakeService::reply(ipc::resp::StickItems{kEntries}, 30s)},
       {},
       false,
       "Lese USB-Speicher …"},
      {"deleting",
       {FakeService::reply(ipc::resp::StickItems{kEntries})},
       {FakeService::reply(records::Deleted{1, {}}, 30s)},
       true,
       "Lösche ausgewählte Einträge …"},
  };
  for (const SlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    svc_ = &start_service();
    svc_->script("GetConfig", {FakeService::reply(ipc::resp::Config{config::Config{}})});
    svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    svc_->script("ListStick", c.list_stick);
    svc_->script("Delete", c.remove);
    AppWindow& w = start();
    // The start-up's own reads of the configuration (window, first load, live reload) are over
    // before the tap is timed.
    KV_WAIT_TRUE(count_of(*svc_, "GetConfig") >= 3, testing::kPatienceMs);
    testing::settle();  // and their answers handed back
    if (c.deleting) {
      w.open_free_space();
      settle_free_space();
      w.free_space_toggle(0);
    }
    const std::size_t before = count_of(*svc_, "GetConfig");
    QElapsedTimer tap;
    tap.start();
    if (c.deleting)
      w.delete_selected();
    else
      w.open_free_space();
    EXPECT_EQ(w.stick_summary_text(), QString::fromUtf8(c.pending));
    EXPECT_TRUE(w.stick_rows_list().empty());
    w.refresh_events();
    EXPECT_EQ(w.status_text(), "Aktualisiere …");
    KV_WAIT_TRUE(count_of(*svc_, "GetConfig") > before, 1000);
    EXPECT_LT(tap.elapsed(), 1000);
    // While the answer is awaited, taps in the dialog change nothing and ask nothing.
    const std::size_t sent_before = svc_->request_names().size();
    w.free_space_select_all(true);
    w.free_space_toggle(0);
    w.free_space_preselect(0);
    w.delete_selected();
    EXPECT_EQ(w.stick_summary_text(), QString::fromUtf8(c.pending));
    EXPECT_EQ(svc_->request_names().size(), sent_before);
    EXPECT_TRUE(state().free_space_busy);
    session_.reset();
  }
}

// Opening again while the first listing is still under way: the older answer is dropped.
TEST_F(CopyFreeSpaceTest, ALateListingIsDropped) {
  using namespace std::chrono_literals;
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{kEntries}, 800ms),
                             FakeService::reply(ipc::resp::StickItems{{kEntries[2]}})});
  AppWindow& w = start();
  w.open_free_space();
  // The first listing is under way (and gets the slow answer) before the second starts.
  KV_EVENTUALLY(count_of(*svc_, "ListStick") >= 1);
  w.open_free_space();
  settle_free_space();
  const std::vector<StickRow> want{{"Musik", "0 MB", false}};
  EXPECT_EQ(w.stick_rows_list(), want);
  // The first answer arrives later and changes nothing.
  QElapsedTimer t;
  t.start();
  settle([&] { return t.elapsed() > 1500; });
  EXPECT_EQ(w.stick_rows_list(), want);
  EXPECT_EQ(w.stick_summary_text(), "1 Eintrag · 0 ausgewählt (0 MB)");
}

// A service that accepts the connection and never answers Status: the poll waits on a worker, so
// the event loop goes on, and no second poll starts while the first still waits.
// The copy start (its stick lookup first), the cancel and the stick choice against a service
// that takes the connection and says nothing: each tap returns at once, the start says it waits
// and a second tap meanwhile starts nothing.
TEST_F(CopyFreeSpaceTest, AHungServiceNeverHoldsTheCopyTaps) {
  service_timeouts().quick = std::chrono::milliseconds(1500);
  svc_->script("ListUsb", {FakeService::never_answer()});
  svc_->script("CopyEvent", {FakeService::never_answer()});
  svc_->script("CancelCopy", {FakeService::never_answer()});
  AppWindow& w = start();
  state().event_selection = kEvent;
  const auto tap = [](const std::function<void()>& raise) {
    QElapsedTimer clock;
    clock.start();
    raise();
    return clock.elapsed();
  };
  testing::LoopGapMeter gaps;
  EXPECT_LT(tap([&] { w.copy_event(); }), 200);
  EXPECT_EQ(w.copy_status_text(), "Wird vorbereitet …");
  EXPECT_LT(tap([&] { w.copy_event(); }), 200);
  EXPECT_LT(tap([&] { w.select_usb_device(1); }), 200);
  EXPECT_LT(tap([&] { w.cancel_copy(false); }), 200);
  testing::settle();
  EXPECT_LT(gaps.worst(), 300);
  // The lookup found no stick in time: nothing was started, and the second tap sent nothing.
  EXPECT_EQ(std::ranges::count(sent(), std::string("CopyEvent")), 0);
  EXPECT_EQ(std::ranges::count(sent(), std::string("CancelCopy")), 1);
  EXPECT_FALSE(w.copy_active());
}

// A verified copy reads the stick again at once: its row shows "✓ kopiert" without waiting for
// the panel's next tick.
TEST_F(CopyFreeSpaceTest, AVerifiedCopyReadsTheStickAtItsEnd) {
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status",
               {FakeService::reply(status(false, 3, 3, "Fertig: 3 Dateien kopiert und geprüft"))});
  svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{{{kEvent.album_name, 9}}})});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  ASSERT_TRUE(w.copy_active());
  remark();
  poll();
  EXPECT_FALSE(w.copy_active());
  settle([this] { return sent().size() >= 3; });
  EXPECT_EQ(sent(), (std::vector<std::string>{"Status", "ListUsb", "ListStick"}));
  settle([this] { return !state().stick_names_running->load(); });
  gui_apply_loaded(controller());
  EXPECT_EQ(state().stick_names, std::vector<std::string>{kEvent.album_name});
}

TEST_F(CopyFreeSpaceTest, HungStatusDoesNotBlockTheWindow) {
  service_timeouts().quick = std::chrono::milliseconds(2000);
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::never_answer()});
  AppWindow& w = start();
  state().event_selection = kEvent;
  w.copy_event();
  testing::settle();
  ASSERT_TRUE(w.copy_active());
  // The event loop keeps running while the 400 ms poll runs.
  testing::LoopGapMeter gaps;
  QTest::qWait(3000);  // the time the loop is watched for: what is tested
  EXPECT_LT(gaps.worst(), 1000);
  const std::size_t polls = count_of(*svc_, "Status");
  EXPECT_GE(polls, 1u);
  EXPECT_LE(polls, 2u);
  EXPECT_TRUE(w.copy_active());
  EXPECT_EQ(w.copy_status_text(), "Wird vorbereitet …");
}

}  // namespace
}  // namespace korvendal::gui

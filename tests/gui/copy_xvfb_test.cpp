// The copy and the stick panel in a real window on Xvfb with the controller and a fake service,
// clicked with xdotool: the panel while a format runs, a copy being cancelled, a copy whose
// service was restarted, a copy that did not finish into an album already on the stick, a cancel
// that kept files, a stick pulled out under a copy, the list's place when a copy starts from the
// event page, and a long completeness result read whole in the status line's tooltip.
// Screenshots go to KV_SHOTS_DIR when set, else next to the test.
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdlib>

#include "gui/event_list.hpp"
#include "gui/handlers.hpp"
#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using testing::find_item;
using testing::kPatienceMs;
using namespace std::chrono_literals;

const records::UsbInfo kStick{"/dev/sdb1", "/run/media/korvendal/USB", "vfat"};

ipc::resp::Status status(bool active, std::uint64_t done, std::uint64_t total,
                         std::string current) {
  return ipc::resp::Status{records::CopyStatus{active, done, total, std::move(current), {}}};
}

QRectF scene_rect(QQuickItem* item) {
  return QRectF(item->mapToScene(QPointF(0, 0)), item->size());
}

event::EventFolder event_on(std::uint32_t day, std::string album) {
  event::EventFolder e;
  e.folder_name = fmt::format("2026-12-{:02} {}", day, album);
  e.date = event::Date{2026, 12, day};
  e.daytime = "10:00 Uhr";
  e.path = "/GD/2026/" + e.folder_name;
  e.album_name = std::move(album);
  return e;
}

const std::string kAlbum = "2026-12-13 Gottesdienst";

fakes::ServiceStep top_level(const std::vector<std::string>& names) {
  std::vector<records::FreeItem> items;
  for (const std::string& n : names) items.push_back({n, 1});
  return FakeService::reply(ipc::resp::StickItems{std::move(items)});
}

class CopyUnderXvfb : public testing::XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc_ = &start_service();
    svc_->script("GetConfig", {FakeService::reply(ipc::resp::Config{config::Config{}})});
    svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    svc_->script("ListStick", {FakeService::reply(ipc::resp::StickItems{{}})});
  }
  // A copy of an opened event, started with the copy button.
  void start_copy() {
    session_->controller().shared.state->event_selection =
        EventSelection{"/GD/2026/2026-12-13 Gottesdienst", kAlbum};
    click(item("copyButton"));
    KV_WAIT_TRUE(w().copy_active(), kPatienceMs);
  }
  GuiState& state() { return *session_->controller().shared.state; }
  // The first type lists `events` (all of them, newest first) and the stick holds `names`.
  void show_events(std::vector<event::EventFolder> events, const std::vector<std::string>& names) {
    svc_->script("ListStick", {top_level(names)});
    GuiState& st = state();
    st.event_type_list = {{"Gottesdienste", "/GD", "", config::ViewMode::All}};
    st.type_events.assign(std::max<std::size_t>(st.type_names.size(), 1), {});
    st.type_events[0] = std::move(events);
    gui_stick_refresh_tick(session_->controller());
    KV_WAIT_TRUE(state().stick_names == names, kPatienceMs);
    gui_rebuild_event_list(session_->controller());
  }
  // Whether the row titled `title` says "✓ kopiert", as the model and as drawn.
  bool row_copied(const std::string& title) {
    const auto rows = w().event_rows_list();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].title != title) continue;
      std::vector<QQuickItem*> found;
      for (QQuickItem* r :
           item("eventListView")->property("contentItem").value<QQuickItem*>()->childItems())
        if (r->objectName() == "EventRow" && r->isVisible() &&
            r->property("index").toInt() == int(i))
          found.push_back(find_item(r, "copiedText"));
      const bool drawn = !found.empty() && found.front()->property("text") == "✓ kopiert";
      EXPECT_EQ(drawn, rows[i].copied) << title;
      return rows[i].copied;
    }
    ADD_FAILURE() << "no row " << title;
    return false;
  }

  FakeService* svc_ = nullptr;
};

// From the confirmation on, the panel says that the stick is being formatted and offers no stick
// action, also after the service unmounted the stick for the format.
TEST_F(CopyUnderXvfb, ThePanelDuringAFormat) {
  svc_->script("FormatUsb", {FakeService::reply(ipc::resp::Formatted{"Formatiert: /dev/sdb"}, 8s)});
  ASSERT_TRUE(show());
  click(item("formatButton"));
  KV_WAIT_TRUE(item("formatConfirmButton") != nullptr, kPatienceMs);
  QQuickItem* confirm = item("formatConfirmButton");
  ASSERT_NE(confirm, nullptr);
  click(confirm);
  EXPECT_TRUE(w().format_running());
  QQuickItem* line = item("storageLine");
  EXPECT_EQ(line->property("text").toString(), "⟳ Formatierung läuft – bitte nicht abziehen");
  for (const char* name : {"freeSpaceButton", "formatButton", "ejectButton", "copyButton"})
    EXPECT_FALSE(item(name)->isEnabled()) << name;
  EXPECT_FALSE(item("completenessButton")->property("buttonEnabled").toBool());
  // The service unmounts the stick: the next tick finds none, and nothing asks for a stick.
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  gui_stick_refresh_tick(session_->controller());
  KV_WAIT_TRUE(!w().usb_ready(), kPatienceMs);
  next_frame();
  EXPECT_EQ(line->property("text").toString(), "⟳ Formatierung läuft – bitte nicht abziehen");
  EXPECT_EQ(item("stickPrompt"), nullptr);
  EXPECT_EQ(item("mountButton"), nullptr);
  const QImage shot = capture("panel-during-format");
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.width(), 1024);
}

// After "Aktuellen Beitrag noch fertig kopieren, dann stoppen" the row says at once that the copy
// is being cancelled, and its button is off until the job has ended.
TEST_F(CopyUnderXvfb, ACopyBeingCancelled) {
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("CancelCopy", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 2, 6, "Lade 03 Predigt.mp3"))});
  ASSERT_TRUE(show());
  start_copy();
  KV_WAIT_TRUE(w().copy_total() == 6, kPatienceMs);
  click(item("copyCancelButton"));
  KV_WAIT_TRUE(item("cancelCopyFinishButton") != nullptr, kPatienceMs);
  QQuickItem* finish = item("cancelCopyFinishButton");
  ASSERT_NE(finish, nullptr);
  click(finish);
  EXPECT_TRUE(w().copy_cancelling());
  // Polls come and go (each 400 ms) and the sign stays: two of them answered after the click.
  const auto polled = std::ranges::count(svc_->request_names(), "Status");
  KV_WAIT_TRUE(std::ranges::count(svc_->request_names(), "Status") >= polled + 2, kPatienceMs);
  testing::settle();
  next_frame();
  EXPECT_EQ(item("copyCounterText")->property("text").toString(), "Wird abgebrochen …");
  EXPECT_FALSE(item("copyCancelButton")->isEnabled());
  const QImage shot = capture("copy-being-cancelled");
  ASSERT_FALSE(shot.isNull());
  svc_->script("Status", {FakeService::reply(status(false, 3, 6, "Abgebrochen"))});
  KV_WAIT_TRUE(!w().copy_active(), kPatienceMs);
  next_frame();
  QQuickItem* outcome = item("copyOutcomeText");
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->property("text").toString(), "Abgebrochen");
}

// The service restarted under the copy: the progress row gives way to a line saying the copy
// was interrupted and must be made again.
TEST_F(CopyUnderXvfb, ACopyWhoseServiceRestarted) {
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 3, 6, "Kopiere auf USB …"))});
  ASSERT_TRUE(show());
  start_copy();
  KV_WAIT_TRUE(w().copy_done() == 3, kPatienceMs);
  svc_->script("Status", {FakeService::reply(status(false, 0, 0, ""))});
  KV_WAIT_TRUE(!w().copy_active(), kPatienceMs);
  next_frame();
  QQuickItem* outcome = item("copyOutcomeCell");
  ASSERT_NE(outcome, nullptr);
  EXPECT_TRUE(outcome->isVisible());
  EXPECT_TRUE(w().copy_status_text().startsWith("Kopieren unterbrochen – "));
  // The whole text stays inside the event column.
  EXPECT_LE(scene_rect(outcome).right(), 1024);
  const QImage shot = capture("copy-interrupted");
  ASSERT_FALSE(shot.isNull());
}

// The stick pulled out under a copy: the service ends the job with its removal text and soon
// lists no stick any more; the window says both at once and offers no action on the stick that
// is gone.
TEST_F(CopyUnderXvfb, AStickPulledDuringACopy) {
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 2, 5, "Kopiere auf USB …"))});
  ASSERT_TRUE(show());
  start_copy();
  KV_WAIT_TRUE(w().copy_done() == 2, kPatienceMs);
  const std::string removed =
      "USB-Stick wurde während des Kopierens entfernt – „2026-12-13 Gottesdienst“ ist nicht "
      "vollständig auf dem Stick und muss erneut kopiert werden.";
  // The service unmounts a pulled stick shortly after its device has gone: it lists it once more.
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}}),
                           FakeService::reply(ipc::resp::Usb{{}})});
  svc_->script(
      "Status",
      {FakeService::reply(ipc::resp::Status{records::CopyStatus{false, 2, 5, "Fehler", removed}})});
  KV_WAIT_TRUE(!w().copy_active(), kPatienceMs);
  // At once, not with the next 5 s tick (and the one after, which the stale answer would need).
  KV_WAIT_TRUE(!w().usb_ready(), 2000);
  next_frame();
  EXPECT_EQ(w().copy_status_text(), QString::fromStdString("Fehler: " + removed));
  QQuickItem* outcome = item("copyOutcomeCell");
  ASSERT_NE(outcome, nullptr);
  EXPECT_TRUE(outcome->isVisible());
  EXPECT_LE(scene_rect(outcome).right(), 1024);
  for (const char* name : {"freeSpaceButton", "formatButton", "ejectButton", "copyButton"})
    EXPECT_FALSE(item(name)->isEnabled()) << name;
  const QImage shot = capture("copy-stick-pulled");
  ASSERT_FALSE(shot.isNull());
}

// An album already on the stick (in part) and a new copy of it that the restarted service never
// finished: the row does not say "✓ kopiert" beside the line that asks to copy it again, also
// after the stick is listed anew.
TEST_F(CopyUnderXvfb, TheRowAfterAnInterruptedCopyIntoAnExistingAlbum) {
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 1, 4, "Kopiere auf USB …"))});
  ASSERT_TRUE(show());
  show_events({event_on(20, "Adventskonzert"), event_on(13, "Gottesdienst")},
              {"2026-12-20 Adventskonzert", kAlbum});
  KV_WAIT_TRUE(w().event_rows_list().size() == 2, kPatienceMs);
  next_frame();
  ASSERT_TRUE(row_copied("Gottesdienst"));
  start_copy();
  KV_WAIT_TRUE(w().copy_done() == 1, kPatienceMs);
  svc_->script("Status", {FakeService::reply(status(false, 0, 0, ""))});
  KV_WAIT_TRUE(!w().copy_active(), kPatienceMs);
  // The stick listed anew, and its names handed to the list (the 300 ms tick's step).
  gui_stick_refresh_tick(session_->controller());
  testing::settle();
  gui_apply_loaded(session_->controller());
  next_frame();
  EXPECT_TRUE(w().copy_status_text().startsWith("Kopieren unterbrochen – "));
  EXPECT_FALSE(row_copied("Gottesdienst"));
  EXPECT_TRUE(row_copied("Adventskonzert"));
  const QImage shot = capture("row-after-interrupted-copy-into-existing-album");
  ASSERT_FALSE(shot.isNull());
}

// A cancel that lets the current item finish keeps what was copied in "{album} (unvollständig)":
// the outcome line names that folder.
TEST_F(CopyUnderXvfb, TheOutcomeAfterACancelThatKeptFiles) {
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("CancelCopy", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 2, 6, "Kopiere auf USB …"))});
  ASSERT_TRUE(show());
  show_events({event_on(13, "Gottesdienst")}, {"2025-12-14 Gottesdienst (unvollständig)"});
  start_copy();
  KV_WAIT_TRUE(w().copy_total() == 6, kPatienceMs);
  click(item("copyCancelButton"));
  KV_WAIT_TRUE(item("cancelCopyFinishButton") != nullptr, kPatienceMs);
  QQuickItem* finish = item("cancelCopyFinishButton");
  ASSERT_NE(finish, nullptr);
  click(finish);
  // The service names the folder it kept: the window takes it from the status alone.
  records::CopyStatus ended{false, 3, 6, "Abgebrochen", std::nullopt};
  ended.outcome = records::CopyOutcome{kAlbum + " (unvollständig)", std::nullopt, 0, {}};
  svc_->script("Status", {FakeService::reply(ipc::resp::Status{ended})});
  KV_WAIT_TRUE(!w().copy_active(), kPatienceMs);
  const QString expected =
      QString::fromStdString("Abgebrochen – angefangenes Album auf dem Stick behalten als „" +
                             kAlbum + " (unvollständig)“");
  KV_WAIT_EQ(w().copy_status_text(), expected, kPatienceMs);
  next_frame();
  QQuickItem* outcome = item("copyOutcomeText");
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->property("text").toString(), expected);
  EXPECT_LE(scene_rect(outcome).right(), 1024);
  EXPECT_FALSE(row_copied("Gottesdienst"));
  const QImage shot = capture("outcome-after-cancel-that-kept-files");
  ASSERT_FALSE(shot.isNull());
}

// The user scrolled down, opened an event with "☰" and copied it from the event page with
// "⬇  Auswahl auf USB kopieren": the main page comes back with the list where it was.
TEST_F(CopyUnderXvfb, TheListKeepsItsPlaceWhenACopyStartsFromTheEventPage) {
  svc_->script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
  svc_->script("Status", {FakeService::reply(status(true, 0, 4, "Suche Dateien …"))});
  ASSERT_TRUE(show());
  std::vector<event::EventFolder> events;
  for (std::uint32_t day = 1; day <= 28; ++day)
    events.push_back(event_on(day, fmt::format("Andacht {}", day)));
  show_events(events, {});
  KV_WAIT_TRUE(w().event_rows_list().size() == 28, kPatienceMs);
  next_frame();
  QQuickItem* list = item("eventListView");
  ASSERT_NE(list, nullptr);
  list->setProperty("contentY", list->property("originY").toReal() + 380);
  next_frame();  // the rows for the new place are made
  const qreal scrolled = list->property("contentY").toReal() - list->property("originY").toReal();
  ASSERT_EQ(scrolled, 380);
  // The "☰" of a row in the middle of the view.
  QQuickItem* row = nullptr;
  for (QQuickItem* r : list->property("contentItem").value<QQuickItem*>()->childItems())
    if (r->objectName() == "EventRow" && r->isVisible() && r->property("index").toInt() == 14)
      row = r;
  ASSERT_NE(row, nullptr);
  click(find_item(row, "itemsButton"));
  KV_WAIT_TRUE(item("copySelectionButton") != nullptr, kPatienceMs);
  EXPECT_EQ(state().event_selection->album_name, "2026-12-14 Andacht 14");
  click(item("copySelectionButton"));
  KV_WAIT_TRUE(w().copy_active(), kPatienceMs);
  KV_WAIT_TRUE(item("eventListView") != nullptr, kPatienceMs);
  next_frame();
  list = item("eventListView");
  EXPECT_EQ(list->property("contentY").toReal() - list->property("originY").toReal(), scrolled);
}

// A completeness result too long for the header is read whole in the status line's tooltip,
// wrapped inside the window, after the pointer rests on it.
TEST_F(CopyUnderXvfb, ALongCompletenessResultInTheTooltip) {
  ASSERT_TRUE(show());
  const QString text =
      "Vollständigkeit: 4 von 4 unvollständig – 2026-12-13 Gottesdienst mit Abendmahl "
      "(3/5 Dateien), 2026-12-06 Gottesdienst zum zweiten Advent (0/4 Dateien), 2026-11-29 "
      "Gottesdienst zum ersten Advent mit Kindergottesdienst (2/6 Dateien), 2026-11-22 "
      "Ewigkeitssonntag (Quelle nicht lesbar)";
  w().set_status_text(text);
  next_frame();
  QQuickItem* line = item("headerStatus");
  ASSERT_TRUE(line->property("truncated").toBool());
  const QPointF at = line->mapToScene(QPointF(line->width() - 20, 14));
  const QPoint global = session_->quick_window()->mapToGlobal(at.toPoint());
  xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
  // It opens once the pointer has rested there for the tooltip's delay.
  KV_WAIT_TRUE(line->property("tooltip").value<QObject*>() != nullptr &&
                   line->property("tooltip").value<QObject*>()->property("visible").toBool(),
               kPatienceMs);
  next_frame();
  auto* tip = line->property("tooltip").value<QObject*>();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->property("text").toString(), text);
  auto* box = tip->findChild<QQuickItem*>("tooltipBox");
  ASSERT_NE(box, nullptr);
  const QRectF r = scene_rect(box);
  EXPECT_GE(r.left(), 0);
  EXPECT_LE(r.right(), 1024);
  EXPECT_LE(r.bottom(), 600);
  const QImage shot = capture("completeness-tooltip");
  ASSERT_FALSE(shot.isNull());
}

}  // namespace
}  // namespace korvendal::gui

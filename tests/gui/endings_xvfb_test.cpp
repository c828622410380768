// The screens of a copy's ending and of a holiday date, in a real window on Xvfb with the
// controller and a fake service, at 1024 × 600 and at 1280 × 800: a cancel the service can no
// longer take (the dialog, then the line under the copy's row), a copy that failed with many
// files (one sentence under the event column), and a holiday date that is no day, typed into the
// settings page's add row (it stays in its field, the reason under the list). Screenshots go to
// KV_SHOTS_DIR when set, else next to the test.
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>

#include <fmt/format.h>

#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using testing::find_button;
using testing::find_item;

const records::UsbInfo kStick{"/dev/sdb1", "/run/media/korvendal/USB", "vfat"};
const std::string kAlbum = "2026-12-13 Gottesdienst";

QRectF scene_rect(QQuickItem* item) {
  return QRectF(item->mapToScene(QPointF(0, 0)), item->size());
}

ipc::resp::Status status(bool active, std::uint64_t done, std::uint64_t total,
                         std::string current) {
  return ipc::resp::Status{records::CopyStatus{active, done, total, std::move(current), {}}};
}

class EndingScreens : public testing::XvfbFixture {
 protected:
  void walk(int width, int height) {
    const std::string size = fmt::format("{}x{}", width, height);
    config::Config cfg;
    cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::All}};
    FakeService& svc = start_service();
    const std::string refused =
        "Abbruch nicht mehr möglich – der Kopiervorgang wird abgeschlossen.";
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
    svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
    svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
    svc.script("ListStick", {FakeService::reply(ipc::resp::StickItems{{}})});
    svc.script("CopyEvent", {FakeService::reply(ipc::resp::Ok{})});
    svc.script("CancelCopy", {FakeService::error(refused)});
    svc.script("Status", {FakeService::reply(status(true, 5, 5, "Übernehme …"))});
    ASSERT_TRUE(show());
    QQuickWindow* win = session_->quick_window();
    xdotool({"windowsize", "--sync", QString::number(win->winId()), QString::number(width),
             QString::number(height)});
    KV_WAIT_TRUE(win->width() == width && win->height() == height, 10'000);
    KV_WAIT_TRUE(w().usb_ready(), 10'000);

    // A copy past the point where it can stop: "✖ Abbrechen" opens the dialog, and the service
    // refuses the cancel.
    session_->controller().shared.state->event_selection =
        EventSelection{"/GD/2026/" + kAlbum, kAlbum};
    click(item("copyButton"));
    KV_WAIT_TRUE(w().copy_active() && w().copy_done() == 5, 10'000);
    KV_WAIT_TRUE(item("copyCancelButton") != nullptr, 10'000);
    next_frame();
    click(item("copyCancelButton"));
    KV_WAIT_TRUE(item("cancelCopyFinishButton") != nullptr, 5000);
    EXPECT_FALSE(capture("cancel-dialog-" + size).isNull());
    click(item("cancelCopyFinishButton"));
    KV_WAIT_TRUE(item("copyCancelText") != nullptr, 5000);
    next_frame();
    QQuickItem* line = item("copyCancelText");
    EXPECT_EQ(line->property("text").toString().toStdString(), refused);
    EXPECT_FALSE(item("copyCancelButton")->isEnabled());
    EXPECT_EQ(item("copyCounterText")->property("text").toString(), "Kopiere 5/5 …");
    EXPECT_GE(scene_rect(line).top(), scene_rect(item("copyProgressRow")).bottom());
    EXPECT_LE(scene_rect(line).right(), width);
    EXPECT_LE(scene_rect(line).bottom(), height);
    EXPECT_FALSE(capture("cancel-too-late-" + size).isNull());

    // The copy ends failed: the stick full after 2 of 30 files, the rest kept.
    const std::string kept = kAlbum + " (unvollständig)";
    records::CopyStatus ended{false, 2, 30, "Fehlgeschlagen", "Kopiert mit Fehlern: …"};
    records::CopyOutcome outcome{kept, std::nullopt, 28, {}};
    for (int i = 3; i <= 22; ++i)
      outcome.failed_files.push_back({fmt::format("{:02} Predigt und Lieder zum Sonntag.mp3", i),
                                      "kein Platz mehr auf dem USB-Stick – nicht kopiert."});
    ended.outcome = outcome;
    svc.script("Status", {FakeService::reply(ipc::resp::Status{ended})});
    KV_WAIT_TRUE(!w().copy_active(), 10'000);
    KV_WAIT_TRUE(item("copyOutcomeText") != nullptr, 5000);
    next_frame();
    EXPECT_EQ(item("copyCancelText"), nullptr);
    QQuickItem* text = item("copyOutcomeText");
    const QString said = text->property("text").toString();
    EXPECT_TRUE(said.startsWith("Fehler: 28 von 30 Dateien fehlgeschlagen – 03 Predigt"))
        << said.toStdString();
    EXPECT_EQ(said.count(QString::fromStdString(kept)), 1);
    EXPECT_EQ(said.indexOf(".;"), -1);
    EXPECT_LE(text->property("lineCount").toInt(), width > 1024 ? 3 : 4);
    EXPECT_LE(scene_rect(text).right(), width);
    EXPECT_LE(scene_rect(text).bottom(), height);
    EXPECT_GE(item("eventListView")->height(), height / 2);
    EXPECT_FALSE(capture("outcome-many-failures-" + size).isNull());

    // The same failure of albums whose names take the 255 bytes a name may have: the failure
    // list gives way, the kept album is named whole, once, and it all takes at most four lines.
    for (const auto& [shot, word] : {std::pair{"mixed", "Gottesdienst zum Ewigkeitssonntag "},
                                     std::pair{"capitals", "GOTTESDIENST MIT ABENDMAHL "}}) {
      SCOPED_TRACE(shot);
      const std::string suffix = " (unvollständig)";
      std::string long_kept = "2026-11-22 ";
      while (long_kept.size() + suffix.size() < 255) long_kept += word;
      long_kept.resize(255 - suffix.size());
      long_kept += suffix;
      ASSERT_EQ(long_kept.size(), 255u);
      records::CopyStatus long_ended = ended;
      long_ended.outcome->kept_album = long_kept;
      svc.script("Status", {FakeService::reply(ipc::resp::Status{long_ended})});
      // Away first: a synced move to where the pointer already is never ends.
      xdotool({"mousemove", "0", "0"});
      click(item("copyButton"));
      KV_WAIT_TRUE(
          item("copyOutcomeText") != nullptr && item("copyOutcomeText")
                                                    ->property("text")
                                                    .toString()
                                                    .contains(QString::fromStdString(long_kept)),
          10'000);
      next_frame();
      QQuickItem* long_text = item("copyOutcomeText");
      const QString long_said = long_text->property("text").toString();
      EXPECT_TRUE(long_said.startsWith("Fehler: 28 von 30 Dateien fehlgeschlagen"))
          << long_said.toStdString();
      EXPECT_EQ(long_said.count(QString::fromStdString(long_kept)), 1);
      EXPECT_LE(long_text->property("lineCount").toInt(), 4) << long_said.toStdString();
      EXPECT_LE(scene_rect(long_text).bottom(), height);
      EXPECT_FALSE(capture(fmt::format("outcome-255-bytes-{}-{}", shot, size)).isNull());
    }

    // The settings (no password stored: any input opens them), the holiday add row.
    w().open_settings();
    KV_WAIT_TRUE(item("SettingsLoginPage") != nullptr, 10'000);
    // "Anmelden" acts once the service gave the configuration.
    KV_WAIT_TRUE(find_button(item("SettingsLoginPage"), "Anmelden") &&
                     find_button(item("SettingsLoginPage"), "Anmelden")->isEnabled(),
                 10'000);
    next_frame();
    click(find_button(item("SettingsLoginPage"), "Anmelden"));
    KV_WAIT_TRUE(w().settings_unlocked(), 10'000);
    KV_WAIT_TRUE(item("SettingsPage") != nullptr, 10'000);
    QQuickItem* page = item("SettingsPage");
    QQuickItem* date_field = find_item(page, "newHolidayDateField");
    QQuickItem* name_field = find_item(page, "newHolidayNameField");
    ASSERT_NE(date_field, nullptr);
    scroll_into_view(page, "settingsScrollView", find_item(page, "holidaysTitle"), 40);
    const auto type_into = [&](QQuickItem* field, const QString& value) {
      click(field);
      xdotool({"key", "ctrl+a"});
      xdotool({"type", value});
    };
    for (const QString& date : {QString("2026-02-30"), QString("31.4.2026")}) {
      SCOPED_TRACE(date.toStdString());
      type_into(date_field, date);
      type_into(name_field, "Fest");
      click(find_item(page, "addHolidayButton"));
      const QString reason =
          QString(
              "Ungültiger Wert für „Datum“ (holidays.date): „%1“ – erlaubt ist ein Tag, den es "
              "gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999.")
              .arg(date);
      KV_WAIT_EQ(w().settings_status_text(), reason, 5000);
      next_frame();
      EXPECT_EQ(date_field->property("text").toString(), date);
      EXPECT_TRUE(w().holiday_rows_list().empty());
      QQuickItem* cell = find_item(page, "holidaysStatusCell");
      ASSERT_NE(cell, nullptr);
      ASSERT_TRUE(cell->isVisible());
      QQuickItem* status_line = find_item(cell, "settingsStatusLine");
      ASSERT_NE(status_line, nullptr);
      EXPECT_EQ(status_line->property("text").toString(), reason);
      // Under the add row, and read whole inside the window.
      EXPECT_GE(scene_rect(status_line).top(),
                scene_rect(find_item(page, "newHolidayRow")).bottom());
      EXPECT_LE(scene_rect(status_line).right(), width);
      EXPECT_FALSE(status_line->property("truncated").toBool());
    }
    EXPECT_FALSE(capture("holiday-refused-" + size).isNull());
    const auto names = svc.request_names();
    EXPECT_EQ(std::ranges::count(names, "SetConfig"), 0);
    // A day that exists becomes a row, the fields are emptied and it is stored.
    type_into(date_field, "2026-12-24");
    click(find_item(page, "addHolidayButton"));
    KV_WAIT_EQ(w().settings_status_text(), QStringLiteral("Gespeichert."), 5000);
    EXPECT_EQ(w().holiday_rows_list(), (std::vector<HolidayRow>{{"2026-12-24", "Fest", true}}));
    EXPECT_EQ(date_field->property("text").toString(), "");

    // An empty date, then a blank one: refused with the service's words, in place of
    // "Gespeichert.", and nothing is added.
    const QString no_date = QString::fromUtf8(
        "Ungültiger Wert für „Datum“ (holidays.date): „“ – erlaubt ist ein Tag, den es gibt, als "
        "JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999.");
    type_into(name_field, "Fest");
    click(find_item(page, "addHolidayButton"));
    KV_WAIT_EQ(w().settings_status_text(), no_date, 5000);
    w().set_settings_status_text(QStringLiteral("Gespeichert."));
    type_into(date_field, "   ");
    click(find_item(page, "addHolidayButton"));
    KV_WAIT_EQ(w().settings_status_text(), no_date, 5000);
    next_frame();
    EXPECT_EQ(w().holiday_rows_list().size(), 1u);
    EXPECT_EQ(date_field->property("text").toString(), "   ");
    EXPECT_EQ(find_item(find_item(page, "holidaysStatusCell"), "settingsStatusLine")
                  ->property("text")
                  .toString(),
              no_date);
    EXPECT_FALSE(capture("holiday-blank-date-" + size).isNull());
  }
};

class EndingScreensLarge : public EndingScreens {
 protected:
  static void SetUpTestSuite() { start_screen("1280x800x24"); }
};

TEST_F(EndingScreens, At1024) {
  walk(1024, 600);
}

TEST_F(EndingScreensLarge, At1280) {
  walk(1280, 800);
}

}  // namespace
}  // namespace korvendal::gui

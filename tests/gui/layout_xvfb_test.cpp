// The main page's layout in a real window on Xvfb at 1024 × 600, driven with xdotool: ten event
// types, one or two very long type names, an event list longer than its view, long event titles,
// the free-space dialog after a tick further down, a long status line and a tooltip at the right
// edge. The window object is filled by the test (no controller). Screenshots go to KV_SHOTS_DIR
// when set, else next to the test.
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using testing::find_item;
using testing::kPatienceMs;

// Is there a pixel of about `colour` in the scene rectangle `r` of the image?
bool shows_colour(const QImage& img, const QRectF& r, const QColor& colour) {
  for (int y = std::max(0, int(r.top())); y < int(r.bottom()) && y < img.height(); ++y)
    for (int x = std::max(0, int(r.left())); x < int(r.right()) && x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 12 && std::abs(c.green() - colour.green()) < 12 &&
          std::abs(c.blue() - colour.blue()) < 12)
        return true;
    }
  return false;
}

QRectF scene_rect(QQuickItem* item) {
  return QRectF(item->mapToScene(QPointF(0, 0)), item->size());
}

const QStringList kTenTypes{"Gottesdienste",       "Konferenzen",           "Jugendgottesdienste",
                            "Seniorennachmittage", "Gemeindeversammlungen", "Konzerte",
                            "Taufgottesdienste",   "Bibelabende",           "Frauenfrühstück",
                            "Männerabende"};

std::vector<EventRow> event_rows(int n) {
  std::vector<EventRow> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back({fmt::format("{:02}", 1 + 2 * i), i % 3 == 0 ? "10:00 Uhr" : "18:30 Uhr",
                    fmt::format("2026-03-{:02} Gottesdienst {}", 1 + 2 * i, i + 1), i < 2, i == 4,
                    i % 7 == 0});
  return rows;
}

class LayoutUnderXvfb : public testing::FilledWindowUnderXvfb {
 protected:
  void point_at(QPointF scene) {
    const QPoint p = host_.window->mapToGlobal(scene.toPoint());
    xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())});
  }
};

TEST_F(LayoutUnderXvfb, TenEventTypesStayInTheWindow) {
  window_->set_event_type_names(kTenTypes);
  window_->set_event_rows(event_rows(6));
  next_frame();
  EXPECT_EQ(host_.window->width(), 1024);
  QQuickItem* selector = item("typeSelector");
  QQuickItem* last = item("typeChip9");
  ASSERT_NE(last, nullptr);
  EXPECT_LE(scene_rect(last).right(), scene_rect(selector).right() - 8 + 0.5);
  EXPECT_EQ(scene_rect(last).top(), scene_rect(item("typeChip0")).top());
  QQuickItem* settings = item("settingsButton");
  EXPECT_EQ(scene_rect(settings).right(), 1024 - 14);
  const QImage shot = capture("main-page-ten-types");
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.width(), 1024);
}

// One (or two) type names far longer than the row: the short names stay whole and the long ones
// share what is left equally, eliding; the row stays inside the column.
TEST_F(LayoutUnderXvfb, LongTypeNamesLeaveTheShortOnesWhole) {
  const QString long_name =
      "Jugendgottesdienste und Konfirmandenfreizeiten im Evangelischen Kirchenkreis an der "
      "Saale und im Umland";
  struct Case {
    QStringList names;
    std::vector<int> long_ones;
    const char* shot;
  };
  const std::vector<Case> cases{
      {{"Chor", "Gottesdienste", long_name, "Andachten"}, {2}, "tab-row-one-long-name"},
      {{"Chor", long_name, "Gottesdienste", long_name + " (Archiv)", "Andachten"}, {1, 3}, nullptr},
  };
  window_->set_event_rows(event_rows(4));
  for (const Case& c : cases) {
    window_->set_event_type_names(c.names);
    next_frame();
    QQuickItem* selector = item("typeSelector");
    std::vector<qreal> long_widths;
    for (int i = 0; i < c.names.size(); ++i) {
      QQuickItem* chip = item(QString("typeChip%1").arg(i));
      ASSERT_NE(chip, nullptr);
      const qreal natural = std::ceil(chip->implicitWidth());
      EXPECT_LE(scene_rect(chip).right(), scene_rect(selector).right() - 8 + 0.5) << i;
      EXPECT_EQ(scene_rect(chip).top(), scene_rect(item("typeChip0")).top()) << i;
      if (std::ranges::find(c.long_ones, i) != c.long_ones.end()) {
        EXPECT_LT(chip->width(), natural) << i;
        long_widths.push_back(chip->width());
      } else {
        EXPECT_GE(chip->width(), natural) << c.names[i].toStdString();
      }
    }
    // The long ones take all that is left, in equal shares.
    EXPECT_LE(long_widths.front() - long_widths.back(), 1) << c.names.size();
    QQuickItem* last = item(QString("typeChip%1").arg(c.names.size() - 1));
    EXPECT_GE(scene_rect(last).right(),
              scene_rect(selector).right() - 8 - c.long_ones.size() - 0.5);
    if (c.shot != nullptr) {
      const QImage shot = capture(c.shot);
      ASSERT_FALSE(shot.isNull());
    }
  }
}

// An event title wider than its cell ends in "…" instead of being cut.
TEST_F(LayoutUnderXvfb, LongEventTitlesEndInAnEllipsis) {
  auto rows = event_rows(3);
  rows[0].title =
      "2026-03-01 Gottesdienst mit Abendmahl und Taufe, Chor und Posaunenchor, anschließend "
      "Kirchcafé im Gemeindehaus am Markt";
  window_->set_event_rows(rows);
  next_frame();
  std::vector<QQuickItem*> titles;
  QQuickItem* list = item("eventListView");
  for (QQuickItem* r : list->property("contentItem").value<QQuickItem*>()->childItems())
    if (r->objectName() == "EventRow" && r->isVisible())
      titles.push_back(find_item(r, "titleText"));
  ASSERT_EQ(titles.size(), 3u);
  for (QQuickItem* t : titles) {
    const bool long_one = t->property("text").toString() == QString::fromStdString(rows[0].title);
    EXPECT_EQ(t->property("truncated").toBool(), long_one)
        << t->property("text").toString().toStdString();
    EXPECT_LE(scene_rect(t).right(), 1024);
  }
}

// The time of day ends in "…" where it is longer than its column, as a title does; and a copy
// whose service gives no answer says that its state is not known.
TEST_F(LayoutUnderXvfb, LongTimesOfDayEndInAnEllipsisAndASilentCopySaysSo) {
  auto rows = event_rows(3);
  rows[0].daytime = "Festgottesdienst";
  rows[1].daytime = "Sommerkonzert";
  window_->set_event_rows(rows);
  window_->set_copy_active(true);
  window_->set_copy_done(2);
  window_->set_copy_total(4);
  window_->set_copy_progress(0.5f);
  window_->set_usb_service_text(
      "Dienst nicht erreichbar: Verbindung abgelehnt – läuft der Dienst?");
  next_frame();
  int truncated = 0;
  QQuickItem* list = item("eventListView");
  for (QQuickItem* r : list->property("contentItem").value<QQuickItem*>()->childItems()) {
    if (r->objectName() != "EventRow" || !r->isVisible()) continue;
    QQuickItem* t = find_item(r, "daytimeText");
    const bool long_one = t->property("text").toString().size() > 12;
    EXPECT_EQ(t->property("truncated").toBool(), long_one)
        << t->property("text").toString().toStdString();
    truncated += long_one ? 1 : 0;
  }
  EXPECT_EQ(truncated, 2);
  EXPECT_EQ(item("copyCounterText")->property("text").toString(),
            QString::fromUtf8("Stand unbekannt – Dienst nicht erreichbar"));
  EXPECT_FALSE(item("copyCancelButton")->property("enabled").toBool());
  EXPECT_FALSE(capture("winio-main-daytime-elided-copy-unknown").isNull());
}

// "Entfernen" of an event type whose store failed: the page says so beside the list, which shows
// the type again as it is stored.
TEST_F(LayoutUnderXvfb, AFailedListStoreIsSaidBesideTheList) {
  window_->set_event_type_rows({{"Gottesdienste", "/GD", "^GD"}, {"Konferenzen", "/KO", ""}});
  window_->set_settings_mode(true);
  window_->set_settings_unlocked(true);
  KV_WAIT_TRUE(item("SettingsPage") != nullptr, 5000);
  QQuickItem* page = item("SettingsPage");
  QQuickItem* row = find_item(page, "eventTypeRow1");
  ASSERT_NE(row, nullptr);
  scroll_into_view(page, "settingsScrollView", find_item(page, "eventTypesTitle"), 40);
  QQuickItem* remove = row->childItems().front()->childItems().back();
  click(remove);
  window_->set_settings_status_text(QString::fromUtf8(
      "Speichern fehlgeschlagen: Dienst antwortet nicht: Zeitüberschreitung beim Warten auf den "
      "Dienst"));
  next_frame();
  QQuickItem* cell = find_item(page, "eventTypesStatusCell");
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(cell->isVisible());
  EXPECT_LT(scene_rect(cell).bottom(), 600);
  EXPECT_GT(scene_rect(cell).top(), scene_rect(row).bottom());
  EXPECT_FALSE(capture("winio-settings-list-store-failed").isNull());
}

TEST_F(LayoutUnderXvfb, EventListLongerThanItsViewShowsItsBar) {
  window_->set_event_rows(event_rows(12));
  next_frame();
  QQuickItem* bar = item("eventListScrollBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  const QImage shot = capture("event-list-more-rows");
  ASSERT_FALSE(shot.isNull());
  // The handle is drawn without any scrolling.
  EXPECT_TRUE(shows_colour(shot, scene_rect(bar), QColor("#5c636e")));
}

TEST_F(LayoutUnderXvfb, FreeSpaceDialogKeepsItsPlaceAfterATick) {
  std::vector<StickRow> rows;
  for (int i = 0; i < 14; ++i)
    rows.push_back({fmt::format("2025-{:02}-{:02} Gottesdienst", 1 + i % 12, 3 + i),
                    fmt::format("{} MB", 120 + 37 * i), false});
  window_->set_open_free_space_handler([&] {
    window_->set_stick_rows(rows);
    window_->set_stick_summary_text("14 Einträge · 0 ausgewählt (0 MB)");
  });
  window_->set_free_space_toggle_handler([&](int row) {
    rows.at(static_cast<std::size_t>(row)).selected =
        !rows.at(static_cast<std::size_t>(row)).selected;
    window_->set_stick_rows(rows);
    window_->set_stick_summary_text(QString::fromStdString(fmt::format(
        "14 Einträge · 1 ausgewählt ({})", rows.at(static_cast<std::size_t>(row)).size_text)));
  });
  click(item("freeSpaceButton"));
  KV_WAIT_TRUE(host_.window->findChild<QObject*>("freeSpaceDialog") != nullptr, kPatienceMs);
  next_frame();
  QObject* dialog = host_.window->findChild<QObject*>("freeSpaceDialog");
  ASSERT_NE(dialog, nullptr);
  QQuickItem* list = item("freeSpaceList");
  ASSERT_NE(list, nullptr);
  QMetaObject::invokeMethod(list, "positionViewAtEnd");
  next_frame();
  const qreal bottom = list->property("contentY").toReal();
  ASSERT_GT(bottom, 0);
  QQuickItem* last_row = find_item(list, "freeSpaceRow12");
  ASSERT_NE(last_row, nullptr);
  click(find_item(last_row, "freeSpaceRowCheck"));
  next_frame();
  EXPECT_TRUE(rows[12].selected);
  EXPECT_EQ(list->property("contentY").toReal(), bottom);
  QQuickItem* bar = find_item(list->parentItem(), "freeSpaceScrollBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  QQuickItem* size = find_item(find_item(list, "freeSpaceRow12"), "freeSpaceRowSize");
  EXPECT_LE(scene_rect(size).right(), scene_rect(bar).left());
  const QImage shot = capture("free-space-after-tick");
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shows_colour(shot, scene_rect(bar), QColor("#5c636e")));
}

TEST_F(LayoutUnderXvfb, LongStatusLineKeepsTheTitle) {
  window_->set_status_text(
      "Vollständigkeit: 12 von 14 Veranstaltungen vollständig; unvollständig: 2026-03-01 "
      "Gottesdienst am Sonntag, 2026-03-08 Gottesdienst mit Taufe, 2026-03-15 Konzert");
  window_->set_event_rows(event_rows(6));
  next_frame();
  QQuickItem* title = item("headerTitle");
  QQuickItem* status = item("headerStatus");
  EXPECT_EQ(scene_rect(title).left(), 14);
  EXPECT_GE(title->width(), title->implicitWidth());
  EXPECT_TRUE(status->property("truncated").toBool());
  const QImage shot = capture("header-long-status");
  ASSERT_FALSE(shot.isNull());
  // "Korvendal" is drawn in white at the left of the bar.
  EXPECT_TRUE(shows_colour(shot, scene_rect(title), QColor("#ffffff")));
}

// Near the window's right edge the tooltip stands 8 px below the pointer and moves left only as
// far as it must: its right edge meets the window's, and all of its text is on screen.
TEST_F(LayoutUnderXvfb, TooltipAtTheRightEdgeStaysInsideTheWindow) {
  window_->set_event_rows(event_rows(6));
  QQuickItem* button = item("completenessButton");
  const QPointF at = button->mapToScene(QPointF(button->width() - 8, 12));
  point_at(at);
  // It opens once the pointer has rested there for the tooltip's delay.
  KV_WAIT_TRUE(button->property("openTooltip").value<QObject*>() != nullptr, kPatienceMs);
  next_frame();
  QObject* tip = button->property("openTooltip").value<QObject*>();
  ASSERT_NE(tip, nullptr);
  QQuickItem* box = tip->property("background").value<QQuickItem*>();
  ASSERT_NE(box, nullptr);
  const qreal window_width = host_.window->width();
  ASSERT_GT(at.x() + box->width(), window_width);  // at the pointer it would be cut
  const QPointF top_left = box->mapToScene(QPointF(0, 0));
  EXPECT_EQ(top_left.x() + box->width(), window_width);
  EXPECT_EQ(top_left.y(), at.y() + 8);
  const QImage shot = capture("tooltip-right-edge");
  ASSERT_FALSE(shot.isNull());
  // The box is drawn up to the window's last columns, and where it starts.
  EXPECT_TRUE(
      shows_colour(shot, QRectF(window_width - 6, top_left.y() + 3, 4, 10), QColor("#2c2c2c")));
  EXPECT_TRUE(
      shows_colour(shot, QRectF(top_left.x() + 2, top_left.y() + 3, 6, 10), QColor("#2c2c2c")));
}

// The event detail page with a 120-character title: the title ends in "…", and the page, its
// list and "Auswahl auf USB kopieren" keep the window's width.
TEST_F(LayoutUnderXvfb, DetailPageWithALongTitleKeepsTheWindowWidth) {
  const std::string title =
      "2026-12-13 Gottesdienst mit Abendmahl und Taufe, Chor und Posaunenchor, anschließend "
      "Kirchcafé im Gemeindehaus am Markt.";
  ASSERT_EQ(QString::fromStdString(title).size(), 120);
  window_->set_event_selection_title(QString::fromStdString(title));
  std::vector<EventItemRow> rows;
  for (int i = 1; i <= 8; ++i)
    rows.push_back({fmt::format("{:02}", i), fmt::format("{:02} Teil {}.mp3", i, i), true});
  window_->set_event_item_rows(rows);
  window_->set_event_selection_open(true);
  next_frame();
  QQuickItem* page = item("EventSelectionPage");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(host_.window->width(), 1024);
  EXPECT_EQ(page->width(), 1024);
  QQuickItem* shown = item("titleText");
  EXPECT_TRUE(shown->property("truncated").toBool());
  EXPECT_LE(scene_rect(shown).right(), 1024 - 22);
  QQuickItem* copy = item("copySelectionButton");
  const QRectF copy_rect = scene_rect(copy);
  EXPECT_EQ(copy_rect.left(), 14);
  EXPECT_EQ(copy_rect.right(), 1024 - 14);
  EXPECT_LE(copy_rect.bottom(), 600);
  const QImage shot = capture("detail-long-title");
  ASSERT_FALSE(shot.isNull());
  // The button is drawn up to its right end, and the window's background lies beyond it.
  const QColor background("#15181d");
  const int mid = int(copy_rect.center().y());
  EXPECT_NE(shot.pixelColor(int(copy_rect.right()) - 4, mid), background);
  EXPECT_EQ(shot.pixelColor(int(copy_rect.right()) + 6, mid), background);
}

}  // namespace
}  // namespace korvendal::gui

// The window's size on a 1280 × 800 screen under Xvfb: made that large by the window system, it
// keeps that size across page changes and every page fills it; it asks for at least 1024 × 600.
// The window object is filled by the test (no controller). A screen of its own, so a program of
// its own: the toolkit stays on the display it started on. Screenshots go to KV_SHOTS_DIR when
// set, else next to the test.
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdlib>

#include <fmt/format.h>

#include "xvfb_fixture.hpp"

namespace korvendal::gui {
namespace {

using testing::find_item;

QRectF scene_rect(QQuickItem* item) {
  return QRectF(item->mapToScene(QPointF(0, 0)), item->size());
}

std::vector<EventRow> rows(int n) {
  std::vector<EventRow> out;
  for (int i = 0; i < n; ++i)
    out.push_back({fmt::format("{:02}", 1 + i), "10:00 Uhr",
                   fmt::format("2026-03-{:02} Gottesdienst {}", 1 + i, i + 1), false, false,
                   false});
  return out;
}

// The window on a 1280 × 800 screen, made that large by the window system: the size stays across
// page changes and every page fills it; it asks for at least 1024 × 600.
class LargeScreenLayout : public testing::FilledWindowUnderXvfb {
 protected:
  static void SetUpTestSuite() { start_screen("1280x800x24"); }
};

TEST_F(LargeScreenLayout, APageChangeKeepsTheSizeTheWindowWasGiven) {
  EXPECT_EQ(host_.window->minimumSize(), QSize(1024, 600));
  xdotool({"windowsize", "--sync", QString::number(host_.window->winId()), "1280", "800"});
  KV_WAIT_TRUE(host_.window->width() == 1280 && host_.window->height() == 800, 5000);
  const auto fills = [this](const char* page) {
    QQuickItem* p = item(page);
    ASSERT_NE(p, nullptr) << page;
    EXPECT_EQ(scene_rect(p), QRectF(0, 0, 1280, 800)) << page;
  };
  // To the event page, the settings login, and back to the main page.
  window_->set_event_selection_title("2026-03-01 Gottesdienst");
  window_->set_event_selection_open(true);
  next_frame();
  EXPECT_EQ(host_.window->size(), QSize(1280, 800));
  fills("EventSelectionPage");
  window_->set_event_selection_open(false);
  window_->set_settings_mode(true);
  next_frame();
  EXPECT_EQ(host_.window->size(), QSize(1280, 800));
  fills("SettingsLoginPage");
  window_->set_settings_mode(false);
  window_->set_event_rows(rows(6));
  next_frame();
  EXPECT_EQ(host_.window->size(), QSize(1280, 800));
  fills("MainPage");
  EXPECT_EQ(scene_rect(item("settingsButton")).right(), 1280 - 14);
  const QImage shot = capture("window-after-page-change-1280x800");
  ASSERT_FALSE(shot.isNull());
  ASSERT_EQ(shot.size(), QSize(1280, 800));
  // The window's own background reaches the screen's right edge: no black strip.
  EXPECT_EQ(shot.pixelColor(1275, 790), QColor("#15181d"));
}

}  // namespace
}  // namespace korvendal::gui

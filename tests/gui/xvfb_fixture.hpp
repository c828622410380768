#pragma once
// The window in-process on a private Xvfb, driven with xdotool and photographed with ImageMagick's
// `import`. One Xvfb serves a whole test program; it picks its own display, so programs run in
// parallel never share one.
#include <unistd.h>

#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fakes/background_process.hpp"
#include "gui/run_gui.hpp"
#include "gui/window.hpp"
#include "gui_fixture.hpp"
#include "util/process.hpp"

namespace korvendal::gui::testing {

// The item called `name` in the tree below `root`, or null.
inline QQuickItem* find_item(QQuickItem* root, const QString& name) {
  if (root == nullptr) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = find_item(child, name)) return found;
  return nullptr;
}

// The first push button labelled `label` below `root` (keyboard keys, repeated rows), or null.
inline QQuickItem* find_button(QQuickItem* root, const QString& label) {
  if (root == nullptr) return nullptr;
  if (root->property("highlighted").isValid() && root->property("text").toString() == label)
    return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = find_button(child, label)) return found;
  return nullptr;
}

class XvfbFixture : public GuiFixture {
 protected:
  // `settle_ms`: the pause after each xdotool call, for the window to take the input in.
  explicit XvfbFixture(int settle_ms = 80) : settle_ms_(settle_ms) {}

  static void SetUpTestSuite() { start_screen("1024x600x24"); }
  // A suite that needs another screen size starts its own in its SetUpTestSuite.
  static void start_screen(const char* geometry) {
    if (!util::find_program("Xvfb") || !util::find_program("xdotool") ||
        !util::find_program("import"))
      return;
    auto xvfb = fakes::start_xvfb(geometry);
    if (!xvfb) {
      start_error_ = xvfb.error();
      return;
    }
    xvfb_ = std::move(xvfb->process);
    display_ = xvfb->display;
  }
  static void TearDownTestSuite() { xvfb_.reset(); }
  void SetUp() override {
    if (!start_error_.empty()) FAIL() << start_error_;
    if (xvfb_ == nullptr) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    GuiFixture::SetUp();
  }
  void TearDown() override {
    session_.reset();
    GuiFixture::TearDown();
  }

  void xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    ASSERT_TRUE(p.waitForFinished(10000));
    QTest::qWait(settle_ms_);
  }
  // A left click on the item's centre.
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPoint c = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    xdotool({"mousemove", "--sync", QString::number(c.x()), QString::number(c.y())});
    xdotool({"click", "1"});
  }
  // Scrolls the scroll view `view_name` inside `page` so that `item` stands `above` px below the
  // top of the visible part (or as near as the content allows).
  void scroll_into_view(QQuickItem* page, const char* view_name, QQuickItem* item, qreal above) {
    auto* flick = find_item(page, view_name)->property("contentItem").value<QQuickItem*>();
    auto* content = flick->property("contentItem").value<QQuickItem*>();
    const qreal most =
        std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y() - above;
    flick->setProperty("contentY", std::clamp<qreal>(y, 0, most));
    QTest::qWait(200);
  }
  // The whole screen, once the window has drawn, saved as `dir`/`name`.png.
  QImage screenshot(const std::string& dir, const std::string& name) {
    QTest::qWait(400);
    const std::string file = dir + "/" + name + ".png";
    QProcess p;
    p.start("import", {"-display", QString::fromStdString(display_), "-window", "root",
                       QString::fromStdString(file)});
    p.waitForFinished(20000);
    return QImage(QString::fromStdString(file));
  }
  // The whole screen as `name`.png in KV_SHOTS_DIR when it is set, else next to the tests.
  QImage capture(const std::string& name) {
    const char* dir = std::getenv("KV_SHOTS_DIR");
    return screenshot(dir ? dir : KV_BINARY_DIR "/tests/gui", name);
  }
  // Starts the window session on the display and shows it; the window once exposed, else null.
  QQuickWindow* show_window() {
    auto started = GuiSession::start();
    if (!started) {
      ADD_FAILURE() << started.error();
      return nullptr;
    }
    session_ = std::move(*started);
    QQuickWindow* win = session_->quick_window();
    win->show();
    if (!QTest::qWaitForWindowExposed(win)) return nullptr;
    return win;
  }
  // Shows the window and opens the settings (the header button belongs to the main page); gives
  // the login page.
  QQuickItem* open_settings() {
    QQuickWindow* win = show_window();
    if (win == nullptr) return nullptr;
    session_->window().open_settings();
    // Built at once as a rule; a busy machine may take its time.
    wait_until([win] { return find_item(win->contentItem(), "SettingsLoginPage") != nullptr; },
               60'000);
    QTest::qWait(300);
    return find_item(win->contentItem(), "SettingsLoginPage");
  }

  // Until the session's window has drawn a frame: the layouts are polished for whatever changed
  // before (an item that came or went moves the items beside it only then).
  void next_frame() {
    QQuickWindow* win = session_->quick_window();
    QSignalSpy frame(win, &QQuickWindow::frameSwapped);
    win->update();
    KV_WAIT_TRUE(!frame.isEmpty(), 60'000);
  }

  // The item called `name` in the session's window, and the session's window object.
  QQuickItem* item(const QString& name) {
    return find_item(session_->quick_window()->contentItem(), name);
  }
  AppWindow& w() { return session_->window(); }
  // Shows the session's window at the screen's corner once the start-up's event-list load has
  // written the status line.
  bool show() {
    QQuickWindow* win = show_window();
    if (win == nullptr) return false;
    win->setPosition(0, 0);
    return wait_until([this] { return w().status_text() != "Lade aus Nextcloud …"; }, 10'000);
  }

  std::unique_ptr<GuiSession> session_;
  static inline std::unique_ptr<fakes::BackgroundProcess> xvfb_;
  static inline std::string start_error_;  // the tools are there, but Xvfb did not start
  static inline std::string display_;

 private:
  int settle_ms_;
};

// The window without a controller: its object filled by the test (two event types, a stick in
// the panel), shown at the screen's corner.
class FilledWindowUnderXvfb : public XvfbFixture {
 protected:
  void SetUp() override {
    XvfbFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window_ = std::make_unique<AppWindow>();
    window_->set_event_type_names({"Gottesdienste", "Konferenzen"});
    window_->set_period_filter_visible(false);
    window_->set_storage_status_text("/media/usb0 (vfat)");
    window_->set_usb_ready(true);
    window_->set_usb_devices({"/media/usb0"});
    auto host = app_window_init(*window_);
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
    host_.window->setPosition(0, 0);
    host_.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.window));
    QTest::qWait(200);
  }
  void TearDown() override {
    if (window_) window_->tear_down();
    host_.engine.reset();
    window_.reset();
    XvfbFixture::TearDown();
  }
  QQuickItem* item(const QString& name) { return find_item(host_.window->contentItem(), name); }

  std::unique_ptr<AppWindow> window_;
  WindowHost host_;
};

}  // namespace korvendal::gui::testing

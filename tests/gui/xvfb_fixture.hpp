#pragma once
// The window in-process on a private Xvfb, driven with xdotool and photographed with ImageMagick's
// `import`. One Xvfb serves a whole test program; it picks its own display, so programs run in
// parallel never share one. Nothing here waits for a time: after xdotool's input the window has
// handled it (input_handled), and a picture is taken once the window has drawn (drawn).
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "gui/run_gui.hpp"
#include "gui/window.hpp"
#include "gui_fixture.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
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

// Until this process has handled what the X server holds for it: a property of one of its windows
// is changed through the server, and the server sends the change back behind everything it had
// for the window before (the input of a finished xdotool, whose requests the server has run).
class XBarrier : public QAbstractNativeEventFilter {
 public:
  XBarrier() = default;
  ~XBarrier() override {
    if (installed_ && QCoreApplication::instance() != nullptr)
      QCoreApplication::instance()->removeNativeEventFilter(this);
  }
  XBarrier(const XBarrier&) = delete;
  XBarrier& operator=(const XBarrier&) = delete;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<const xcb_property_notify_event_t*>(ev)->atom == atom_)
      ++seen_;
    return false;
  }

  // Whether the change came back (every window of this process gone: nothing to wait for).
  bool pass() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    QWindow* window = nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (w->isVisible()) window = w;
    if (x11 == nullptr || window == nullptr) return true;
    if (!installed_) QCoreApplication::instance()->installNativeEventFilter(this);
    installed_ = true;
    xcb_connection_t* c = x11->connection();
    if (atom_ == XCB_ATOM_NONE) {
      static constexpr char kName[] = "KV_TEST_BARRIER";
      auto* reply =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
      if (reply != nullptr) atom_ = reply->atom;
      std::free(reply);
    }
    const std::uint32_t n = ++sent_;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), atom_,
                        XCB_ATOM_CARDINAL, 32, 1, &n);
    xcb_flush(c);
    const bool back = wait_until([this] { return seen_ >= sent_; }, kPatienceMs);
    // The input it came behind was turned into events on the way: those are delivered now.
    QCoreApplication::processEvents();
    return back;
  }

 private:
  bool installed_ = false;
  xcb_atom_t atom_ = XCB_ATOM_NONE;
  std::uint32_t sent_ = 0, seen_ = 0;
};

class XvfbFixture : public GuiFixture {
 protected:
  static void SetUpTestSuite() { start_screen("1024x600x24"); }
  // A suite that needs another screen size starts its own in its SetUpTestSuite.
  static void start_screen(const char* geometry) {
    if (!util::find_program("Xvfb") || !util::find_program("xdotool") ||
        !util::find_program("import"))
      return;
    auto xvfb = korvendal::testing::XServer::start(geometry);
    if (!xvfb) {
      start_error_ = xvfb.error();
      return;
    }
    xvfb_ = std::move(*xvfb);
    display_ = xvfb_->display();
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

  // Runs xdotool and returns once the window has handled its input.
  void xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    ASSERT_TRUE(p.waitForFinished(kPatienceMs));
    input_handled();
  }
  void input_handled() { ASSERT_TRUE(barrier_.pass()) << "the X server never answered"; }
  // A left click on the item's centre, where it is drawn.
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    drawn();  // the layouts polished: the item is where the click aims
    const QPoint c = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    xdotool({"mousemove", "--sync", QString::number(c.x()), QString::number(c.y())});
    xdotool({"click", "1"});
  }
  // Scrolls the scroll view `view_name` inside `page` so that `item` stands `above` px below the
  // top of the visible part (or as near as the content allows).
  void scroll_into_view(QQuickItem* page, const char* view_name, QQuickItem* item, qreal above) {
    drawn();  // the page laid out: its sizes and places are final
    auto* flick = find_item(page, view_name)->property("contentItem").value<QQuickItem*>();
    auto* content = flick->property("contentItem").value<QQuickItem*>();
    const qreal most =
        std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y() - above;
    flick->setProperty("contentY", std::clamp<qreal>(y, 0, most));
    drawn();
  }
  // Until every window has drawn a frame with what changed before and the X server holds it.
  void drawn() {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(w);
      if (quick == nullptr || !quick->isVisible()) continue;
      ASSERT_TRUE(frame_drawn(quick)) << "no frame was drawn";
    }
    input_handled();
  }
  // The whole screen, once the window has drawn, saved as `dir`/`name`.png.
  QImage screenshot(const std::string& dir, const std::string& name) {
    drawn();
    const std::string file = dir + "/" + name + ".png";
    // Written beside its name and renamed once whole: a picture is never read half written.
    const std::string part = file + "." + std::to_string(::getpid()) + ".part.png";
    QProcess p;
    p.start("import", {"-display", QString::fromStdString(display_), "-window", "root",
                       QString::fromStdString(part)});
    if (!p.waitForFinished(kPatienceMs) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
      ADD_FAILURE() << "import " << name << ": " << p.readAllStandardError().toStdString();
      return {};
    }
    if (std::rename(part.c_str(), file.c_str()) != 0) return {};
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
               kPatienceMs);
    drawn();
    return find_item(win->contentItem(), "SettingsLoginPage");
  }

  // Until the session's window has drawn a frame: the layouts are polished for whatever changed
  // before (an item that came or went moves the items beside it only then).
  void next_frame() { drawn(); }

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
    return wait_until([this] { return w().status_text() != "Lade aus Nextcloud …"; }, kPatienceMs);
  }

  std::unique_ptr<GuiSession> session_;
  static inline std::unique_ptr<korvendal::testing::XServer> xvfb_;
  static inline std::string start_error_;  // the tools are there, but Xvfb did not start
  static inline std::string display_;

 private:
  XBarrier barrier_;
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
    drawn();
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

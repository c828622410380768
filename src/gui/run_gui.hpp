#pragma once
// The window mode: builds the window and the controller, runs the event loop until the window is
// closed, then tears everything down.
#include <QObject>
#include <QTimer>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/controller.hpp"
#include "gui/window.hpp"

namespace korvendal::gui {

// One window with its controller, from start-up to teardown. run_gui uses it; tests start one,
// look at it (or spin the event loop themselves) and drop it.
class GuiSession {
 public:
  // The start-up up to the event loop: the window, the configuration, the first values, the
  // five timers (not firing before the event loop runs) and every handler. `created` runs right
  // after the window object exists, before the controller writes anything (tests watch there).
  static std::expected<std::unique_ptr<GuiSession>, std::string> start(
      const std::function<void(AppWindow&)>& created = {});
  // Shows the window and runs the event loop until it is closed.
  std::expected<void, std::string> run();
  // Stops the timers and tears the window down: later posts and raises do nothing.
  ~GuiSession();

  AppWindow& window() { return *window_; }
  Controller& controller() { return controller_; }
  QQuickWindow* quick_window() { return host_.window; }
  QQmlApplicationEngine& engine() { return *host_.engine; }
  // The repeating timers, for tests: their intervals in milliseconds, in start order.
  std::vector<int> timer_intervals() const;
  // How long until the stick panel's next refresh, for tests that tap the panel between two.
  int stick_refresh_due_ms() const { return stick_timer_ ? stick_timer_->remainingTime() : -1; }

 private:
  GuiSession() = default;
  QTimer* add_timer(int interval_ms, void (*body)(Controller&));

  std::unique_ptr<AppWindow> window_;
  WindowHost host_;
  Controller controller_;
  std::unique_ptr<QObject> timers_;
  QTimer* stick_timer_ = nullptr;  // owned by timers_
};

// The whole window mode. Without a usable display it returns the reason instead of letting the
// toolkit end the process.
std::expected<void, std::string> run_gui();

}  // namespace korvendal::gui

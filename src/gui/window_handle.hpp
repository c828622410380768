#pragma once
// The window as the controller's closures reach it: a handle that upgrades only on the UI thread
// while the window lives, and the dispatcher that runs closures on that thread.
#include <QPointer>
#include <QThread>
#include <functional>

#include "gui/app_window.hpp"

namespace korvendal::gui {

// A weak reference to the window plus the thread that owns it. upgrade() gives the window only
// on that thread and only while it exists and is not torn down. Copies may travel to workers,
// but only the UI thread may upgrade them.
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(AppWindow* window)
      : window_(window), thread_(window ? window->thread() : nullptr) {}
  AppWindow* upgrade() const;

 private:
  QPointer<AppWindow> window_;
  QThread* thread_ = nullptr;
};

// Runs `closure` once on the UI thread, after everything posted before it. Callable from any
// thread. The closure must check its window handle itself. Closures posted while the UI
// dispatcher is shut (before run_gui set it up, after the window closed) are dropped unrun.
void post_to_ui(std::function<void()> closure);
// Creates the dispatcher on the calling (UI) thread; it lives for the rest of the process.
void open_ui_dispatcher();
// Stops the dispatcher: later posts, and posts not yet run, are dropped.
void close_ui_dispatcher();

}  // namespace korvendal::gui

#pragma once
// Creating and running the toolkit window around the window object.
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <expected>
#include <memory>
#include <string>

#include "gui/app_window.hpp"

namespace korvendal::gui {

// The connection that proved the X display reachable. It stays open until the application
// object has its own: when the window is the display's only client, closing the probe first
// makes the X server reset (keymap compiled again) just as the window connects.
class DisplayProbe {
 public:
  DisplayProbe() = default;
  explicit DisplayProbe(void* connection) : connection_(connection) {}
  DisplayProbe(DisplayProbe&& other) noexcept;
  DisplayProbe& operator=(DisplayProbe&& other) noexcept;
  DisplayProbe(const DisplayProbe&) = delete;
  DisplayProbe& operator=(const DisplayProbe&) = delete;
  ~DisplayProbe();

 private:
  void* connection_ = nullptr;  // xcb_connection_t; none for platforms without a display
};

// Whether the platform the toolkit will pick can open a window: without one Qt ends the process
// inside the application object's constructor, so this runs before it. The error is the text
// shown after "GUI konnte nicht starten: ".
std::expected<DisplayProbe, std::string> check_display();

// The process-wide application object, created on first use (after check_display) with the
// window's style. It is never destroyed: worker threads may still post after the window closed.
void ensure_application();

// The QML engine with Main.qml loaded and bound to `app` (the `App` object of every page).
struct WindowHost {
  std::unique_ptr<QQmlApplicationEngine> engine;
  QQuickWindow* window = nullptr;
};
std::expected<WindowHost, std::string> app_window_init(AppWindow& app);
// Shows the window, runs the event loop until it is closed, hides it.
std::expected<void, std::string> app_window_run(WindowHost& host);

}  // namespace korvendal::gui

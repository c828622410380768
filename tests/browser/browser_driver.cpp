// The window with its browser page, driven line by line for the engine tests. The test starts
// it as the kiosk user would run the window (unprivileged, group korvendal) under Xvfb.
//   stdin:  "browser" (the header's browser button), "open TEXT" (the URL line's "Öffnen"),
//           "back" ("‹ Zurück"), "quit"
//   stdout: "url TEXT", "status TEXT" (line breaks as \n), "open 0|1", "view N",
//           "load ok|failed", "nav 0|1", "started " (each kind, a blank, its text)
#include <unistd.h>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <string>

#include "browser/host.hpp"
#include "gui/run_gui.hpp"

using korvendal::gui::AppWindow;
using korvendal::gui::GuiSession;

namespace {

void say(const std::string& kind, const QString& text = {}) {
  std::string line = text.toStdString();
  std::string escaped;
  for (char c : line) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::cout << kind << ' ' << escaped << std::endl;
}

}  // namespace

int main() {
  auto session = GuiSession::start();
  if (!session) {
    std::cerr << "start: " << session.error() << std::endl;
    return 1;
  }
  AppWindow& w = (*session)->window();
  QObject::connect(&w, &AppWindow::browser_url_changed, [&w] { say("url", w.browser_url()); });
  QObject::connect(&w, &AppWindow::browser_status_text_changed,
                   [&w] { say("status", w.browser_status_text()); });
  QObject::connect(&w, &AppWindow::browser_open_changed,
                   [&w] { say("open", w.browser_open() ? "1" : "0"); });
  QObject::connect(&w, &AppWindow::browser_navigation_enabled_changed,
                   [&w] { say("nav", w.browser_navigation_enabled() ? "1" : "0"); });
  auto& host = korvendal::browser::BrowserHost::instance();
  QObject::connect(&host, &korvendal::browser::BrowserHost::view_attached,
                   [&host] { say("view", QString::number(host.views_attached())); });
  QObject::connect(&host, &korvendal::browser::BrowserHost::load_done,
                   [](bool ok) { say("load", ok ? "ok" : "failed"); });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string buffer;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      QGuiApplication::quit();
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line == "browser")
        w.open_browser();
      else if (line == "back")
        w.close_browser();
      else if (line.starts_with("open "))
        w.open_url(QString::fromStdString(line.substr(5)));
      else if (line == "quit")
        QGuiApplication::quit();
    }
  });
  say("started");
  auto r = (*session)->run();
  session->reset();
  return r ? 0 : 1;
}

/*
 * Takes the process from an unchecked display to a running QML window. The display check yields
 * either an error text or a probe that owns the raw XCB connection; the application object must
 * exist before the engine is built, and the engine before the event loop runs. Failures in the
 * check, the QML load and the loop come back as German text in the `std::expected` error, so the
 * caller decides how to show them.
 */
#include "gui/window.hpp"

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QQmlContext>
#include <QQuickStyle>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "browser/host.hpp"

namespace korvendal::gui {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

DisplayProbe::DisplayProbe(DisplayProbe&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

DisplayProbe& DisplayProbe::operator=(DisplayProbe&& other) noexcept {
  // Without this test a self-move would disconnect and then store the closed pointer again, for
  // the destructor to close twice.
  if (this != &other) {
    if (connection_ != nullptr) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

DisplayProbe::~DisplayProbe() {
  if (connection_ != nullptr) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
}

std::expected<DisplayProbe, std::string> check_display() {
  std::string platform = env("QT_QPA_PLATFORM");
  // Keeps only the first platform name, without its options: "wayland;xcb" gives "wayland",
  // "xcb:opt" gives "xcb". With no separator, `find_first_of` gives npos and the whole string
  // stays.
  platform = platform.substr(0, platform.find_first_of(":;"));
  if (platform.empty()) platform = "xcb";
  // Qt aborts when the platform's plugin is missing.
  const std::filesystem::path plugin =
      std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) /
      "platforms" / ("libq" + platform + ".so");
  // With `ec`, a file system error does not throw but counts as a missing plugin.
  if (std::error_code ec; !std::filesystem::exists(plugin, ec))
    return std::unexpected(fmt::format("die Qt-Plattform „{}“ ist nicht installiert", platform));
  if (platform != "xcb") return DisplayProbe();
  const std::string display = env("DISPLAY");
  if (display.empty())
    return std::unexpected(std::string("keine Anzeige (DISPLAY ist nicht gesetzt)"));
  int screen = 0;
  xcb_connection_t* conn = xcb_connect(display.c_str(), &screen);
  DisplayProbe probe(conn);  // also a failed connection is an object to close
  // `xcb_connect` does not return null on failure, so the error state has to be asked for.
  if (xcb_connection_has_error(conn) != 0)
    return std::unexpected(fmt::format("Anzeige „{}“ ist nicht erreichbar", display));
  return probe;
}

void ensure_application() {
  if (QGuiApplication::instance() != nullptr) return;
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  browser::prepare_engine();  // before the application object
  // Static because QGuiApplication keeps references to `argc` and `argv` for its whole life.
  static int argc = 1;
  static char name[] = "korvendal";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("korvendal"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Korvendal"));
}

std::expected<WindowHost, std::string> app_window_init(AppWindow& app) {
  WindowHost host;
  host.engine = std::make_unique<QQmlApplicationEngine>();
  QStringList warnings;
  QObject::connect(host.engine.get(), &QQmlEngine::warnings, host.engine.get(),
                   [&warnings](const QList<QQmlError>& list) {
                     for (const QQmlError& e : list) warnings.push_back(e.toString());
                   });
  // Set before the load, so that bindings in Main.qml find `App` when they are first evaluated.
  host.engine->rootContext()->setContextProperty(QStringLiteral("App"), &app);
  browser::BrowserHost::expose(*host.engine);
  host.engine->load(QUrl(QStringLiteral("qrc:/Korvendal/Main.qml")));
  // The handler holds a reference to the local `warnings`, while the engine outlives this function
  // on success.
  QObject::disconnect(host.engine.get(), &QQmlEngine::warnings, nullptr, nullptr);
  const auto roots = host.engine->rootObjects();
  // The engine owns the root object, so `window` is valid only as long as `engine`. A root that is
  // not a window casts to null and takes the error path below.
  if (!roots.isEmpty()) host.window = qobject_cast<QQuickWindow*>(roots.first());
  if (host.window == nullptr) {
    const std::string why = warnings.isEmpty()
                                ? std::string("das Fenster ließ sich nicht erstellen")
                                : warnings.join(QStringLiteral("; ")).toStdString();
    return std::unexpected(why);
  }
  return host;
}

std::expected<void, std::string> app_window_run(WindowHost& host) {
  host.window->show();
  const int rc = QGuiApplication::exec();
  host.window->hide();
  if (rc != 0) return std::unexpected(fmt::format("die Ereignisschleife endete mit {}", rc));
  return {};
}

}  // namespace korvendal::gui

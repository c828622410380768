// Runs the main page tests: `App` is a real AppWindow, `Calls` records the callbacks the page
// raises as "name" or "name(argument)".
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include "../common/patience.hpp"
#include "gui/app_window.hpp"

namespace {

using korvendal::gui::AppWindow;

// Keeps the raised callbacks in a list that QML can bind to, since both adding and clearing emit
// the notify signal. The constructor hooks eight handlers of the window, each appending one entry,
// so the list also shows the order of the calls. Setup builds the window first, because the
// recorder needs it, and then publishes both to the engine's root context.
class Calls : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList log READ log NOTIFY log_changed)

 public:
  explicit Calls(AppWindow& app) {
    app.set_refresh_events_handler([this] { add("refresh_events"); });
    app.set_check_completeness_handler([this] { add("check_completeness"); });
    app.set_open_browser_handler([this] { add("open_browser"); });
    app.set_open_settings_handler([this] { add("open_settings"); });
    app.set_copy_event_handler([this] { add("copy_event"); });
    app.set_open_free_space_handler([this] { add("open_free_space"); });
    // Choosing index 2 is logged as "select_event_type(2)".
    app.set_select_event_type_handler(
        [this](int i) { add(QStringLiteral("select_event_type(%1)").arg(i)); });
    app.set_show_event_items_handler(
        [this](int i) { add(QStringLiteral("show_event_items(%1)").arg(i)); });
  }

  QStringList log() const { return log_; }
  Q_INVOKABLE void clear() {
    // Emptied before the signal, so a binding that reads the log again sees no old entries.
    log_.clear();
    emit log_changed();
  }

 signals:
  void log_changed();

 private:
  void add(const QString& call) {
    log_.push_back(call);
    emit log_changed();
  }
  QStringList log_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  // Runs before the engine is created, thus before any Controls load and fix the style.
  void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Fusion")); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    auto* app = new AppWindow(engine);
    auto* calls = new Calls(*app);
    // The constructor takes no parent, so ownership is handed to the engine here; the context
    // property would not delete the object.
    calls->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("App"), app);
    korvendal::testing::give_patience(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("Calls"), calls);
  }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(main_page, Setup)

#include "main.moc"

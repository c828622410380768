// Runs the window-root and USB-panel tests: `App` is a real AppWindow, `Calls` records every
// callback the components raise as "name(arguments)".
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QVariant>
#include <QtQuickTest>

#include "../common/patience.hpp"
#include "gui/app_window.hpp"

namespace {

class Calls : public QObject {
  Q_OBJECT
 public:
  // Every raised callback as "name(arg, arg)", in order; take() empties the list.
  Q_INVOKABLE QStringList take() {
    QStringList out;
    out.swap(calls_);
    return out;
  }
  void add(const QString& call) { calls_.push_back(call); }

 private:
  QStringList calls_;
};

template <typename... A>
QString describe(const char* name, const A&... args) {
  QStringList parts;
  (parts.push_back(QVariant::fromValue(args).toString()), ...);
  return QString::fromLatin1(name) + "(" + parts.join(", ") + ")";
}

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Fusion")); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    // The module is compiled into the program; its qmldir lies in the resources.
    engine->addImportPath(QStringLiteral("qrc:/"));
    auto* app = new korvendal::gui::AppWindow(engine);
    auto* calls = new Calls;
    calls->setParent(engine);
#define KV_RECORD(N, PARAMS, ARGS, TYPES) \
  app->set_##N##_handler([calls](auto&&... a) { calls->add(describe(#N, a...)); });
    KV_APP_WINDOW_CALLBACKS(KV_RECORD)
#undef KV_RECORD
    engine->rootContext()->setContextProperty(QStringLiteral("App"), app);
    korvendal::testing::give_patience(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("Calls"), calls);
  }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(ui_main_window_test, Setup)

#include "main.moc"

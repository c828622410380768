// Qt Quick Test of the browser page's bar: the real components bound to a window object whose
// callbacks are recorded. No browser host is exposed, so no engine starts.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include "gui/app_window.hpp"

class Calls : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList list READ list NOTIFY changed)
 public:
  QStringList list() const { return list_; }
  void add(const QString& call) {
    list_.push_back(call);
    emit changed();
  }
  Q_INVOKABLE void clear() {
    list_.clear();
    emit changed();
  }
 signals:
  void changed();

 private:
  QStringList list_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Fusion")); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    app_.set_open_url_handler([this](const QString& url) { calls_.add("open_url:" + url); });
    app_.set_close_browser_handler([this] { calls_.add(QStringLiteral("close_browser")); });
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->rootContext()->setContextProperty(QStringLiteral("App"), &app_);
    engine->rootContext()->setContextProperty(QStringLiteral("Calls"), &calls_);
  }

 private:
  korvendal::gui::AppWindow app_;
  Calls calls_;
};

QUICK_TEST_MAIN_WITH_SETUP(browser_page, Setup)

#include "quick_main.moc"

// Runs the QML test cases in qml/ against the window's compiled QML module.
#include <QLocale>
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    // German number formatting is where a spin box would show "8.443".
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(korvendal_ui, Setup)

#include "quick_test_main.moc"

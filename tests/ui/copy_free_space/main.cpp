// Runs the copy and free-space component tests: `App` is a real AppWindow, `Calls` records every
// callback the components raise as "name(arguments)" and fills the list models.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include "../common/patience.hpp"
#include "gui/app_window.hpp"

namespace {

using korvendal::gui::AppWindow;

class Calls : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList log READ log NOTIFY log_changed)

 public:
  explicit Calls(AppWindow& app) : app_(app) {
    app.set_cancel_copy_handler(
        [this](bool rollback) { add(QStringLiteral("cancel_copy(%1)").arg(text(rollback))); });
    app.set_copy_event_handler([this] { add("copy_event()"); });
    app.set_open_free_space_handler([this] { add("open_free_space()"); });
    app.set_free_space_select_all_handler([this](bool selected) {
      add(QStringLiteral("free_space_select_all(%1)").arg(text(selected)));
    });
    app.set_free_space_preselect_handler(
        [this](int strategy) { add(QStringLiteral("free_space_preselect(%1)").arg(strategy)); });
    app.set_free_space_toggle_handler(
        [this](int row) { add(QStringLiteral("free_space_toggle(%1)").arg(row)); });
    app.set_delete_selected_handler([this] { add("delete_selected()"); });
  }

  QStringList log() const { return log_; }
  Q_INVOKABLE void clear() {
    log_.clear();
    emit log_changed();
  }
  // `count` stick rows "Eintrag 0" … with 1,500,000 × (i + 1) bytes; `selected` marks every
  // second row when true.
  Q_INVOKABLE void set_stick_rows(int count, bool selected) {
    std::vector<korvendal::gui::StickRow> rows;
    for (int i = 0; i < count; ++i)
      rows.push_back(
          {"Eintrag " + std::to_string(i), std::to_string(i + 1) + " MB", selected && i % 2 == 0});
    app_.set_stick_rows(rows);
  }

 signals:
  void log_changed();

 private:
  static QString text(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
  void add(const QString& call) {
    log_.push_back(call);
    emit log_changed();
  }
  AppWindow& app_;
  QStringList log_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Fusion")); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    // The module is compiled into the program; its qmldir lies in the resources.
    engine->addImportPath(QStringLiteral("qrc:/"));
    app_ = new AppWindow(engine);
    calls_ = new Calls(*app_);
    calls_->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("App"), app_);
    korvendal::testing::give_patience(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("Calls"), calls_);
  }

 private:
  AppWindow* app_ = nullptr;
  Calls* calls_ = nullptr;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(copy_free_space, Setup)

#include "main.moc"

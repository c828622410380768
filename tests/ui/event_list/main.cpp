// Runs the tst_*.qml files of this folder with `App` (a real window object) and `Ui` (fills its
// models and records the callbacks the components raise).
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QVariantList>
#include <QtQuickTest>

#include "../common/patience.hpp"
#include "gui/app_window.hpp"

namespace {

using korvendal::gui::AppWindow;

// Carries test data into the window and its callbacks back out to QML. The setters turn lists of
// JavaScript objects into the window's rows, while the constructor hooks five handlers that append
// text to one shared list. Qt Quick Test calls Setup for each test file once its engine exists, so
// each file starts with a new window and an empty list. Within a file the list grows until clear()
// is called, so a test that compares raised() has to clear earlier entries first.
class UiHelper : public QObject {
  Q_OBJECT
 public:
  explicit UiHelper(AppWindow* app, QObject* parent) : QObject(parent), app_(app) {
    app->set_show_event_items_handler([this](int row) { log("show_event_items", row); });
    app->set_select_year_filter_handler([this](const QString& y) { log("select_year_filter", y); });
    app->set_rebuild_event_list_handler([this](const QString& m) { log("rebuild_event_list", m); });
    app->set_close_event_selection_handler([this] { log("close_event_selection", {}); });
    app->set_copy_selection_handler([this] { log("copy_selection", {}); });
  }

  // Rows as objects with the record's field names.
  Q_INVOKABLE void set_event_rows(const QVariantList& rows) {
    std::vector<korvendal::gui::EventRow> out;
    for (const QVariant& v : rows) {
      const QVariantMap m = v.toMap();
      // Values go in by position, so their order must match the struct's fields. A key the test
      // leaves out reads as an empty string or false.
      out.push_back({m["day"].toString().toStdString(), m["daytime"].toString().toStdString(),
                     m["title"].toString().toStdString(), m["copied"].toBool(),
                     m["holiday"].toBool(), m["sunday"].toBool()});
    }
    app_->set_event_rows(out);
  }
  Q_INVOKABLE void set_event_item_rows(const QVariantList& rows) {
    std::vector<korvendal::gui::EventItemRow> out;
    for (const QVariant& v : rows) {
      const QVariantMap m = v.toMap();
      out.push_back({m["index_text"].toString().toStdString(), m["name"].toString().toStdString(),
                     m["selected"].toBool()});
    }
    app_->set_event_item_rows(out);
  }
  Q_INVOKABLE QVariantList item_marks() const {
    QVariantList out;
    // Reads the window's own rows, not the list a test passed in.
    for (const auto& r : app_->event_item_rows_list()) out.push_back(r.selected);
    return out;
  }
  Q_INVOKABLE QStringList raised() const { return raised_; }
  Q_INVOKABLE void clear() { raised_.clear(); }

 private:
  void log(const char* name, const QVariant& arg) {
    // Row 3 gives "show_event_items:3"; the {} of handlers without an argument is an invalid
    // QVariant and gives the bare name. An empty string is still valid, so it leaves
    // "select_year_filter:" with its colon.
    raised_.push_back(arg.isValid() ? QStringLiteral("%1:%2").arg(name, arg.toString())
                                    : QString::fromLatin1(name));
  }
  AppWindow* app_;
  QStringList raised_;
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    auto* app = new AppWindow(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("App"), app);
    korvendal::testing::give_patience(engine);
    // A context property takes no ownership; the engine as parent deletes the helper.
    engine->rootContext()->setContextProperty(QStringLiteral("Ui"), new UiHelper(app, engine));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The style must be set before any Controls are loaded.
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  Setup setup;
  return quick_test_main_with_setup(argc, argv, "event_list", KV_QUICK_TEST_DIR, &setup);
}

#include "main.moc"

// Qt Quick Test runner of the settings pages: the QML files of this folder get `App`, a real
// window object whose callbacks record their calls in `Calls` instead of doing anything.
#include <QQmlContext>
#include <QQmlEngine>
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

  // The two list models, filled as the controller would: [[name, path, filter], …] and
  // [[date, name, enabled], …].
  Q_INVOKABLE void set_event_types(const QVariantList& rows) {
    std::vector<korvendal::gui::EventTypeRow> out;
    for (const QVariant& r : rows) {
      const QVariantList f = r.toList();
      out.push_back({f.value(0).toString().toStdString(), f.value(1).toString().toStdString(),
                     f.value(2).toString().toStdString()});
    }
    app_->set_event_type_rows(out);
  }
  Q_INVOKABLE void set_holidays(const QVariantList& rows) {
    std::vector<korvendal::gui::HolidayRow> out;
    for (const QVariant& r : rows) {
      const QVariantList f = r.toList();
      out.push_back({f.value(0).toString().toStdString(), f.value(1).toString().toStdString(),
                     f.value(2).toBool()});
    }
    app_->set_holiday_rows(out);
  }
  // The folder picker's and the found list's models: [[name, path], …] and [[label, url_path], …].
  Q_INVOKABLE void set_folders(const QVariantList& rows) {
    app_->set_folder_rows(pairs<korvendal::gui::FolderRow>(rows));
  }
  Q_INVOKABLE void set_dashboards(const QVariantList& rows) {
    app_->set_dashboard_rows(pairs<korvendal::gui::DashboardRow>(rows));
  }
  // "Speichern" answers as the controller does: inside the click, with `text` in the status line.
  Q_INVOKABLE void save_answers(const QString& text) {
    app_->set_save_settings_handler([this, text](const QString& url, const QString& path) {
      add(QStringLiteral("save_settings(%1, %2)").arg(url, path));
      app_->set_settings_status_text(text);
    });
  }
  korvendal::gui::AppWindow* app_ = nullptr;

 private:
  template <typename Row>
  static std::vector<Row> pairs(const QVariantList& rows) {
    std::vector<Row> out;
    for (const QVariant& r : rows) {
      const QVariantList f = r.toList();
      out.push_back({f.value(0).toString().toStdString(), f.value(1).toString().toStdString()});
    }
    return out;
  }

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
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/"));
    auto* app = new korvendal::gui::AppWindow(engine);
    auto* calls = new Calls;
    calls->setParent(engine);
    calls->app_ = app;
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

QUICK_TEST_MAIN_WITH_SETUP(ui_settings_test, Setup)

#include "main.moc"

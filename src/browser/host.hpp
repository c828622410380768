#pragma once
// The glue between the window's controller and the one WebEngineView of the browser page.
//
// The page's view registers itself with attach() and reports its events through the other
// Q_INVOKABLE methods (the page reaches this object as `Browser`). The controller opens
// addresses with open(); everything the view shows in the window goes through the Port.
// One object per process, UI thread only; it outlives every view, so the Home Assistant
// snapshot and the off-the-record session survive "‹ Zurück" and reopening.
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <optional>

#include "config/config.hpp"

namespace korvendal::browser {

// Before the application object exists, in window mode only: the engine's dark scheme and its
// shared GL contexts.
void prepare_engine();

class BrowserHost : public QObject {
  Q_OBJECT
  // The page builds its view only once an address is to be shown, so the engine starts at the
  // first real open and not when the page merely appears.
  Q_PROPERTY(bool view_wanted READ view_wanted NOTIFY view_wanted_changed)
 public:
  struct Port {
    std::function<void(const QString&)> show_url;     // the URL line
    std::function<void(const QString&)> show_status;  // the status line
  };

  static BrowserHost& instance();
  // Makes the host reachable as `Browser` in the QML of `engine`.
  static void expose(QQmlEngine& engine);

  void set_port(Port port) { port_ = std::move(port); }

  // The Home Assistant settings the view works with are taken once, at the first open.
  bool has_snapshot() const { return snapshot_.has_value(); }
  void take_snapshot(config::HomeAssistant section) { snapshot_ = std::move(section); }
  const std::optional<config::HomeAssistant>& snapshot() const { return snapshot_; }

  // An address the user asked for (the URL line, the browser button): loads it into the view,
  // or reloads when the view shows it already. Without a view yet it is loaded on attach.
  void open(const QUrl& url);
  // The page was closed: the view is going away.
  void close();

  bool has_view() const { return !view_.isNull(); }
  bool view_wanted() const { return view_wanted_; }
  int views_attached() const { return views_attached_; }

  Q_INVOKABLE void attach(QObject* view);
  Q_INVOKABLE void url_changed(const QUrl& url);
  Q_INVOKABLE void load_started();
  Q_INVOKABLE void load_finished(bool succeeded);
  Q_INVOKABLE void link_clicked();
  Q_INVOKABLE void render_process_terminated(int status, int exit_code);
  Q_INVOKABLE void script_done(const QString& kind, const QVariant& result);

 signals:
  void view_wanted_changed();
  void view_attached();
  void load_done(bool succeeded);

 private:
  BrowserHost() = default;
  void load(const QUrl& url);
  void show_status(const QString& text);
  void after_load();
  void run_script(const QString& kind, const std::string& script);
  void set_view_wanted(bool wanted);

  Port port_;
  std::optional<config::HomeAssistant> snapshot_;
  QPointer<QObject> view_;
  std::optional<QUrl> pending_;
  int views_attached_ = 0;
  bool view_wanted_ = false;
  int returns_in_a_row_ = 0;
  bool crashed_ = false;
};

}  // namespace korvendal::browser

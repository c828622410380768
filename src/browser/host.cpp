/*
 * Carries an address from the controller into the web view and turns the view's events into status
 * texts. open() loads at once or parks the address in pending_ and asks for a view, and attach()
 * then loads it. When a load ends, load_finished() calls after_load(), which may run the login
 * script and then takes the kiosk step; that step can load the dashboard and so start another
 * round. returns_in_a_row_ bounds these rounds until open() or link_clicked() sets it back to
 * zero. Load events are ignored once close() has cleared view_.
 */
#include "browser/host.hpp"

#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QQmlContext>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "browser/page_logic.hpp"
#include "browser/page_scripts.hpp"
#include "browser/url_rule.hpp"

namespace korvendal::browser {

namespace {

Origin origin_of(const QUrl& url) {
  return {url.scheme().toLower().toStdString(),
          url.host(QUrl::FullyEncoded).toLower().toStdString(), url.port(-1)};
}

// A configured address follows the same rule as a typed one, so "ha.local:8123" is the
// origin of http://ha.local:8123 for the login and the kiosk step.
std::optional<QUrl> configured_url(const std::string& address) {
  // Where url_target() refuses the address there is no origin to compare with, and after_load()
  // then takes neither the login nor the kiosk step.
  auto target = url_target(QString::fromStdString(address).trimmed());
  if (!target) return std::nullopt;
  return target->url;
}

}  // namespace

void prepare_engine() {
  // The page sees a dark desktop: prefers-color-scheme matches "dark" (this flag alone does it
  // with this engine).
  std::string flags;
  // Flags already in the environment are kept: "--disable-gpu" becomes "--disable-gpu
  // --force-dark-mode". The variable has to be set before the engine starts, which is when it is
  // read.
  if (const char* old = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = old;
  if (flags.find("--force-dark-mode") == std::string::npos)
    flags += std::string(flags.empty() ? "" : " ") + "--force-dark-mode";
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  QtWebEngineQuick::initialize();
}

BrowserHost& BrowserHost::instance() {
  // Never destroyed: views and posted closures may still reach it while the process ends.
  static BrowserHost* host = new BrowserHost;
  return *host;
}

void BrowserHost::expose(QQmlEngine& engine) {
  engine.rootContext()->setContextProperty(QStringLiteral("Browser"), &instance());
}

void BrowserHost::show_status(const QString& text) {
  if (port_.show_status) port_.show_status(text);
}

void BrowserHost::open(const QUrl& url) {
  returns_in_a_row_ = 0;  // the user asked for it
  show_status(QStringLiteral("Lade Seite …"));
  if (view_.isNull()) {
    // Another open() before the view attaches replaces this address, so only the last one is
    // loaded.
    pending_ = url;  // loaded when the view attaches
    set_view_wanted(true);
    return;
  }
  load(url);
}

void BrowserHost::set_view_wanted(bool wanted) {
  if (view_wanted_ == wanted) return;
  view_wanted_ = wanted;
  emit view_wanted_changed();
}

void BrowserHost::load(const QUrl& url) {
  if (view_.isNull()) return;
  // The whole URL is compared, so an address that differs only in its fragment is assigned and not
  // reloaded.
  if (view_->property("url").toUrl() == url) {
    QMetaObject::invokeMethod(view_.data(), "reload");
  } else {
    view_->setProperty("url", url);
  }
}

void BrowserHost::close() {
  set_view_wanted(false);
  view_.clear();
  // An address that never reached a view must not load when a later one attaches.
  pending_.reset();
  crashed_ = false;
}

void BrowserHost::attach(QObject* view) {
  view_ = view;
  crashed_ = false;
  ++views_attached_;
  emit view_attached();
  if (pending_) {
    // Taken out before the load, so that the address is used once and the next attach() does not
    // load it again.
    const QUrl url = *pending_;
    pending_.reset();
    load(url);
  }
}

void BrowserHost::url_changed(const QUrl& url) {
  if (view_.isNull() || url.isEmpty()) return;
  if (port_.show_url) port_.show_url(url_text(url));
}

void BrowserHost::load_started() {
  if (view_.isNull()) return;
  crashed_ = false;
  show_status(QStringLiteral("Lade Seite …"));
}

void BrowserHost::load_finished(bool succeeded) {
  if (view_.isNull()) return;
  // The crash text stays until the user reloads.
  if (!crashed_) show_status(QString());
  // Runs for failed loads too, and before load_done reaches any listener.
  after_load();
  emit load_done(succeeded);
}

void BrowserHost::link_clicked() {
  returns_in_a_row_ = 0;
}

void BrowserHost::render_process_terminated(int status, int exit_code) {
  if (status == 0) return;  // a normal end (the view was closed) is no crash
  const std::string reason = termination_reason(status, exit_code);
  fmt::print(stderr, "Web-Ansicht: Seiten-Prozess abgestürzt: {}\n", reason);
  std::fflush(stderr);
  if (view_.isNull()) return;
  // Without this flag the next load_finished() would wipe the crash text; load_started() and
  // attach() lower it again.
  crashed_ = true;
  show_status(QString::fromStdString(crash_status_text(reason)));
}

void BrowserHost::script_done(const QString& kind, const QVariant& result) {
  // A result that is no string stays nullopt, which script_failure() counts as a failure, whereas
  // an empty string means success.
  std::optional<std::string> text;
  if (result.isValid() && result.typeId() == QMetaType::QString)
    text = result.toString().toStdString();
  const auto failure = script_failure(text);
  if (!failure) return;
  const char* what = kind == QLatin1String("login") ? "Auto-Login-Skript fehlgeschlagen"
                                                    : "Kiosk-Skript fehlgeschlagen";
  fmt::print(stderr, "{}: {}\n", what, *failure);
  std::fflush(stderr);
}

void BrowserHost::run_script(const QString& kind, const std::string& script) {
  if (view_.isNull()) return;
  QMetaObject::invokeMethod(view_.data(), "run_page_script", Q_ARG(QVariant, kind),
                            Q_ARG(QVariant, QString::fromStdString(wrap_script(script))));
}

void BrowserHost::after_load() {
  if (!snapshot_ || view_.isNull()) return;
  const config::HomeAssistant& ha = *snapshot_;
  const QUrl page = view_->property("url").toUrl();
  if (page.isEmpty()) return;
  const std::optional<QUrl> configured = configured_url(ha.url);

  if (!ha.username.empty() && !ha.password.empty() && configured &&
      login_allowed(origin_of(page), origin_of(*configured))) {
    run_script(QStringLiteral("login"), auto_login_script(ha.username, ha.password));
  }

  std::optional<std::string> ha_host;
  if (configured) ha_host = origin_of(*configured).host;
  switch (kiosk_action(ha.kiosk, ha_host, origin_of(page).host, returns_in_a_row_)) {
    case KioskAction::Nothing:
      break;
    case KioskAction::HideChrome:
      run_script(QStringLiteral("kiosk"), kiosk_script());
      break;
    case KioskAction::ReturnToDashboard:
      // This load ends in after_load() again. If the dashboard address is refused, the view stays
      // where it is, though the return has been counted.
      if (auto dashboard = configured_url(ha.dashboard_url())) load(*dashboard);
      break;
  }
}

}  // namespace korvendal::browser

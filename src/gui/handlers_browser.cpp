// The browser page: open_browser, open_url, close_browser, and open_external for the desktop's
// browser. The settings page's dashboard list (load_ha_dashboards) lives in
// handlers_dashboards.cpp.
#include <QProcess>

#include "browser/host.hpp"
#include "browser/url_rule.hpp"
#include "gui/handlers.hpp"
#include "gui/service.hpp"
#include "homeassistant/homeassistant.hpp"

namespace korvendal::gui {

namespace {

// The dashboard list's text for the same lack.
constexpr const char* kNoHomeAssistantAddress = "Keine HA-URL konfiguriert.";

// Shows the text with its rule applied and hands the target to the view.
void open_in_view(AppWindow& w, const QString& text) {
  auto target = browser::url_target(text);
  if (!target) {
    w.set_browser_status_text(target.error());
    return;
  }
  if (target->rewritten) w.set_browser_url(browser::url_text(target->url));
  browser::BrowserHost::instance().open(target->url);
}

// Opens the page for the Home Assistant section `ha`: its layout (kiosk or not), its start page
// when no address is shown yet, and the view. The view keeps the section of its first opening
// for its auto-login, so only the service's section (`from_service`) may become that.
void open_browser_page(AppWindow& w, const config::HomeAssistant& ha, bool from_service) {
  browser::BrowserHost& host = browser::BrowserHost::instance();
  if (!host.has_snapshot() && from_service) host.take_snapshot(ha);
  w.set_browser_navigation_enabled(!ha.kiosk);
  // Without a Home Assistant address there is no start page, not even a dashboard path.
  if (w.browser_url().isEmpty() && !homeassistant::base_url(ha.url).empty())
    w.set_browser_url(QString::fromStdString(ha.dashboard_url()));
  w.set_browser_open(true);
  w.open_url(w.browser_url());
}

// The service answered without its configuration and the window never had one: the page opens
// with why, and with neither a layout nor a start page of the defaults.
void open_without_configuration(AppWindow& w, const std::string& why) {
  w.set_browser_navigation_enabled(false);
  w.set_browser_status_text(QString::fromStdString(why));
  w.set_browser_open(true);
}

}  // namespace

void gui_browser_config_came(AppWindow& w, const config::Config& cfg, bool from_service) {
  w.set_browser_status_text(QString());
  open_browser_page(w, cfg.homeassistant, from_service);
}

void gui_take_saved_homeassistant(AppWindow& w, const config::HomeAssistant& saved) {
  browser::BrowserHost& host = browser::BrowserHost::instance();
  if (host.has_snapshot()) host.take_snapshot(saved);
  // The URL line held the old start page (or a page reached from it): the next opening starts
  // at the new one, as open_browser would fill it.
  w.set_browser_url(homeassistant::base_url(saved.url).empty()
                        ? QString()
                        : QString::fromStdString(saved.dashboard_url()));
}

void install_browser_handlers(Controller& c) {
  install_dashboard_handlers(c);
  browser::BrowserHost& host = browser::BrowserHost::instance();
  host.set_port({[h = c.shared.handle](const QString& url) {
                   if (AppWindow* w = h.upgrade()) w->set_browser_url(url);
                 },
                 [h = c.shared.handle](const QString& text) {
                   if (AppWindow* w = h.upgrade()) w->set_browser_status_text(text);
                 }});

  c.window->set_open_browser_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (!w) return;
    // From the configuration the window has (the kiosk user's own file is usually missing, and
    // the service is never asked on the UI thread); refreshed on a worker for the next opening.
    if (r.state->config_snapshot) {
      open_browser_page(*w, r.state->config_snapshot->homeassistant, true);
      gui_refresh_config_snapshot(r);
      return;
    }
    // None yet (the service has not answered since the start): the page opens when the load
    // is done, with what it gave; without any service with this machine's own file; with a
    // service that cannot read its configuration with why; else the defaults (the kiosk layout
    // among them).
    gui_refresh_config_snapshot(
        r, [r](AppWindow* w, const std::optional<config::Config>& stand_in) {
          if (!w || w->browser_open() || w->settings_mode()) return;
          const GuiState& st = *r.state;
          if (st.config_snapshot)
            return open_browser_page(*w, st.config_snapshot->homeassistant, true);
          if (stand_in) return open_browser_page(*w, stand_in->homeassistant, false);
          if (st.config_unreadable) return open_without_configuration(*w, *st.config_unreadable);
          open_browser_page(*w, config::HomeAssistant::defaults(), false);
        });
  });

  c.window->set_open_url_handler([r = c.ref()](const QString& text) {
    AppWindow* w = r.handle.upgrade();
    if (!w) return;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
      // In kiosk mode there is no URL line to type into: say what is missing instead.
      w->set_browser_status_text(w->browser_navigation_enabled()
                                     ? QStringLiteral("Bitte eine URL eingeben.")
                                     : QString::fromUtf8(kNoHomeAssistantAddress));
      return;
    }
    // The auto-login's section as the window has it; without one the page opens without it
    // (the next opening with a snapshot takes one).
    browser::BrowserHost& host = browser::BrowserHost::instance();
    if (!host.has_snapshot() && r.state->config_snapshot)
      host.take_snapshot(r.state->config_snapshot->homeassistant);
    w->set_browser_url(trimmed);
    open_in_view(*w, trimmed);
  });

  c.window->set_close_browser_handler([h = c.shared.handle] {
    AppWindow* w = h.upgrade();
    if (!w) return;
    w->set_browser_open(false);  // the page, and with it the view, is destroyed
    w->set_browser_status_text(QString());
    browser::BrowserHost::instance().close();
  });

  c.window->set_open_external_handler([](const QString& url) {
    // Only web addresses reach the desktop's opener.
    auto parsed = browser::parse_absolute(url);
    if (!parsed) return;
    if (parsed->scheme() != QLatin1String("http") && parsed->scheme() != QLatin1String("https"))
      return;
    QProcess::startDetached(QStringLiteral("xdg-open"), {url});
  });
}

}  // namespace korvendal::gui

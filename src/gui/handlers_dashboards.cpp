// "Dashboards von HA laden" on the settings page: lists the Home Assistant server's dashboards
// on a worker thread with the typed (or else the stored) address and login. Only the latest
// request's result is shown; a failure keeps the rows of the last successful listing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/handlers.hpp"
#include "gui/logic/dashboards.hpp"
#include "gui/service.hpp"
#include "homeassistant/homeassistant.hpp"

namespace korvendal::gui {

namespace {

using DashboardListing = std::expected<std::vector<homeassistant::HaDashboard>, std::string>;

void apply_dashboards(AppWindow& w, const DashboardListing& result) {
  if (!result) {
    w.set_ha_dashboards_status_text(
        QStringLiteral("Fehler: %1").arg(QString::fromStdString(result.error())));
    return;
  }
  w.set_ha_dashboards_status_text(
      QString::fromStdString(logic::dashboards_found_text(result->size())));
  std::vector<DashboardRow> rows;
  for (const logic::DashboardRow& r : logic::dashboard_rows(*result))
    rows.push_back({r.label, r.url_path});
  w.set_dashboard_rows(rows);
}

}  // namespace

void install_dashboard_handlers(Controller& c) {
  // The number of the latest request; UI thread only.
  auto latest = std::make_shared<std::uint64_t>(0);
  c.window->set_load_ha_dashboards_handler([r = c.ref(), latest] {
    AppWindow* w = r.handle.upgrade();
    if (!w) return;
    // Empty fields fall back to the stored section: the one the page was filled from, else the
    // window's snapshot, else (none yet) a load on the worker before the listing.
    std::optional<config::Config> stored = gui_page_config(*r.state);
    if (!stored) stored = r.state->config_snapshot;
    w->set_ha_dashboards_status_text(QString::fromUtf8(logic::kLoadingDashboardsText));
    const std::uint64_t request = ++*latest;
    auto report = [latest, request](AppWindow* win, const DashboardListing& result) {
      if (win && request == *latest) apply_dashboards(*win, result);
    };
    const bool started = run_on_worker(
        r.handle, "",
        [stored, file = gui_config_path(), url = w->settings_ha_url().toStdString(),
         user = w->settings_ha_username().toStdString(),
         password = w->settings_ha_password().toStdString()] {
          const config::HomeAssistant section =
              stored ? stored->homeassistant : gui_load_config(file).homeassistant;
          const logic::HaLogin login = logic::ha_login_inputs(url, user, password, section);
          return homeassistant::list_dashboards(login.url, login.username, login.password);
        },
        report,
        [h = r.handle, report](std::string text) {
          report(h.upgrade(), std::unexpected(std::move(text)));
        });
    if (!started) report(w, std::unexpected(std::string("kein Thread")));
  });
}

}  // namespace korvendal::gui

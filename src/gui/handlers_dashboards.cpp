// "Dashboards von HA laden" on the settings page: lists the Home Assistant server's dashboards
// on a worker thread with the typed (or else the stored) address and login. Only the latest
// request's result is shown; a failure keeps the rows of the last successful listing.
#include <cstdint>
#include <memory>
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
  c.window->set_load_ha_dashboards_handler([h = c.shared.handle, latest] {
    AppWindow* w = h.upgrade();
    if (!w) return;
    const config::Config cfg = gui_load_config();
    logic::HaLogin login = logic::ha_login_inputs(
        w->settings_ha_url().toStdString(), w->settings_ha_username().toStdString(),
        w->settings_ha_password().toStdString(), cfg.homeassistant);
    w->set_ha_dashboards_status_text(QString::fromUtf8(logic::kLoadingDashboardsText));
    const std::uint64_t request = ++*latest;
    auto report = [h, latest, request](const DashboardListing& result) {
      AppWindow* win = h.upgrade();
      if (win && request == *latest) apply_dashboards(*win, result);
    };
    const bool started = start_worker(
        "",
        [report, login = std::move(login)] {
          DashboardListing result =
              homeassistant::list_dashboards(login.url, login.username, login.password);
          post_to_ui([report, result = std::move(result)] { report(result); });
        },
        [report](std::string text) { report(std::unexpected(std::move(text))); });
    if (!started) report(std::unexpected(std::string("kein Thread")));
  });
}

}  // namespace korvendal::gui

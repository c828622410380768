// GET /ha-dashboards and POST /ha-set-dashboard.
#include "httpd/pages_ha.hpp"

#include <fmt/format.h>

#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"
#include "httpd/site_config.hpp"
#include "httpd/text.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

// The path appears twice, in the hidden field that is posted and as visible text, so it is escaped
// once and inserted by index. Title and path come from the Home Assistant server and are treated
// as foreign text.
std::string dashboard_item_html(const homeassistant::HaDashboard& d) {
  const std::string path = html_escape(d.url_path);
  return fmt::format(
      "<li style=\"margin:.3rem 0\"><form method=\"post\" action=\"/ha-set-dashboard\" "
      "style=\"display:inline\"><input type=\"hidden\" name=\"dashboard\" value=\"{0}\"><button "
      "type=\"submit\">Verwenden</button></form> <strong>{1}</strong> <code>{0}</code></li>",
      path, html_escape(d.title));
}

std::string dashboard_items_html(const std::vector<homeassistant::HaDashboard>& dashboards) {
  std::string out;
  for (const auto& d : dashboards) out += dashboard_item_html(d);
  return out;
}

namespace {

constexpr const char* kBackToSettings =
    "<p><a style=\"color:#7fa6ff\" href=\"/settings\">Zurück zu den Einstellungen</a></p>";

}  // namespace

std::string dashboards_page_html(const std::vector<homeassistant::HaDashboard>& dashboards) {
  return page_html(
      page_title("Dashboards"),
      fmt::format("<h1>Home-Assistant-Dashboards</h1><ul style=\"list-style:none;padding:0\">{}"
                  "</ul>{}",
                  dashboards.empty() ? std::string("<p>Keine Dashboards gefunden.</p>")
                                     : dashboard_items_html(dashboards),
                  kBackToSettings));
}

// Takes plain text and escapes it here, so callers pass the error message unchanged.
std::string dashboards_failure_page_html(std::string_view text) {
  return page_html(page_title("Dashboards"),
                   fmt::format("<h1>Home-Assistant-Dashboards</h1><p>Dashboards laden "
                               "fehlgeschlagen: {}</p>{}",
                               html_escape(text), kBackToSettings));
}

Task<Response> ha_dashboards_page(std::shared_ptr<WebState> state, Request) {
  // Login, token and WebSocket block: the blocking pool runs them.
  auto work = [&s = *state]() -> std::string {
    // A copy of the settings, loaded inside the work so that reading them happens off the event
    // loop as well.
    const config::HomeAssistant ha = load_or_defaults(s).homeassistant;
    auto listed =
        homeassistant::list_dashboards(ha.url, ha.username, ha.password, s.options.homeassistant);
    if (!listed) return dashboards_failure_page_html(listed.error());
    return dashboards_page_html(*listed);
  };
  // Both outcomes come back as a page string and are sent as a normal HTML response; a failed
  // listing does not change the status.
  co_return Response::html(co_await run_blocking(*state, std::move(work)));
}

Task<Response> ha_set_dashboard(std::shared_ptr<WebState> state, Request, DashboardForm form) {
  // The trimmed name is copied into a string the lambda owns, so it does not depend on the form.
  // Trimming first means " wand " and "wand" count as the same choice in the comparison below.
  ConfigChange change = [dashboard = std::string(util::trim(form.dashboard))](
                            config::Config& c) -> std::optional<Response> {
    // Compared with the configuration handed to the lambda, not with one read earlier. An equal
    // value yields the notice page and leaves the setting untouched. The empty name is a valid
    // choice, the default dashboard, and has its own wording because quotes around nothing would
    // puzzle the reader.
    if (c.homeassistant.dashboard == dashboard) {
      return notice_page(dashboard.empty()
                             ? std::string("Es ist schon das Standard-Dashboard "
                                           "gewählt (leer).")
                             : fmt::format("Das Dashboard „{}“ ist schon gewählt.", dashboard),
                         "/settings");
    }
    c.homeassistant.dashboard = dashboard;
    // No response of its own: the setting was changed, and change_config supplies the answer.
    return std::nullopt;
  };
  co_return co_await change_config(state, std::move(change));
}

}  // namespace korvendal::httpd

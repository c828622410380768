/*
 * Turns a dashboard listing into labelled rows and a count text, and merges typed login fields
 * with stored ones, working only from the arguments.
 */
#include "gui/logic/dashboards.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace korvendal::gui::logic {

std::vector<DashboardRow> dashboard_rows(const std::vector<homeassistant::HaDashboard>& list) {
  std::vector<DashboardRow> rows;
  rows.reserve(list.size());
  for (const auto& d : list) {
    rows.push_back(
        {d.title.empty() ? d.url_path : fmt::format("{}  ({})", d.title, d.url_path), d.url_path});
  }
  return rows;
}

std::string dashboards_found_text(std::size_t count) {
  if (count == 0) return std::string(kNoDashboardsText);
  return fmt::format("{} Dashboard(s) gefunden.", count);
}

HaLogin ha_login_inputs(std::string_view url, std::string_view username, std::string_view password,
                        const config::HomeAssistant& stored) {
  HaLogin login;
  login.url = std::string(util::trim(url));
  // Tested after trimming, so a URL of blanks alone also falls back.
  if (login.url.empty()) login.url = stored.url;
  login.username = std::string(util::trim(username));
  if (login.username.empty()) login.username = stored.username;
  // Blanks alone count as a password here; fields fall back separately, so a typed user can meet
  // the stored password.
  login.password = password.empty() ? stored.password : std::string(password);
  return login;
}

}  // namespace korvendal::gui::logic

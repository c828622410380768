#pragma once
// The Home Assistant dashboard list of the settings page without Qt: the login values a listing
// uses, the rows and the status texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "homeassistant/homeassistant.hpp"

namespace korvendal::gui::logic {

inline constexpr std::string_view kLoadingDashboardsText = "Lade Dashboards …";
inline constexpr std::string_view kNoDashboardsText = "Keine Dashboards gefunden.";

struct DashboardRow {
  std::string label;     // "{title}  ({url_path})" (two blanks), or url_path without a title
  std::string url_path;  // what a click writes into the dashboard field
  bool operator==(const DashboardRow&) const = default;
};

// Rows in the server's order.
std::vector<DashboardRow> dashboard_rows(const std::vector<homeassistant::HaDashboard>& list);

// "{} Dashboard(s) gefunden." for n > 0, "Keine Dashboards gefunden." for none.
std::string dashboards_found_text(std::size_t count);

// What a listing logs in with: the typed URL and user trimmed, the password as typed; each
// empty one falls back to the stored value.
struct HaLogin {
  std::string url;
  std::string username;
  std::string password;
  bool operator==(const HaLogin&) const = default;
};
HaLogin ha_login_inputs(std::string_view url, std::string_view username, std::string_view password,
                        const config::HomeAssistant& stored);

}  // namespace korvendal::gui::logic

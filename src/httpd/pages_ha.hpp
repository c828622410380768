#pragma once
// The Home Assistant dashboard choice: the list of the server's dashboards and the
// form that stores one.
#include <string>
#include <string_view>
#include <vector>

#include "homeassistant/homeassistant.hpp"

namespace korvendal::httpd {

std::string dashboard_item_html(const homeassistant::HaDashboard& dashboard);
std::string dashboard_items_html(const std::vector<homeassistant::HaDashboard>& dashboards);
std::string dashboards_page_html(const std::vector<homeassistant::HaDashboard>& dashboards);
// Why the list could not be had ("Dashboards laden fehlgeschlagen: {text}"), under the
// list's heading, with the way back to the settings.
std::string dashboards_failure_page_html(std::string_view text);

}  // namespace korvendal::httpd

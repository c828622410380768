#pragma once
// The Home Assistant dashboard choice: the list of the server's dashboards and the
// form that stores one.
#include <string>
#include <vector>

#include "homeassistant/homeassistant.hpp"

namespace korvendal::httpd {

std::string dashboard_item_html(const homeassistant::HaDashboard& dashboard);
std::string dashboard_items_html(const std::vector<homeassistant::HaDashboard>& dashboards);
std::string dashboards_page_html(const std::vector<homeassistant::HaDashboard>& dashboards);

}  // namespace korvendal::httpd

#pragma once
// The settings page and its save, and the event types and holidays it lists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "httpd/forms.hpp"

namespace korvendal::httpd {

// A cache limit in GiB as the page shows it: "20", "1.5".
std::string format_gib(std::uint64_t bytes);
// GiB from the form to bytes: negative and NaN give 0, 2^64 and more the maximum.
std::uint64_t gib_to_bytes(double gib);

// Applies the sent fields; the check boxes are set whether sent or not. The clamps are the
// judgement's, which every change passes.
void apply_settings_form(config::Config& config, const SettingsForm& form);

std::string settings_page_html(const config::Config& config, std::int32_t year);
// The same with the current year (UTC).
std::string settings_page_html(const config::Config& config);

// Trimmed and lower-cased: "all", "year", anything else the month view.
config::ViewMode parse_view_mode(std::string_view text);
std::string event_type_item_html(std::uint64_t index, const config::EventType& type);
std::string event_type_list_html(const std::vector<config::EventType>& types);
std::string event_type_edit_html(std::uint64_t index, const config::EventType& type);

std::string holiday_item_html(std::uint64_t index, const config::Holiday& holiday);
std::string holiday_list_html(const std::vector<config::Holiday>& holidays);

}  // namespace korvendal::httpd

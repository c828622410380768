#pragma once
// Small text helpers of the Home Assistant client.
#include <string>
#include <string_view>

namespace korvendal::homeassistant {

// application/x-www-form-urlencoded serialisation of one name or value
// (space as "+", unreserved "*-._" and ASCII letters and digits kept).
std::string form_encode(std::string_view text);

}  // namespace korvendal::homeassistant

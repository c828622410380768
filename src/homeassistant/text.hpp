#pragma once
// Small text helpers of the Home Assistant client.
#include <string>
#include <string_view>

#include "util/form.hpp"

namespace korvendal::homeassistant {

// application/x-www-form-urlencoded serialisation of one name or value
// (space as "+", unreserved "*-._" and ASCII letters and digits kept).
inline std::string form_encode(std::string_view text) {
  return util::form_urlencode(text);
}

}  // namespace korvendal::homeassistant

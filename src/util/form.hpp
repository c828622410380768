#pragma once
// application/x-www-form-urlencoded serialisation of one name or value.
#include <string>
#include <string_view>

namespace korvendal::util {

// Space becomes "+", ASCII letters, digits and "*-._" stay, every other byte is "%XX" (upper case).
std::string form_urlencode(std::string_view text);

}  // namespace korvendal::util

#pragma once
// The rules of HTTP Basic authentication as the site applies them, and the delay
// schedule of failed logins. Pure functions (Argon2 aside).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "httpd/http.hpp"

namespace korvendal::httpd {

// The Authorization value as the guard takes it: a value holding any byte other
// than TAB or 32 to 126 counts as absent.
std::optional<std::string_view> usable_authorization(const Request& request);

// "Basic " + Base64 of "user:password"; the user is ignored, the password is
// checked with Argon2 against `stored_hash`.
bool verify_basic_auth(std::optional<std::string_view> header_value, std::string_view stored_hash);

// min(unit × 2^min(n, 20), cap) for the (n+1)-th failure in a row.
std::chrono::milliseconds failed_login_delay_for(std::uint32_t n, std::chrono::milliseconds unit,
                                                 std::chrono::milliseconds cap);

}  // namespace korvendal::httpd

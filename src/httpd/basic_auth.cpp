/*
 * Checks a Basic Authorization value against a stored Argon2 hash and works out how long a failed
 * login waits. The functions share no state, and the password check takes an absent value as a
 * failure.
 */
#include "httpd/basic_auth.hpp"

#include <algorithm>
#include <string>

#include "config/config.hpp"
#include "httpd/text.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

std::optional<std::string_view> usable_authorization(const Request& request) {
  auto value = request.header("Authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return value;
}

bool verify_basic_auth(std::optional<std::string_view> header_value, std::string_view stored_hash) {
  if (!header_value || header_value->size() < 6 || !header_value->starts_with("Basic ")) {
    return false;
  }
  auto decoded = base64_decode(util::trim(header_value->substr(6)));
  if (!decoded) return false;
  const std::string text = util::to_utf8_lossy(*decoded);
  // The first colon ends the user name, so "user:a:b" checks the password "a:b".
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  return config::verify_password_hash(std::string_view(text).substr(colon + 1), stored_hash);
}

std::chrono::milliseconds failed_login_delay_for(std::uint32_t n, std::chrono::milliseconds unit,
                                                 std::chrono::milliseconds cap) {
  // Capping the exponent keeps the factor at 2^20 however high n climbs; 500 ms with n = 3 gives
  // 4000 ms before the cap.
  const auto shift = std::min<std::uint32_t>(n, 20);
  const auto delay = unit * (std::int64_t{1} << shift);
  return std::min(delay, cap);
}

}  // namespace korvendal::httpd

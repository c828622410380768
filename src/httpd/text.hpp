#pragma once
// Text helpers of the site: escaping for pages and links, Base64 for Basic
// authentication, and dates of log lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::httpd {

// "&" first, then "<", ">" and the double quote; the single quote stays.
std::string html_escape(std::string_view text);

// Keeps A–Z, a–z, 0–9, "-", ".", "_" and "/"; every other byte becomes "%XX".
std::string url_encode(std::string_view text);

// Standard alphabet with canonical "=" padding and zero trailing bits; none for
// anything else.
std::optional<std::string> base64_decode(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" of Unix seconds in UTC.
std::string format_utc(std::uint64_t unix_seconds);

}  // namespace korvendal::httpd

#pragma once
// Dates the Nextcloud listings carry: "getlastmodified" texts and dates found in paths.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvendal::nextcloud {

// A "getlastmodified" date (RFC 1123, taken as UTC). No range checks beyond the reading.
struct HttpDate {
  std::int32_t year = 0;
  std::uint8_t month = 0;
  std::uint32_t day = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  auto operator<=>(const HttpDate&) const = default;
};

// "Tue, 15 Dec 2026 10:00:00 GMT" → 2026-12-15 10:00:00; nothing when unreadable.
std::optional<HttpDate> parse_http_date(std::optional<std::string_view> text);

// A date found in a path; 0 means "not known" for each part.
struct PathDate {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  auto operator<=>(const PathDate&) const = default;
};

// The greatest date of the path's "/"-pieces: YYYY-MM-DD, DD.MM.YYYY or a year 19xx/20xx.
PathDate date_from_path(std::string_view path);

}  // namespace korvendal::nextcloud

/*
 * Reads dates from two kinds of text: a last-modified text, whose words have fixed places, and a
 * folder path, whose pieces are searched for known shapes. The first reader returns nothing when a
 * part other than the seconds is unreadable, while the second marks unknown parts with 0. The path
 * patterns are compiled on first use and shared by later calls.
 */
#include "nextcloud/dates.hpp"

#include <array>
#include <string>

#include "event/regex.hpp"
#include "event/text.hpp"

namespace korvendal::nextcloud {

std::optional<HttpDate> parse_http_date(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto words = event::collect_words(*text);
  // The time is the fifth word, so five are needed; the weekday before and the zone after are not
  // looked at.
  if (words.size() < 5) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  HttpDate d;
  const auto day = event::parse_decimal<std::uint32_t>(words[1]);
  if (!day) return std::nullopt;
  d.day = *day;
  std::uint8_t month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (words[2] == kMonths[i]) month = static_cast<std::uint8_t>(i + 1);
  }
  if (month == 0) return std::nullopt;
  d.month = month;
  const auto year = event::parse_decimal<std::int32_t>(words[3]);
  if (!year) return std::nullopt;
  d.year = *year;
  const auto parts = event::collect_str_pieces(words[4], ':');
  if (parts.size() < 2) return std::nullopt;
  const auto hour = event::parse_decimal<std::uint32_t>(parts[0]);
  const auto minute = event::parse_decimal<std::uint32_t>(parts[1]);
  if (!hour || !minute) return std::nullopt;
  d.hour = *hour;
  d.minute = *minute;
  if (parts.size() >= 3) d.second = event::parse_decimal<std::uint32_t>(parts[2]).value_or(0);
  return d;
}

namespace {

struct PathPatterns {
  event::Regex iso = *event::Regex::compile(R"((\d{4})-(\d{2})-(\d{2}))");
  event::Regex german = *event::Regex::compile(R"((\d{2})\.(\d{2})\.(\d{4}))");
  event::Regex year = *event::Regex::compile(R"((?:19|20)\d{2})");
};

const PathPatterns& patterns() {
  static const PathPatterns p;
  return p;
}

template <class T>
T group_value(std::string_view piece, const std::optional<event::Regex::Group>& g) {
  if (!g) return 0;
  return event::parse_decimal<T>(piece.substr(g->begin, g->end - g->begin)).value_or(0);
}

PathDate piece_date(std::string_view piece) {
  const auto& p = patterns();
  // Full dates are tried before the bare year, which would also match inside "2026-12-15" and lose
  // month and day.
  if (auto m = p.iso.search(piece)) {
    return {group_value<std::int32_t>(piece, (*m)[1]), group_value<std::uint32_t>(piece, (*m)[2]),
            group_value<std::uint32_t>(piece, (*m)[3])};
  }
  if (auto m = p.german.search(piece)) {
    // The groups run day, month, year here, so they are handed over in reverse: "15.12.2026"
    // becomes 2026, 12, 15.
    return {group_value<std::int32_t>(piece, (*m)[3]), group_value<std::uint32_t>(piece, (*m)[2]),
            group_value<std::uint32_t>(piece, (*m)[1])};
  }
  if (auto m = p.year.search(piece)) return {group_value<std::int32_t>(piece, (*m)[0]), 0, 0};
  return {};
}

}  // namespace

PathDate date_from_path(std::string_view path) {
  PathDate best;
  for (const auto piece : event::collect_str_pieces(path, '/')) {
    const PathDate d = piece_date(piece);
    // Compared by year, then month, then day: in "2026/2026-12-15 Tagung" the second piece beats
    // the first, which is 2026, 0, 0.
    if (d > best) best = d;
  }
  return best;
}

}  // namespace korvendal::nextcloud

/*
 * Computes the German public holidays of a year, merges them into a list and finds the enabled row
 * for a date. Dates are turned into day counts from 1970-01-01, so the feasts that move with
 * Easter are plain offsets which cross month ends correctly. The clock helpers at the end give the
 * current date in UTC.
 */
#include "config/holidays.hpp"

#include "event/event.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>

namespace korvendal::config {

namespace {

// Truncating division and remainder, as the Easter algorithm is stated.
constexpr std::int64_t tdiv(std::int64_t a, std::int64_t b) {
  return a / b;
}
constexpr std::int64_t tmod(std::int64_t a, std::int64_t b) {
  return a % b;
}

}  // namespace

// Years start in March here, so the leap day comes last and January and February belong to the
// year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
// 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, where plain division would
  // give era 0 and a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

// Inverse of `days_from_civil`, with the same March-based year.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Takes out the leap days before dividing: day 1460 is the 29 February that ends year 3, while
  // 1460 / 365 alone would give 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February (mp 10 and 11) close the March-based year, so their calendar year is one
  // higher.
  return CivilDate{y + (m <= 2 ? 1 : 0), m, d};
}

std::string format_date(std::int64_t year, unsigned month, unsigned day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// Gregorian Easter as a day count. For 2024: a = 10, h = 4, l = 5, m = 0, n = 123; 123 / 31 = 3
// and 123 % 31 + 1 = 31, so 31 March.
std::int64_t easter_sunday(std::int32_t year) {
  const std::int64_t y = year;
  const std::int64_t a = tmod(y, 19), b = tdiv(y, 100), c = tmod(y, 100);
  const std::int64_t d = tdiv(b, 4), e = tmod(b, 4);
  const std::int64_t f = tdiv(b + 8, 25), g = tdiv(b - f + 1, 3);
  const std::int64_t h = tmod(19 * a + b - d - g + 15, 30);
  const std::int64_t i = tdiv(c, 4), k = tmod(c, 4);
  const std::int64_t l = tmod(32 + 2 * e + 2 * i - h - k, 7);
  const std::int64_t m = tdiv(a + 11 * h + 22 * l, 451);
  const std::int64_t n = h + l - 7 * m + 114;
  // For negative years the truncating steps may give a day past the month's end;
  // the days-from-civil formula is linear in the day, so the count stays exact.
  return days_from_civil(y, static_cast<unsigned>(tdiv(n, 31)),
                         static_cast<unsigned>(tmod(n, 31) + 1));
}

Holiday easter_holiday(std::int64_t easter_day, std::int64_t offset, std::string name) {
  CivilDate c = civil_from_days(easter_day + offset);
  return Holiday{std::move(name), format_date(c.year, c.month, c.day), true};
}

// Two rows can share a date: in 2008 Easter was 23 March, so Ascension (+39) fell on 1 May.
// `merge_holidays` then keeps the earlier row, "Tag der Arbeit".
std::vector<Holiday> holidays_for_year(std::int32_t year) {
  const std::int64_t e = easter_sunday(year);
  auto fixed = [&](const char* name, unsigned m, unsigned d) {
    return Holiday{name, format_date(year, m, d), true};
  };
  std::vector<Holiday> out;
  out.reserve(9);
  out.push_back(fixed("Neujahr", 1, 1));
  out.push_back(easter_holiday(e, -2, "Karfreitag"));
  out.push_back(easter_holiday(e, 1, "Ostermontag"));
  out.push_back(fixed("Tag der Arbeit", 5, 1));
  out.push_back(easter_holiday(e, 39, "Christi Himmelfahrt"));
  out.push_back(easter_holiday(e, 50, "Pfingstmontag"));
  out.push_back(fixed("Tag der Deutschen Einheit", 10, 3));
  out.push_back(fixed("1. Weihnachtstag", 12, 25));
  out.push_back(fixed("2. Weihnachtstag", 12, 26));
  return out;
}

std::size_t merge_holidays(std::vector<Holiday>& list, std::vector<Holiday> add) {
  std::size_t count = 0;
  for (Holiday& h : add) {
    bool present = false;
    for (const Holiday& have : list) {
      // Compares the date text alone, so a row the user disabled or renamed still blocks the
      // generated one. Rows added in this call count too.
      if (have.date == h.date) {
        present = true;
        break;
      }
    }
    if (present) continue;
    list.push_back(std::move(h));
    ++count;
  }
  return count;
}

// The first enabled match wins, and rows without a readable date are skipped. The pointer refers
// into `list` and is good only until that changes.
const Holiday* find_row_by_date(const event::Date& date, const std::vector<Holiday>& list) {
  for (const Holiday& h : list) {
    if (!h.enabled) continue;
    auto d = event::date_prefix(h.date);
    if (d && *d == date) return &h;
  }
  return nullptr;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

event::Date date_from_unix_seconds(std::int64_t seconds) {
  // Clocks before 1970 read as 1970-01-01.
  if (seconds < 0) seconds = 0;
  CivilDate c = civil_from_days(seconds / 86400);
  // Far beyond any real clock the year no longer fits 32 bits; saturate.
  std::int64_t y = std::min<std::int64_t>(c.year, std::numeric_limits<std::int32_t>::max());
  return event::Date{static_cast<std::int32_t>(y), c.month, c.day};
}

// As this is the UTC date, it changes one or two hours after midnight in German local time.
event::Date today_date() {
  return date_from_unix_seconds(unix_now());
}
// Reads the clock anew, as does `current_month`; a pair taken across New Year may not match, so
// take both from one `today_date()` where that matters.
std::int32_t current_year() {
  return today_date().year;
}
std::uint32_t current_month() {
  return today_date().month;
}

}  // namespace korvendal::config

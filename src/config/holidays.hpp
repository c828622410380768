#pragma once
// The holiday calendar and the civil-date operations (all in UTC, 64-bit days).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "event/event_folder.hpp"

namespace korvendal::config {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};
CivilDate civil_from_days(std::int64_t days);
// "{:04}-{:02}-{:02}".
std::string format_date(std::int64_t year, unsigned month, unsigned day);

// Day number of Easter Sunday of `year` (anonymous Gregorian algorithm).
std::int64_t easter_sunday(std::int32_t year);
Holiday easter_holiday(std::int64_t easter_day, std::int64_t offset, std::string name);
// The nine nationwide German public holidays of `year`, all enabled.
std::vector<Holiday> holidays_for_year(std::int32_t year);
// Appends each holiday whose date text is not in `list` yet; returns how many.
std::size_t merge_holidays(std::vector<Holiday>& list, std::vector<Holiday> add);
// The first enabled holiday whose date text begins with `date`, or null.
const Holiday* find_row_by_date(const event::Date& date, const std::vector<Holiday>& list);

// The system clock in whole Unix seconds (negative before 1970).
std::int64_t unix_now();
// Today's date in UTC for the given Unix seconds; a time before 1970 gives 1970-01-01.
event::Date date_from_unix_seconds(std::int64_t seconds);
event::Date today_date();
std::int32_t current_year();
std::uint32_t current_month();

}  // namespace korvendal::config

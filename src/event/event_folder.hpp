#pragma once
// The event found on Nextcloud and its date, shared by the listings, the window's
// event-list caches and the copy job.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/json.hpp"

namespace korvendal::event {

struct Date {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  auto operator<=>(const Date&) const = default;
};

struct EventFolder {
  std::string folder_name;             // the event folder's own name
  std::optional<Date> date;            // from the name, else from the path
  std::optional<char32_t> sorthelper;  // single lower-case letter after the date
  std::optional<std::string> daytime;  // remaining words after the date
  std::string album_name;              // trigger file name without extension
  std::string path;                    // below the user's root
  bool operator==(const EventFolder&) const = default;
};

}  // namespace korvendal::event

template <>
struct korvendal::json::Record<korvendal::event::Date> {
  using T = korvendal::event::Date;
  static constexpr std::string_view name = "Date";
  static constexpr auto fields =
      std::make_tuple(field("year", &T::year), field("month", &T::month), field("day", &T::day));
};

template <>
struct korvendal::json::Record<korvendal::event::EventFolder> {
  using T = korvendal::event::EventFolder;
  static constexpr std::string_view name = "EventFolder";
  static constexpr auto fields =
      std::make_tuple(field("folder_name", &T::folder_name), field("date", &T::date),
                      field("sorthelper", &T::sorthelper), field("daytime", &T::daytime),
                      field("album_name", &T::album_name), field("path", &T::path));
  // `path` may be left out (it then reads as empty), but not given as null.
  static constexpr bool allow_missing(std::size_t index) { return index == 5; }
};

#pragma once
// An events-cache.json as the window leaves it after a load: `count` events of the first type
// (the newest in the current month: a holiday on day 27, Sundays as the calendar has them, the
// event of day 26 copied to the stick), a few conferences of this year and youth events without
// a view by date.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/event_cache.hpp"
#include "config/holidays.hpp"

namespace korvendal::gui::testing {

inline event::EventFolder cached_event(std::string type_folder, event::Date date,
                                       std::string daytime, std::string album) {
  event::EventFolder e;
  e.folder_name = fmt::format("{:04}-{:02}-{:02} {}", date.year, date.month, date.day, daytime);
  e.date = date;
  e.daytime = std::move(daytime);
  e.album_name = std::move(album);
  e.path = fmt::format("{}/{:04}/{:02}/{}", type_folder, date.year, date.month, e.folder_name);
  return e;
}

// The holiday, the copied stick entry and the configuration the fixture is made for.
struct EventCacheFixture {
  config::Config config;
  std::string copied_entry;  // top-level stick entry of the copied event
};

inline EventCacheFixture write_event_cache(const std::filesystem::path& file, int count) {
  const std::int32_t year = config::current_year();
  const std::uint32_t month = config::current_month();
  config::EventCache cache;
  std::vector<event::EventFolder> services;
  // Newest first: the current month's days 28 … 1, then back month by month.
  std::int32_t y = year;
  std::uint32_t m = month;
  std::uint32_t day = 28;
  for (int i = 0; i < count; ++i) {
    const std::string daytime = i % 3 == 0 ? "Abend" : "Morgen";
    const std::string album = day == 27 ? "Feiertag" : fmt::format("Gottesdienst {}", i + 1);
    services.push_back(cached_event("Gottesdienste", {y, m, day}, daytime, album));
    if (day-- == 1) {
      day = 28;
      if (m-- == 1) {
        m = 12;
        --y;
      }
    }
  }
  cache.insert("Gottesdienste", services);
  std::vector<event::EventFolder> conferences;
  for (std::uint32_t mm = 1; mm <= 6; ++mm)
    conferences.push_back(
        cached_event("Konferenzen", {year, mm, 5}, "Tagung", fmt::format("Konferenz {}", mm)));
  cache.insert("Konferenzen", conferences);
  std::vector<event::EventFolder> youth;
  for (int i = 0; i < 5; ++i) {
    event::EventFolder e;
    e.folder_name = e.album_name = fmt::format("Freizeit {}", static_cast<char>('A' + i));
    e.path = "Jugend/" + e.folder_name;
    youth.push_back(e);
  }
  youth.push_back(cached_event("Jugend", {year, month, 3}, "Lager", "Zeltlager"));
  cache.insert("Jugend", youth);
  (void)cache.save(file);

  EventCacheFixture f;
  f.config.event_types = {{"Gottesdienste", "Gottesdienste", "", config::ViewMode::Month},
                          {"Konferenzen", "Konferenzen", "", config::ViewMode::Year},
                          {"Jugend", "Jugend", "", config::ViewMode::All}};
  f.config.holidays = {{"Feiertag", fmt::format("{:04}-{:02}-27", year, month), true}};
  f.copied_entry = fmt::format("{:04}-{:02}-26 Gottesdienst 3", year, month);
  return f;
}

}  // namespace korvendal::gui::testing

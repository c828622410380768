#pragma once
// Event dates and names: reading a date at the start of a name, splitting a folder name into
// date, sort letter and daytime, naming trigger files and albums, Sundays and the list order.
// All functions are pure and thread-safe; lengths and positions are in bytes of UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/event_folder.hpp"

namespace korvendal::event {

// A date at the very start of the text, YYYY-MM-DD (10 bytes) or D.M.YYYY (the run of digits
// and dots), with the number of bytes it takes; month 1–12, day 1–31 (no month-length test).
std::optional<std::pair<Date, std::size_t>> parse_date_prefix(std::string_view text);

// parse_date_prefix without the byte count.
std::optional<Date> date_prefix(std::string_view text);

// The record of an event folder from its own name and its album name; `path` is left empty
// and `date` comes from the name alone (the walk fills both from the path when needed).
EventFolder folder_to_event(std::string_view folder_name, std::string_view album_name);

// The name of the trigger file and album for a folder name: the leading date and a weekday
// abbreviation dropped, a lone A/N/M spelled out ("Abend", "Nachmittag", "Morgen").
std::string derive_event_name(std::string_view text);

// True when the event has a date and that date is a Sunday.
bool is_sunday(const EventFolder& event);

// The list order: dated events first, newest first; on one day no sort letter before a, b, …;
// then by album name in byte order; undated events last, by album name.
bool event_folder_before(const EventFolder& a, const EventFolder& b);

// Stable sort by event_folder_before.
void sort_event_folders(std::vector<EventFolder>& events);

}  // namespace korvendal::event

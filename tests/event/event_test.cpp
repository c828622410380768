/*
 * Checks how folder names, paths and free text turn into dates, event names and a sort order,
 * along with the text and regex helpers. The larger tests keep a local table of inputs and
 * expected results and loop over it, so a new case is one more row. Dates are compared as plain
 * year, month and day values, which is why some rows expect a day that no calendar has. The tests
 * share no state and can run in any order.
 */
#include "event/event.hpp"

#include <gtest/gtest.h>

#include "event/regex.hpp"
#include "event/text.hpp"
#include "nextcloud/dates.hpp"

namespace korvendal::event {
namespace {

using DatePrefix = std::optional<std::pair<Date, std::size_t>>;

// Month and day are checked separately against 1 to 12 and 1 to 31: "2024-02-31" passes, while
// "2024-13-01" and "2024-03-32" yield nothing. A sign may take one of the four year places, so
// "-202-03-10" is the year -202. Letters may follow directly, as in "01.02.2024abc", but a further
// dot, as in "1.2.2024.", rejects the text.
TEST(EventDates, ParseDatePrefix) {
  struct Case {
    std::string text;
    // The date and the number of bytes it took up: "10.3.2024 Gottesdienst" gives 9, the index at
    // which the rest begins.
    DatePrefix result;
  };
  const std::vector<Case> cases = {
      {"2024-03-10 Abend", std::pair{Date{2024, 3, 10}, 10}},
      {"10.3.2024 Gottesdienst", std::pair{Date{2024, 3, 10}, 9}},
      {"31.12.2024", std::pair{Date{2024, 12, 31}, 10}},
      {"1.2.2024.", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-02-31", std::pair{Date{2024, 2, 31}, 10}},
      {"2024-3-10x", std::nullopt},
      {"+202-03-10", std::pair{Date{202, 3, 10}, 10}},
      {"-202-03-10", std::pair{Date{-202, 3, 10}, 10}},
      {"1.1.24", std::nullopt},
      {"", std::nullopt},
      {"0.1.2024", std::nullopt},
      {"1.0.2024", std::nullopt},
      {"01.02.2024abc", std::pair{Date{2024, 2, 1}, 10}},
      {"007.3.2024", std::pair{Date{2024, 3, 7}, 10}},
      {".3.2024", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-03-32", std::nullopt},
      {"2024-03-00", std::nullopt},
      {" 2024-03-10", std::nullopt},
      {"99999999999.3.2024", std::nullopt},
      {"2024-03-10", std::pair{Date{2024, 3, 10}, 10}},
      {"2024-03-1", std::nullopt},
      {"20ä4-03-10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date_prefix(c.text), c.result) << c.text;
    // date_prefix must agree with parse_date_prefix in each row, merely without the length.
    EXPECT_EQ(date_prefix(c.text), c.result ? std::optional(c.result->first) : std::nullopt);
  }
}

// A single letter from a to z after the date is the sort helper, and only the first one: "A b"
// gives the helper a and the daytime "b". "Ä" does not qualify and stays in the daytime. A name
// that does not start with a date, even because of one leading blank, fills none of the three
// fields.
TEST(EventNames, FolderToEvent) {
  struct Case {
    std::string name;
    std::optional<Date> date;
    // Expected in lower case whatever the folder uses: "Z" becomes U'z'.
    std::optional<char32_t> sorthelper;
    // Runs of white space shrink to one blank. When nothing follows the date or helper this is
    // nullopt, not an empty string.
    std::optional<std::string> daytime;
  };
  const std::vector<Case> cases = {
      {"2024-03-10 b Abend", Date{2024, 3, 10}, U'b', "Abend"},
      {"2024-03-10   Konferenz \t Tag  2  ", Date{2024, 3, 10}, std::nullopt, "Konferenz Tag 2"},
      {"2024-03-10 Ä Abend", Date{2024, 3, 10}, std::nullopt, "Ä Abend"},
      {"Gottesdienst a", std::nullopt, std::nullopt, std::nullopt},
      {"2024-03-10", Date{2024, 3, 10}, std::nullopt, std::nullopt},
      {"2024-03-10 a", Date{2024, 3, 10}, U'a', std::nullopt},
      {"2024-03-10 A b", Date{2024, 3, 10}, U'a', "b"},
      {" 2024-03-10 Abend", std::nullopt, std::nullopt, std::nullopt},
      {"10.3.2024 Z\u00A0Morgen", Date{2024, 3, 10}, U'z', "Morgen"},
      {"2024-03-10Abend", Date{2024, 3, 10}, std::nullopt, "Abend"},
  };
  for (const auto& c : cases) {
    const EventFolder ev = folder_to_event(c.name, "Album");
    // The folder name is kept untouched, including the blanks that the daytime loses.
    EXPECT_EQ(ev.folder_name, c.name);
    EXPECT_EQ(ev.album_name, "Album");
    EXPECT_EQ(ev.path, "");
    EXPECT_EQ(ev.date, c.date) << c.name;
    EXPECT_EQ(ev.sorthelper, c.sorthelper) << c.name;
    EXPECT_EQ(ev.daytime, c.daytime) << c.name;
  }
}

// Date, weekday and single-letter helper are dropped from the front, but not if that would leave
// nothing: "2024-03-10 So" stays "So". A lone letter left after date and weekday is expanded, so
// "So M" gives "Morgen", whereas in "a M" the a goes as helper and "M" stays as it is. Unlike in
// folder_to_event, "ä" counts as a helper here; the digit in "Fr 1 Abend" does not.
TEST(EventNames, DeriveEventName) {
  struct Case {
    std::string text, name;
  };
  const std::vector<Case> cases = {
      {"2024-03-10 So M", "Morgen"},
      {"10.03.2024 Mo Abend", "Abend"},
      {"2024-03-10 a Festgottesdienst Abend", "Festgottesdienst Abend"},
      {"2024-03-10 a M", "M"},
      {"2024-03-10 So", "So"},
      {"2024-03-10", "2024-03-10"},
      {"  Konferenz   2024  ", "Konferenz 2024"},
      {"2024-03-10 n", "Nachmittag"},
      {"2024-03-10 A", "Abend"},
      {"2024-03-10 x", "x"},
      {"2024-03-10 Sa. Abend", "Sa. Abend"},
      {"2024-03-10 SO x", "x"},
      {"3.4.2024 b", "b"},
      {"2024-03-10 ä", "ä"},
      {"2024-03-10 1", "1"},
      {" \t ", ""},
      {"", ""},
      {"2024-99-99 Abend", "Abend"},  // the pattern tests no ranges
      {"1.2.2024 DI ä Abend", "Abend"},
      {"2024-03-10 Fr 1 Abend", "1 Abend"},
      {"Mo Abend", "Abend"},
      {"2024-03-10\u00A0Morgenandacht", "Morgenandacht"},
      {"  2024-03-10  ", "2024-03-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_event_name(c.text), c.name) << c.text;
}

TEST(EventDates, Sunday) {
  // is_sunday takes a whole folder, so this wraps a bare date in one and leaves the other fields
  // at their defaults.
  auto at = [](std::optional<Date> d) {
    EventFolder e;
    e.date = d;
    return is_sunday(e);
  };
  EXPECT_TRUE(at(Date{2024, 3, 10}));
  EXPECT_FALSE(at(Date{2024, 3, 11}));
  EXPECT_FALSE(at(Date{2024, 3, 9}));
  EXPECT_TRUE(at(Date{2000, 1, 2}));
  EXPECT_TRUE(at(Date{2024, 2, 25}));
  EXPECT_TRUE(at(Date{2026, 12, 20}));
  EXPECT_FALSE(at(std::nullopt));
  // A whole year: exactly one day in seven.
  int sundays = 0;
  for (std::uint32_t m = 1; m <= 12; ++m) {
    for (std::uint32_t d = 1; d <= 31; ++d) {
      // 2024 is a leap year, so February runs to the 29th.
      if (m == 2 && d > 29) continue;
      if ((m == 4 || m == 6 || m == 9 || m == 11) && d > 30) continue;
      sundays += at(Date{2024, m, d});
    }
  }
  // 2024 began on a Monday and has 366 days: 52 full weeks plus a Monday and a Tuesday, hence no
  // 53rd Sunday.
  EXPECT_EQ(sundays, 52);
}

// Newer dates come first and undated folders last. Within one date, folders without a helper
// precede a, then b; ties go by album name and then path, both ascending.
TEST(EventOrder, SortEventFolders) {
  auto ev = [](std::optional<Date> d, std::optional<char32_t> s, std::string album,
               std::string path = {}) {
    EventFolder e;
    e.date = d;
    e.sorthelper = s;
    e.album_name = std::move(album);
    e.path = std::move(path);
    return e;
  };
  std::vector<EventFolder> empty;
  sort_event_folders(empty);
  EXPECT_TRUE(empty.empty());

  std::vector<EventFolder> list = {
      ev(std::nullopt, std::nullopt, "Zeta"),
      ev(Date{2024, 3, 10}, U'b', "B"),
      ev(Date{2023, 1, 1}, std::nullopt, "Alt"),
      ev(Date{2024, 3, 10}, std::nullopt, "Ohne"),
      ev(std::nullopt, std::nullopt, "Alpha"),
      ev(Date{2024, 3, 10}, U'a', "A"),
      ev(Date{2024, 3, 10}, std::nullopt, "Ohne", "zweite"),
      ev(Date{2024, 12, 1}, std::nullopt, "Neu"),
      ev(std::nullopt, std::nullopt, "Alph"),
      ev(Date{2024, 3, 10}, std::nullopt, "Eins"),
  };
  sort_event_folders(list);
  std::vector<std::string> order;
  // The path is appended because two rows share the album name "Ohne" and could not be told apart
  // otherwise.
  for (const auto& e : list) order.push_back(e.album_name + (e.path.empty() ? "" : "/" + e.path));
  EXPECT_EQ(order, (std::vector<std::string>{"Neu", "Eins", "Ohne", "Ohne/zweite", "A", "B", "Alt",
                                             "Alph", "Alpha", "Zeta"}));
}

// Splitting keeps empty pieces, so n separators give n + 1 pieces and an empty text gives one
// empty piece. Words drop the empty ones and also split at Unicode blanks such as U+2003.
TEST(EventText, PiecesAndWords) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(collect_str_pieces("a/b//c", '/'), (V{"a", "b", "", "c"}));
  EXPECT_EQ(collect_str_pieces("", '/'), (V{""}));
  EXPECT_EQ(collect_str_pieces("abc", '/'), (V{"abc"}));
  EXPECT_EQ(collect_str_pieces("/", '/'), (V{"", ""}));
  EXPECT_EQ(collect_words(" a\u2003b  c "), (V{"a", "b", "c"}));
}

// One leading sign is allowed, a minus only for signed types, and blanks are not skipped.
// 4294967296 is one more than 32 bits hold. INT32_MIN must parse although 2147483648 without its
// sign would not fit.
TEST(EventText, ParseDecimal) {
  EXPECT_EQ(parse_decimal<std::uint32_t>("+7"), 7u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("007"), 7u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("+"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("+-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_decimal<std::int32_t>("+-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int32_t>("-"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::int32_t>(" 1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>(""), std::nullopt);
}

TEST(EventRegex, UnicodeModeAndLimits) {
  auto digits = Regex::compile(R"(^\d+$)");
  ASSERT_TRUE(digits);
  EXPECT_TRUE(digits->is_match("٢٠٢٤"));  // Arabic-Indic digits are digits
  auto space = Regex::compile(R"(a\sb)");
  EXPECT_TRUE(space->is_match("a\u00A0b"));
  auto bad = Regex::compile("[");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
  // Catastrophic backtracking ends at the match limit as "no match".
  auto evil = Regex::compile(R"(^(a+)+$)");
  // The forty letters can be split into groups in 2^39 ways, so trying them all would hang the
  // test.
  EXPECT_FALSE(evil->is_match(std::string(40, 'a') + "!"));
  // Invalid UTF-8 in the subject does not stop a match elsewhere.
  auto year = Regex::compile(R"((?:19|20)\d{2})");
  auto m = year->search("\xFF 2024");
  ASSERT_TRUE(m);
  // Offsets count bytes: the stray 0xFF is byte 0 and the blank byte 1.
  EXPECT_EQ((*m)[0]->begin, 2u);
}

// No ranges are checked here, so 2024-99-99 comes through. A folder named just "2024" wins over a
// later date of another year, leaving month and day 0, while the year in "Archiv 1999" gives way
// to the full date after it. 1850 is not taken as a year.
TEST(EventDates, DateFromPath) {
  using nextcloud::date_from_path;
  using nextcloud::PathDate;
  struct Case {
    std::string path;
    // A 0 marks a part that was not found.
    PathDate date;
  };
  const std::vector<Case> cases = {
      {"Gottesdienste/2023/2023-05-14 Abend", {2023, 5, 14}},
      {"Archiv 1999/14.05.2023", {2023, 5, 14}},
      {"Konferenzen/Tagung 2021", {2021, 0, 0}},
      {"Musik/Sonstiges", {0, 0, 0}},
      {"2024-99-99", {2024, 99, 99}},
      {"x/2023-01-01 bis 2023-01-05", {2023, 1, 1}},
      {"2024/2023-12-24", {2024, 0, 0}},
      {"1850/12.05.2010", {2010, 5, 12}},
      {"", {0, 0, 0}},
      {"a//b", {0, 0, 0}},
      {"٢٠٢٤-٠٣-١٠", {0, 0, 0}},  // matched as digits, but not readable: 0
      {"Predigt 2024-03-10.mp3", {2024, 3, 10}},
      {"x120245", {2024, 0, 0}},  // the year pattern matches anywhere in a piece
  };
  for (const auto& c : cases) EXPECT_EQ(date_from_path(c.path), c.date) << c.path;
}

}  // namespace
}  // namespace korvendal::event

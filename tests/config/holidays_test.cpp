/*
 * Checks the conversion between day numbers and civil dates, the yearly holiday list and the two
 * operations on such lists. holidays_for_year gives nine rows in a fixed order, merge_holidays
 * appends rows whose date is not yet in a list, and find_row_by_date picks the enabled row for an
 * event date. A Holiday keeps its date as text, which the two treat differently: merging compares
 * the text itself, while the lookup parses it. The JSON form of a row is tested last.
 */
#include "config/holidays.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace korvendal;
using namespace korvendal::config;

namespace {

std::vector<std::string> dates(const std::vector<Holiday>& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.date);
  return out;
}

TEST(Holidays, Year2025InTableOrder) {
  const auto list = holidays_for_year(2025);
  const std::vector<std::string> names = {"Neujahr",
                                          "Karfreitag",
                                          "Ostermontag",
                                          "Tag der Arbeit",
                                          "Christi Himmelfahrt",
                                          "Pfingstmontag",
                                          "Tag der Deutschen Einheit",
                                          "1. Weihnachtstag",
                                          "2. Weihnachtstag"};
  // The size has to be asserted first, because the loop indexes both lists up to 8.
  ASSERT_EQ(list.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(list[i].name, names[i]);
    EXPECT_TRUE(list[i].enabled);
  }
  EXPECT_EQ(dates(list), (std::vector<std::string>{"2025-01-01", "2025-04-18", "2025-04-21",
                                                   "2025-05-01", "2025-05-29", "2025-06-09",
                                                   "2025-10-03", "2025-12-25", "2025-12-26"}));
}

TEST(Holidays, EasterBasedDaysAcrossYears) {
  struct Case {
    std::int32_t year;
    std::string karfreitag, ostermontag, himmelfahrt, pfingstmontag;
  };
  // The four days lie 2 days before and 1, 39 and 50 days after Easter Sunday. For 2025 that
  // Sunday is 20 April, giving 18 April, 21 April, 29 May and 9 June. In 2024 it is 31 March, so
  // Karfreitag and Ostermontag fall in different months. 1900 and 2100 are century years without a
  // leap day.
  const Case cases[] = {
      {2024, "2024-03-29", "2024-04-01", "2024-05-09", "2024-05-20"},
      {1900, "1900-04-13", "1900-04-16", "1900-05-24", "1900-06-04"},
      {2100, "2100-03-26", "2100-03-29", "2100-05-06", "2100-05-17"},
      {2025, "2025-04-18", "2025-04-21", "2025-05-29", "2025-06-09"},
      // The Gregorian Easter cycle is 5,700,000 years: same days as 2025.
      {5702025, "5702025-04-18", "5702025-04-21", "5702025-05-29", "5702025-06-09"},
      {1, "0001-03-30", "0001-04-02", "0001-05-10", "0001-05-21"},
  };
  for (const auto& c : cases) {
    const auto list = holidays_for_year(c.year);
    // Rows are picked by position, so this depends on the table order: index 3 between them is the
    // fixed 1 May.
    EXPECT_EQ(list[1].date, c.karfreitag) << c.year;
    EXPECT_EQ(list[2].date, c.ostermontag) << c.year;
    EXPECT_EQ(list[4].date, c.himmelfahrt) << c.year;
    EXPECT_EQ(list[5].date, c.pfingstmontag) << c.year;
  }
}

TEST(Holidays, ExtremeYearsStayWithinTheirYear) {
  for (std::int32_t year : {std::numeric_limits<std::int32_t>::max(),
                            std::numeric_limits<std::int32_t>::min(), -44, 0}) {
    const auto list = holidays_for_year(year);
    ASSERT_EQ(list.size(), 9u);
    // Cutting five characters from the end leaves the year and its dash whatever the width of the
    // year: "-044-01-01" becomes "-044-".
    const std::string prefix =
        format_date(year, 1, 1).substr(0, format_date(year, 1, 1).size() - 5);
    // rfind with position 0 can match only at the start, so it works as a prefix test.
    for (const auto& h : list) EXPECT_EQ(h.date.rfind(prefix, 0), 0u) << year << " " << h.date;
  }
  // Years are padded to four characters and the sign counts as one of them, hence -044 but 0007.
  EXPECT_EQ(holidays_for_year(-44)[0].date, "-044-01-01");
  EXPECT_EQ(holidays_for_year(7)[8].date, "0007-12-26");
}

TEST(CivilDates, ConversionsAgree) {
  // Day 0 is 1 January 1970 and earlier days are negative. Days 11016 and 11017 are neighbours,
  // which shows that 29 February 2000 exists.
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(civil_from_days(11016), (CivilDate{2000, 2, 29}));
  EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
  // Years at the 32-bit limits give day numbers near 780 thousand million, which need 64 bits. Day
  // 28 is used because it exists in every month.
  for (std::int64_t year : {std::int64_t{std::numeric_limits<std::int32_t>::min()},
                            std::int64_t{std::numeric_limits<std::int32_t>::max()}}) {
    for (unsigned m : {1u, 2u, 12u}) {
      const auto d = days_from_civil(year, m, 28);
      EXPECT_EQ(civil_from_days(d), (CivilDate{year, m, 28}));
    }
  }
  // Samples about 2000 days, reaching some 2700 years to either side of 1970. Each must survive
  // the round trip, and the day after it must be either one higher or the first of a month
  // following day 28 or later.
  for (std::int64_t day = -1'000'000; day <= 1'000'000; day += 997) {
    const CivilDate c = civil_from_days(day);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), day);
    ASSERT_TRUE(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31) << day;
    const CivilDate next = civil_from_days(day + 1);
    ASSERT_TRUE(next.day == c.day + 1 || (next.day == 1 && c.day >= 28)) << day;
  }
}

TEST(CivilDates, TodayFromUnixSeconds) {
  // 00:30 in a zone one hour ahead of UTC is still the previous day in UTC.
  EXPECT_EQ(date_from_unix_seconds(1741563000), (event::Date{2025, 3, 9}));
  // 1741564800 is midnight UTC at the start of 10 March, 1800 seconds after the value above, so
  // the two lie on either side of the day change.
  EXPECT_EQ(date_from_unix_seconds(1741564800), (event::Date{2025, 3, 10}));
  EXPECT_EQ(date_from_unix_seconds(0), (event::Date{1970, 1, 1}));
  // 400 days before 1970 still gives 1 January 1970: negative times are clamped, not converted.
  EXPECT_EQ(date_from_unix_seconds(-86400 * 400), (event::Date{1970, 1, 1}));
  EXPECT_EQ(date_from_unix_seconds(951782400), (event::Date{2000, 2, 29}));
  const auto today = today_date();
  EXPECT_GE(today.year, 2024);
  EXPECT_EQ(current_month(), today.month);
}

TEST(MergeHolidays, AddsEachDateOnce) {
  std::vector<Holiday> list;
  // The return value is the number of rows appended, so repeating the same merge gives 0.
  EXPECT_EQ(merge_holidays(list, holidays_for_year(2025)), 9u);
  EXPECT_EQ(merge_holidays(list, holidays_for_year(2025)), 0u);
  EXPECT_EQ(list.size(), 9u);

  // The first row blocks "1. Weihnachtstag" although it is disabled and named differently, since
  // only the date counts. The second does not block "2025-12-26" because "26.12.2025" is different
  // text, so 9 - 1 = 8 rows are added.
  std::vector<Holiday> own = {{"Heiligabend", "2025-12-25", false},
                              {"Mit Punkten", "26.12.2025", true}};
  EXPECT_EQ(merge_holidays(own, holidays_for_year(2025)), 8u);
  EXPECT_EQ(own[0], (Holiday{"Heiligabend", "2025-12-25", false}));
  for (std::size_t i = 1; i < own.size(); ++i) EXPECT_NE(own[i].name, "1. Weihnachtstag");
  EXPECT_EQ(own.back(), (Holiday{"2. Weihnachtstag", "2025-12-26", true}));

  // Duplicates inside the added list count against those appended before.
  std::vector<Holiday> empty;
  EXPECT_EQ(merge_holidays(empty, {{"a", "x", true}, {"b", "x", false}}), 1u);
  EXPECT_EQ(empty, (std::vector<Holiday>{{"a", "x", true}}));
}

TEST(FindRowByDate, FirstEnabledMatch) {
  // The disabled row comes first and must be skipped; of the two enabled rows for the same day the
  // earlier wins, even with text after its date. Rows that hold no valid date are passed over.
  const std::vector<Holiday> list = {
      {"aus", "2025-12-25", false},        {"Erster", "2025-12-25 Text", true},
      {"Zweiter", "2025-12-25", true},     {"Punkte", "26.12.2025", true},
      {"kein Datum", "Weihnachten", true}, {"Monat 13", "2025-13-01", true},
  };
  auto find = [&](event::Date d) {
    // The lookup returns nullptr when nothing matches, shown here as "-" to keep the comparisons
    // short.
    const Holiday* h = find_row_by_date(d, list);
    return h ? h->name : std::string("-");
  };
  EXPECT_EQ(find({2025, 12, 25}), "Erster");
  EXPECT_EQ(find({2025, 12, 26}), "Punkte");
  EXPECT_EQ(find({2025, 12, 24}), "-");
  EXPECT_EQ(find({2025, 13, 1}), "-");
  EXPECT_EQ(find_row_by_date({2025, 12, 25}, {{"aus", "2025-12-25", false}}), nullptr);
  EXPECT_EQ(find_row_by_date({2025, 1, 1}, {}), nullptr);
}

// The date text is read as event folder names are read.
TEST(FindRowByDate, DateTextForms) {
  struct Case {
    const char* text;
    std::optional<event::Date> date;
  };
  // The year takes four characters and may start with a sign, so "+202" is 202, while "1.1.24" is
  // too short. The dotted form allows extra leading zeros and some trailing text, but not a
  // further dot. "2024-3-10x" has the ten characters of a full date and still fails.
  const Case cases[] = {
      {"2024-02-31", event::Date{2024, 2, 31}},  // no month-length test
      {"2024-3-10x", std::nullopt},
      {"+202-03-10", event::Date{202, 3, 10}},
      {"-044-03-15", event::Date{-44, 3, 15}},
      {"1.1.24", std::nullopt},
      {"", std::nullopt},
      {"0.1.2024", std::nullopt},
      {"1.0.2024", std::nullopt},
      {"01.02.2024abc", event::Date{2024, 2, 1}},
      {"10.3.2024 Gottesdienst", event::Date{2024, 3, 10}},
      {"007.3.2024", event::Date{2024, 3, 7}},
      {"1.2.2024.", std::nullopt},
      {"2024-13-01", std::nullopt},
      {" 2024-03-10", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<Holiday> list = {{"h", c.text, true}};
    if (c.date) {
      EXPECT_NE(find_row_by_date(*c.date, list), nullptr) << c.text;
    } else {
      // A rejected text can only be seen through failed lookups, so this tries dates a laxer
      // reader might produce, such as 10 March 2024 from " 2024-03-10" or year 24 from "1.1.24".
      for (event::Date d :
           {event::Date{2024, 3, 10}, event::Date{2024, 1, 1}, event::Date{24, 1, 1}}) {
        EXPECT_EQ(find_row_by_date(d, list), nullptr) << c.text;
      }
    }
  }
}

TEST(HolidayJson, RecordRules) {
  EXPECT_EQ(json::to_json(Holiday{"Neujahr", "2025-01-01", true}),
            R"({"name":"Neujahr","date":"2025-01-01","enabled":true})");
  // A record may also be an array with its fields in order, but then all three must be there; no
  // default is filled in for enabled.
  EXPECT_EQ(*json::from_json<Holiday>(R"(["a","b",false])"), (Holiday{"a", "b", false}));
  EXPECT_EQ(json::from_json<Holiday>(R"(["a","b"])").error(),
            "invalid length 2, expected struct Holiday with 3 elements at line 1 column 9");
  EXPECT_EQ(json::from_json<Holiday>(R"({"name":"a","date":"b"})").error(),
            "missing field `enabled` at line 1 column 23");
  // Column 18 is the end of the second name, so the repeat is reported before its value is read.
  EXPECT_EQ(json::from_json<Holiday>(R"({"name":"a","name":"b"})").error(),
            "duplicate field `name` at line 1 column 18");
}

}  // namespace

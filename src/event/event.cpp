/*
 * Turns folder names into event records and album names, and puts the records in order.
 * parse_date_prefix reads and checks the date, and folder_to_event uses the byte count it returns
 * to find where the rest of the name begins. derive_event_name instead strips the date with a
 * regular expression that looks only at its shape, so the two can differ on an impossible date.
 * Sorting and the Sunday test work on the finished EventFolder.
 */
#include "event/event.hpp"

#include <algorithm>
#include <cstdint>

#include "event/regex.hpp"
#include "event/text.hpp"
#include "util/unicode.hpp"

namespace korvendal::event {

namespace {

// An absent part means that its text did not parse as a number. The year has no limits here.
std::optional<Date> checked(std::optional<std::int32_t> y, std::optional<std::uint32_t> m,
                            std::optional<std::uint32_t> d) {
  if (!y || !m || !d) return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return Date{*y, *m, *d};
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Compiled on first use and then shared. Ranges are not tested: "99.99.2024 Fest" loses its
// beginning as well, though parse_date_prefix finds no date in it.
const Regex& date_prefix_pattern() {
  static const Regex re = *Regex::compile(R"(^\s*(?:\d{4}-\d{2}-\d{2}|\d{1,2}\.\d{1,2}\.\d{4}))");
  return re;
}

}  // namespace

std::optional<std::pair<Date, std::size_t>> parse_date_prefix(std::string_view text) {
  // A text of this shape whose parts fail the check goes on to the dotted form and fails there
  // too: for "2024-13-01" the run ends at the first dash and gives a single piece.
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    if (auto date = checked(parse_decimal<std::int32_t>(text.substr(0, 4)),
                            parse_decimal<std::uint32_t>(text.substr(5, 2)),
                            parse_decimal<std::uint32_t>(text.substr(8, 2)))) {
      return std::pair{*date, std::size_t{10}};
    }
  }
  std::size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;
  // "2.6.2024 Fest" has a run of 8 bytes and the pieces 2, 6 and 2024, read from the back as year,
  // month, day. A dot after the year adds a fourth, empty piece, so "2.6.2024." is no date.
  const auto pieces = collect_str_pieces(text.substr(0, run), '.');
  if (pieces.size() != 3 || pieces[2].size() != 4) return std::nullopt;
  if (auto date =
          checked(parse_decimal<std::int32_t>(pieces[2]), parse_decimal<std::uint32_t>(pieces[1]),
                  parse_decimal<std::uint32_t>(pieces[0]))) {
    return std::pair{*date, run};
  }
  return std::nullopt;
}

std::optional<Date> date_prefix(std::string_view text) {
  if (auto r = parse_date_prefix(text)) return r->first;
  return std::nullopt;
}

EventFolder folder_to_event(std::string_view folder_name, std::string_view album_name) {
  EventFolder ev;
  ev.folder_name = std::string(folder_name);
  ev.album_name = std::string(album_name);
  const auto prefix = parse_date_prefix(folder_name);
  if (!prefix) return ev;
  ev.date = prefix->first;
  const auto words = collect_words(util::trim(folder_name.substr(prefix->second)));
  std::size_t first = 0;
  // Only ASCII letters are one byte long, so "ä" never becomes the sort letter. "2024-06-02 B Zoo"
  // gives the letter b and the daytime "Zoo"; a lone "7" stays in the daytime.
  if (!words.empty() && words[0].size() == 1) {
    const char c = words[0][0];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      ev.sorthelper = static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      first = 1;
    }
  }
  if (first < words.size()) ev.daytime = join_words(words, first);
  return ev;
}

std::string derive_event_name(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  std::string_view rest = trimmed;
  if (auto m = date_prefix_pattern().search(trimmed); m && (*m)[0]) {
    rest = trimmed.substr((*m)[0]->end);
  }
  auto words = collect_words(util::trim(rest));

  static constexpr std::string_view kWeekdays[] = {"mo", "di", "mi", "do", "fr", "sa", "so"};
  // A weekday is dropped only if another word follows: "So Taufe" becomes "Taufe", while "So"
  // alone remains the name.
  if (words.size() >= 2) {
    const std::string lower = util::to_lower(words[0]);
    if (std::ranges::find(kWeekdays, lower) != std::end(kWeekdays)) words.erase(words.begin());
  }

  // Decodes one code point and asks whether it used up the word, so a letter of several bytes such
  // as "ä" counts too.
  auto single_alphabetic = [](std::string_view w) {
    if (w.empty()) return false;
    std::size_t pos = 0;
    const char32_t c = util::next_code_point(w, pos);
    return pos == w.size() && util::is_alphabetic(c);
  };

  std::string name;
  if (words.size() == 1) {
    const std::string_view w = words[0];
    name = std::string(w);
    if (w.size() == 1 && single_alphabetic(w)) {
      switch (w[0]) {
        case 'A':
        case 'a':
          name = "Abend";
          break;
        case 'N':
        case 'n':
          name = "Nachmittag";
          break;
        case 'M':
        case 'm':
          name = "Morgen";
          break;
        default:
          break;
      }
    }
  } else if (words.size() >= 2) {
    // A leading single letter is left out when more words follow: "A Hochzeit" gives "Hochzeit",
    // not "Abend Hochzeit".
    name = join_words(words, single_alphabetic(words[0]) ? 1 : 0);
  }
  const std::string_view final_name = util::trim(name);
  // A text that is only a date, such as "2024-06-02", leaves no name; the trimmed input is then
  // returned whole.
  if (!final_name.empty()) return std::string(final_name);
  return std::string(trimmed);
}

// Zeller's congruence, where 0 is Saturday and 1 is Sunday; January and February count as months
// 13 and 14 of the year before. For 2024-06-02 the sum is 2 + 18 + 24 + 6 + 5 + 100 = 155, and 155
// % 7 = 1, a Sunday.
bool is_sunday(const EventFolder& event) {
  if (!event.date) return false;
  std::int64_t year = event.date->year;
  std::int64_t month = event.date->month;
  const std::int64_t day = event.date->day;
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  const std::int64_t k = year % 100;
  const std::int64_t j = year / 100;
  const std::int64_t h = (day + (13 * (month + 1)) / 5 + k + k / 4 + year / 400 + 5 * j) % 7;
  return ((h + 7) % 7) == 1;
}

// A key decides only where the two events differ in it. Events equal in every key compare false
// both ways, as the strict weak order of the sort requires.
bool event_folder_before(const EventFolder& a, const EventFolder& b) {
  if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
  if (a.date && b.date) {
    if (*a.date != *b.date) return *a.date > *b.date;
    if (a.sorthelper.has_value() != b.sorthelper.has_value()) return !a.sorthelper.has_value();
    if (a.sorthelper && b.sorthelper && *a.sorthelper != *b.sorthelper)
      return *a.sorthelper < *b.sorthelper;
  }
  return a.album_name < b.album_name;  // byte order
}

void sort_event_folders(std::vector<EventFolder>& events) {
  std::ranges::stable_sort(events, event_folder_before);
}

}  // namespace korvendal::event

// The one judgement of a configuration before it is stored: every field of the record, a
// value it takes and, where the program cannot honour one, a value it refuses with its text.
#include "config/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/config_fields.hpp"

namespace korvendal::config {
namespace {

// The baseline that both sides of a comparison start from: two calls give equal records, so
// whatever a test changes in one of them is the whole difference the judgement sees. It holds one
// event type and one holiday because some rows edit entry 0 of those lists in place; with an empty
// list they would index past the end.
Config stored_config() {
  Config c;
  c.nextcloud = {"https://cloud.example", "kiosk", "app-pass"};
  c.event_types = {{"Gottesdienste", "/Audio/Gottesdienste", "", ViewMode::Month}};
  c.update.remote_url = "https://updates.example/k";
  c.holidays = {{"Neujahr", "2026-01-01", true}};
  return c;
}

// Folder and address judges that refuse one value each and note what they were asked. The
// clients' own address judges are in the service's tests (httpd/doors_test).
struct Judges {
  // One line for each question, in the order asked, such as "Cache /srv/cache". Tests compare the
  // whole list, so it proves both which judges ran and which did not. It grows over the life of
  // the object; use a fresh Judges where earlier questions would disturb the comparison.
  std::vector<std::string> asked;
  // The returned functions hold a pointer to this object and write into its list, so the Judges
  // must outlive them and must not be moved while they are in use.
  FolderJudges get() {
    auto judge = [this](const std::string& what) {
      // The label is captured by value: the outer parameter is a reference to a temporary string
      // that is gone by the time the judgement calls the inner function.
      return [this, what](const std::string& dir) -> std::optional<std::string> {
        asked.push_back(what + " " + dir);
        // An exact comparison, so a folder below /verboten would pass. The text returned is a
        // whole statement about the folder without a final full stop; the expected refusals in the
        // table put the field's label before it and the stop after it, and do not show the value
        // separately.
        if (dir == "/verboten")
          return what + "-Ordner /verboten wird nicht verwendet: Er ist fremd";
        return std::nullopt;
      };
    };
    // The order is that of the members of FolderJudges. Swapping the two would show up as a wrong
    // label in the list of questions and in the refusal texts.
    return {judge("Cache"), judge("Update")};
  }
  // The counterpart for addresses, with the same lifetime rule. Its answer is a bare reason, which
  // the judgement joins to the value, unlike the folder judges' full statement.
  AddressJudges addresses() {
    auto judge = [this](const std::string& what) {
      return [this, what](std::string_view address) -> std::optional<std::string> {
        asked.push_back(what + " " + std::string(address));
        if (address.find("verboten") != std::string_view::npos) return kClientRefuses;
        return std::nullopt;
      };
    };
    return {judge("Nextcloud"), judge("HA"), judge("Quelle")};
  }
  static constexpr const char* kClientRefuses = "der Client nimmt sie nicht";
};

// Builds the expected sentence for one field. The caller brings the quotation marks around text
// values, since numbers are shown bare: label "HTTPS-Port", key "https_port", value "0" and reason
// "erlaubt sind 1 bis 65535" give "Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind
// 1 bis 65535." The final full stop is added here, so a reason must not end in one.
std::string refused(std::string_view label, std::string_view key, std::string_view value,
                    std::string_view reason) {
  return "Ungültiger Wert für „" + std::string(label) + "“ (" + std::string(key) +
         "): " + std::string(value) + " – " + std::string(reason) + ".";
}

const std::string kRefuses = Judges::kClientRefuses;
const std::string kDateReason =
    "erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999";
const std::string kSegmentReason = "Abschnitte „.“ und „..“ sind nicht erlaubt";

// One change to the baseline and the verdict it must get. The key is either a full field key or
// the name of a list such as "holidays", which then stands for the fields below it when coverage
// is counted.
struct Row {
  std::string key;  // the field the row changes
  std::string what;
  std::function<void(Config&)> change;
  // Empty means the value is taken; otherwise the complete sentence, compared character for
  // character.
  std::optional<std::string> refusal;
};

// The table of changes. The small helpers at its top each return a function that captures its
// argument by value, since the argument itself ends with the helper's call, long before the row is
// run.
std::vector<Row> rows() {
  auto nc = [](std::string url) { return [url](Config& c) { c.nextcloud.server_url = url; }; };
  auto type_path = [](std::string path) {
    // Adds a new type instead of editing the stored one, so the path under test is something the
    // change brings in and is therefore judged. The name is valid, which leaves the path as the
    // sole possible reason for a refusal.
    return [path](Config& c) { c.event_types.push_back({"Neu", path, "", ViewMode::Year}); };
  };
  auto holiday = [](std::string date) {
    // Appended for the same reason: an entry equal to a stored one would not be judged at all.
    return [date](Config& c) { c.holidays.push_back({"Tag", date, true}); };
  };
  auto remote = [](std::string url) { return [url](Config& c) { c.update.remote_url = url; }; };
  auto ha = [](std::string url) { return [url](Config& c) { c.homeassistant.url = url; }; };
  auto hour = [](std::uint8_t h) { return [h](Config& c) { c.update.window_hour = h; }; };
  const auto nc_refused = [](std::string v) {
    return refused("Nextcloud-URL", "nextcloud.server_url", "„" + v + "“", kRefuses);
  };
  const auto ha_refused = [](std::string v) {
    return refused("Home-Assistant-Start-URL", "homeassistant.url", "„" + v + "“", kRefuses);
  };
  const auto date_refused = [](std::string v) {
    return refused("Datum", "holidays.date", "„" + v + "“", kDateReason);
  };
  // A segment counts as a whole: "/Audio/./x" and "Audio/.." are refused with this text, while
  // "/Audio/..x/a.b" is taken because its dots are part of longer names.
  const auto path_refused = [](std::string v) {
    return refused("Nextcloud-Pfad", "event_types.nextcloud_path", "„" + v + "“", kSegmentReason);
  };
  // Values outside the range of the concurrency limit, the update hour and the cache weights have
  // no row here, because judge_config pulls them into range instead of refusing them; the clamp
  // test below covers them. Port 0 is different: it is refused, not moved to 1. A lower cache
  // limit above the upper one is taken here for the same reason, as it is lowered on the way.
  return {
      {"config_version", "another version", [](Config& c) { c.config_version = 7; }, {}},
      {"nextcloud.server_url", "an address its client takes", nc("http://cloud:8080/nc"), {}},
      {"nextcloud.server_url", "none", nc(""), {}},
      {"nextcloud.server_url", "an address its client refuses", nc("https://verboten"),
       nc_refused("https://verboten")},
      {"nextcloud.username", "any name", [](Config& c) { c.nextcloud.username = "ä b"; }, {}},
      {"nextcloud.app_password",
       "cleared",
       [](Config& c) { c.nextcloud.app_password = std::nullopt; },
       {}},
      {"event_types", "a type with slashes at both ends", type_path("/Audio/Jugend/"), {}},
      {"event_types", "the user's root folder", type_path("/"), {}},
      {"event_types", "no folder", type_path(""),
       refused("Nextcloud-Pfad", "event_types.nextcloud_path", "„“",
               "erlaubt ist ein Ordner, der nicht leer ist (/ für alle Dateien)")},
      {"event_types", "a folder of blanks", type_path(" \t"),
       refused("Nextcloud-Pfad", "event_types.nextcloud_path", "„ \t“",
               "erlaubt ist ein Ordner, der nicht leer ist (/ für alle Dateien)")},
      {"event_types", "no name",
       [](Config& c) {
         // The path is a valid one, so the blank name alone decides the refusal. A single space
         // counts as empty, yet it is shown in the message as it was entered.
         c.event_types.push_back({" ", "/Audio", "", ViewMode::Year});
       },
       refused("Name", "event_types.name", "„ “", "erlaubt ist ein Name, der nicht leer ist")},
      {"event_types", "dots inside a name", type_path("/Audio/..x/a.b"), {}},
      {"event_types", "up and up", type_path("/../../"), path_refused("/../../")},
      {"event_types", "up at the end", type_path("Audio/.."), path_refused("Audio/..")},
      {"event_types", "a dot segment", type_path("/Audio/./x"), path_refused("/Audio/./x")},
      {"event_types", "a stored type changed",
       [](Config& c) { c.event_types[0].nextcloud_path = "/Audio/../x"; },
       path_refused("/Audio/../x")},
      {"event_types",
       "the view of a stored type",
       [](Config& c) { c.event_types[0].view_mode = ViewMode::All; },
       {}},
      {"cache.path",
       "a folder the judge takes",
       [](Config& c) { c.cache.path = "/srv/cache"; },
       {}},
      {"cache.path", "a relative path", [](Config& c) { c.cache.path = "cache"; },
       refused("Cache-Pfad", "cache.path", "„cache“", "erlaubt ist nur ein absoluter Pfad")},
      {"cache.path", "empty", [](Config& c) { c.cache.path = ""; },
       refused("Cache-Pfad", "cache.path", "„“", "erlaubt ist nur ein absoluter Pfad")},
      {"cache.path", "a folder the judge refuses", [](Config& c) { c.cache.path = "/verboten"; },
       "Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner /verboten wird nicht "
       "verwendet: Er ist fremd."},
      {"cache.upper_limit_bytes", "none", [](Config& c) { c.cache.upper_limit_bytes = 0; }, {}},
      {"cache.lower_limit_bytes",
       "above the upper",
       [](Config& c) { c.cache.lower_limit_bytes = c.cache.upper_limit_bytes + 1; },
       {}},
      {"cache.weight_age", "100", [](Config& c) { c.cache.weight_age = 100; }, {}},
      {"cache.weight_usage", "0", [](Config& c) { c.cache.weight_usage = 0; }, {}},
      {"cache.fill_interval_hours",
       "the longest",
       [](Config& c) { c.cache.fill_interval_hours = UINT64_MAX; },
       {}},
      {"update.channel", "test", [](Config& c) { c.update.channel = UpdateChannel::Test; }, {}},
      {"update.window_hour", "0", hour(0), {}},
      {"update.window_hour", "23", hour(23), {}},

      {"update.auto_install", "off", [](Config& c) { c.update.auto_install = false; }, {}},
      {"update.local_dir",
       "a folder the judge takes",
       [](Config& c) { c.update.local_dir = "/srv/u"; },
       {}},
      {"update.local_dir", "a relative path", [](Config& c) { c.update.local_dir = "upd"; },
       refused("Update-Pfad", "update.local_dir", "„upd“", "erlaubt ist nur ein absoluter Pfad")},
      {"update.local_dir", "a folder the judge refuses",
       [](Config& c) { c.update.local_dir = "/verboten"; },
       "Ungültiger Wert für „Update-Pfad“ (update.local_dir): Update-Ordner /verboten wird nicht "
       "verwendet: Er ist fremd."},
      {"update.remote_url", "an address its client takes", remote("https://u2.example:8443/k"), {}},
      {"update.remote_url", "none", remote(""), {}},
      {"update.remote_url", "an address its client refuses", remote("https://verboten/k"),
       refused("Update-Quelle", "update.remote_url", "„https://verboten/k“", kRefuses)},
      {"concurrency_limit", "16", [](Config& c) { c.concurrency_limit = 16; }, {}},
      {"https_port", "1", [](Config& c) { c.https_port = 1; }, {}},
      {"https_port", "65535", [](Config& c) { c.https_port = 65535; }, {}},
      {"https_port", "0", [](Config& c) { c.https_port = 0; },
       refused("HTTPS-Port", "https_port", "0", "erlaubt sind 1 bis 65535")},
      {"autoradio_default", "on", [](Config& c) { c.autoradio_default = true; }, {}},
      {"verify_checksum", "on", [](Config& c) { c.verify_checksum = true; }, {}},
      {"auto_mount", "off", [](Config& c) { c.auto_mount = false; }, {}},
      {"passwords.gui_hash", "a hash", [](Config& c) { c.passwords.gui_hash = "$argon2id$x"; }, {}},
      {"passwords.https_hash",
       "a hash",
       [](Config& c) { c.passwords.https_hash = "$argon2id$y"; },
       {}},
      {"holidays", "a leap day", holiday("2024-02-29"), {}},
      {"holidays", "day.month.year", holiday("24.12.2026"), {}},
      {"holidays", "words after the date", holiday("2026-12-24 Heiligabend"), {}},
      {"holidays", "the last day of the calendar", holiday("9999-12-31"), {}},
      {"holidays", "the first", holiday("0001-01-01"), {}},
      {"holidays", "30 February", holiday("2026-02-30"), date_refused("2026-02-30")},
      {"holidays", "29 February of no leap year", holiday("2023-02-29"),
       date_refused("2023-02-29")},
      {"holidays", "31 April", holiday("31.4.2026"), date_refused("31.4.2026")},
      {"holidays", "a year before 1", holiday("-005-10-03"), date_refused("-005-10-03")},
      {"holidays", "year 0", holiday("0000-10-03"), date_refused("0000-10-03")},
      {"holidays", "a year beyond 9999", holiday("99999-10-03"), date_refused("99999-10-03")},
      {"holidays", "no date", holiday("morgen"), date_refused("morgen")},
      {"holidays", "no name",
       [](Config& c) {
         // Paired with a valid date, so that the refusal has to come from the name.
         c.holidays.push_back({"", "2026-12-24", true});
       },
       refused("Name", "holidays.name", "„“", "erlaubt ist ein Name, der nicht leer ist")},
      {"holidays",
       "a stored one switched off",
       [](Config& c) { c.holidays[0].enabled = false; },
       {}},
      {"homeassistant.url", "an address its client takes", ha("homeassistant.local:8123"), {}},
      {"homeassistant.url", "none", ha(""), {}},
      {"homeassistant.url", "an address its client refuses", ha("verboten.local"),
       ha_refused("verboten.local")},
      {"homeassistant.dashboard", "a path", [](Config& c) { c.homeassistant.dashboard = "d"; }, {}},
      {"homeassistant.username", "a name", [](Config& c) { c.homeassistant.username = "u"; }, {}},
      {"homeassistant.password",
       "a password",
       [](Config& c) { c.homeassistant.password = "p"; },
       {}},
      {"homeassistant.kiosk", "off", [](Config& c) { c.homeassistant.kiosk = false; }, {}},
      {"homeassistant.button_label",
       "a label",
       [](Config& c) { c.homeassistant.button_label = "HA"; },
       {}},
  };
}

TEST(ConfigRefusal, EveryFieldTakesWhatTheProgramHonoursAndRefusesTheRestByName) {
  const std::vector<Row> table = rows();
  for (const Row& row : table) {
    SCOPED_TRACE(row.key + ": " + row.what);
    // A fresh copy for each row, since the change and judge_config both write into it; a reused
    // record would carry one row's values into the next.
    Config next = stored_config();
    row.change(next);
    Judges judges;
    // The comparison covers both kinds of row: no refusal equals an empty optional, and a refusal
    // must match in its full wording. The second argument is an unchanged baseline, against which
    // the judgement finds what is new.
    EXPECT_EQ(judge_config(next, stored_config(), judges.get(), judges.addresses()), row.refusal);
  }
  // Every field of the record has a value it takes.
  std::set<std::string> taken;
  for (const Row& row : table) {
    // Rows that expect a refusal do not count. A field tested just with values it refuses would
    // otherwise look covered although nothing shows that it can be changed.
    if (!row.refusal) taken.insert(row.key);
  }
  // The keys come from the shared list of the record's fields, not from this table, so a key added
  // there without a row fails here by name.
  for (const std::string& key : testing::config_field_keys()) {
    const bool covered = taken.contains(key) ||
                         std::any_of(taken.begin(), taken.end(), [&key](const std::string& t) {
                           // The dot is part of the prefix so that a list name matches its own
                           // fields and nothing that merely starts alike: "holidays" covers
                           // "holidays.date" but would not cover a key "holidays_x".
                           return key.starts_with(t + ".");
                         });
    EXPECT_TRUE(covered) << key << " has no row";
  }
}

// Where the forms clamp, every door clamps: the value stored is the nearest the rule allows,
// and nothing is refused. The judgement alone (without the clamps) refuses the same values by
// the same rule.
TEST(ConfigRefusal, TheFormsClampsHoldForEveryChange) {
  // The two functions work on separate copies of the baseline: one makes the record handed in, the
  // other the record that must come out.
  struct Clamp {
    std::string what;
    std::function<void(Config&)> change, stored;
    std::string refusal;  // what the judgement alone says
  };
  // The values lie just outside a range and, where the type allows, at the top of a byte: hour 24
  // and hour 255 both become 23, concurrency 0 becomes 1 and 17 becomes 16. An empty refusal marks
  // the two corrections that the judgement alone has no objection to, the cache limits in the
  // wrong order and the blank button label.
  const std::vector<Clamp> clamps = {
      {"concurrency 0", [](Config& c) { c.concurrency_limit = 0; },
       [](Config& c) { c.concurrency_limit = 1; },
       refused("Gleichzeitige Anfragen", "concurrency_limit", "0", "erlaubt sind 1 bis 16")},
      {"concurrency 17", [](Config& c) { c.concurrency_limit = 17; },
       [](Config& c) { c.concurrency_limit = 16; },
       refused("Gleichzeitige Anfragen", "concurrency_limit", "17", "erlaubt sind 1 bis 16")},
      {"concurrency 255", [](Config& c) { c.concurrency_limit = 255; },
       [](Config& c) { c.concurrency_limit = 16; },
       refused("Gleichzeitige Anfragen", "concurrency_limit", "255", "erlaubt sind 1 bis 16")},
      {"hour 24", [](Config& c) { c.update.window_hour = 24; },
       [](Config& c) { c.update.window_hour = 23; },
       refused("Update-Stunde", "update.window_hour", "24", "erlaubt sind 0 bis 23")},
      {"hour 255", [](Config& c) { c.update.window_hour = 255; },
       [](Config& c) { c.update.window_hour = 23; },
       refused("Update-Stunde", "update.window_hour", "255", "erlaubt sind 0 bis 23")},
      {"age weight 101", [](Config& c) { c.cache.weight_age = 101; },
       [](Config& c) { c.cache.weight_age = 100; },
       refused("Gewicht Alter", "cache.weight_age", "101", "erlaubt sind 0 bis 100")},
      {"use weight 255", [](Config& c) { c.cache.weight_usage = 255; },
       [](Config& c) { c.cache.weight_usage = 100; },
       refused("Gewicht Nutzung", "cache.weight_usage", "255", "erlaubt sind 0 bis 100")},
      {"lower limit above the upper",
       [](Config& c) { c.cache.lower_limit_bytes = c.cache.upper_limit_bytes + 1; },
       [](Config& c) { c.cache.lower_limit_bytes = c.cache.upper_limit_bytes; }, ""},
      {"no button label", [](Config& c) { c.homeassistant.button_label = " \t"; },
       [](Config& c) { c.homeassistant.button_label = "\U0001F310 Browser"; }, ""},
  };
  for (const Clamp& c : clamps) {
    SCOPED_TRACE(c.what);
    Config next = stored_config();
    c.change(next);
    // Copied before judge_config runs, because that call rewrites its first argument. Taken
    // afterwards, it would hold the corrected value and the judgement alone would have nothing to
    // refuse.
    Config alone = next;
    Config expected = stored_config();
    c.stored(expected);
    // No judges are needed, as none of these changes touches a folder or an address.
    EXPECT_EQ(judge_config(next, stored_config(), {}, {}), std::nullopt);
    // Compares the whole record, so a clamp that also altered another field would fail too.
    EXPECT_EQ(next, expected);
    EXPECT_EQ(config_refusal(alone, stored_config(), {}, {}),
              c.refusal.empty() ? std::nullopt : std::optional<std::string>(c.refusal));
  }
}

// A stored value the program cannot honour is used as the nearest value it can, and said.
TEST(HonouredValues, AStoredValueTheProgramCannotHonourIsUsedAsTheNearest) {
  Config c = stored_config();
  // The starting point must be free of messages and stay unchanged; otherwise the exact list
  // expected further down could contain lines that the four values set next did not cause.
  EXPECT_TRUE(use_honoured_values(c).empty());
  EXPECT_EQ(c, stored_config());
  c.update.window_hour = 30;
  c.https_port = 0;
  c.concurrency_limit = 0;
  // Above the 100 that a change may bring in, yet it must produce no message and keep its value
  // here.
  c.cache.weight_age = 200;  // the eviction takes any weight
  // The call both corrects the record and returns one line per correction, with the old value and
  // the one used instead. The order is fixed: hour, port, concurrency, which is not the order of
  // the assignments' keys in any sorted sense. Port 0 goes to 8443, not to 1, the lowest number
  // allowed.
  EXPECT_EQ(use_honoured_values(c),
            (std::vector<std::string>{
                "Konfiguration: „Update-Stunde“ (update.window_hour) ist 30 – der Dienst nutzt "
                "23 (erlaubt sind 0 bis 23).",
                "Konfiguration: „HTTPS-Port“ (https_port) ist 0 – der Dienst nutzt 8443 (erlaubt "
                "sind 1 bis 65535).",
                "Konfiguration: „Gleichzeitige Anfragen“ (concurrency_limit) ist 0 – der Dienst "
                "nutzt 1 (mindestens eine Anfrage läuft)."}));
  EXPECT_EQ(c.update.window_hour, 23);
  EXPECT_EQ(c.https_port, 8443);
  EXPECT_EQ(c.concurrency_limit, 1);
  EXPECT_EQ(c.cache.weight_age, 200);
}

// Every field has a German name for its refusals.
TEST(SettingLabel, EveryFieldHasAGermanName) {
  for (const std::string& key : testing::config_field_keys()) {
    // An unknown key comes back unchanged, as the last check of this test shows, so a label equal
    // to its key means that the field has no name.
    EXPECT_NE(setting_label(key), key) << key;
  }
  // The position in the list plays no part in the name: entry 12 gets the same label as any other.
  EXPECT_EQ(setting_label("event_types[12].view_mode"), "Ansicht");
  EXPECT_EQ(setting_label("unbekannt"), "unbekannt");
}

// A holiday's date is stored as the day the rule reads at its start, as YYYY-MM-DD: what the
// window, the site and the socket bring in alike. What the calendar has no day for is refused
// with both forms named.
TEST(HolidayDate, TheDayTheRuleReadsIsStoredAsTheRuleMeansIt) {
  // Pairs of input and stored day, with no day meaning refused. Text may follow directly after the
  // year-first form ("2026-12-24T10:00"), but "24.12.2026." is refused while a space and words
  // after it are taken. A sign uses up one of the four year characters: "+202-01-01" is the year
  // 202 and is stored padded as 0202, whereas "-005" is a year below 1. 2000 is a leap year, 2026
  // is not. A two-digit year is not completed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2026-12-24", "2026-12-24"},
      {"24.12.2026", "2026-12-24"},
      {"1.5.2026", "2026-05-01"},
      {"01.05.2026", "2026-05-01"},
      {"29.2.2000", "2000-02-29"},
      {"2025-12-24 junk", "2025-12-24"},
      {"2026-12-24T10:00", "2026-12-24"},
      {"24.12.2026 Heiligabend", "2026-12-24"},
      {" 2026-12-24\t", "2026-12-24"},
      {"+202-01-01", "0202-01-01"},
      {"1.1.0999", "0999-01-01"},
      {"9999-12-31", "9999-12-31"},
      {"0001-01-01", "0001-01-01"},
      {"2026-02-29", std::nullopt},
      {"31.4.2026", std::nullopt},
      {"24.12.26", std::nullopt},
      {"24.12.2026.", std::nullopt},
      {"-005-10-03", std::nullopt},
      {"0000-10-03", std::nullopt},
      {"12/24/2026", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [date, day] : cases) {
    SCOPED_TRACE(date);
    const auto stored = holiday_date_as_stored(date);
    if (day) {
      // Stops this test if there is no value, since the next line reads it; the error is printed
      // as the reason.
      ASSERT_TRUE(stored.has_value()) << stored.error();
      EXPECT_EQ(*stored, *day);
      // What is stored reads as the same day again.
      EXPECT_EQ(holiday_date_as_stored(*stored), stored);
    } else {
      ASSERT_FALSE(stored.has_value()) << *stored;
      // The error is the finished sentence, with the date exactly as it came in, including an
      // empty one shown as „“.
      EXPECT_EQ(stored.error(), refused("Datum", "holidays.date", "„" + date + "“", kDateReason));
    }
  }
}

// Every change stores the dates it brings in as the rule means them; a holiday it leaves as it
// was keeps its text, and a date refused stays for the judgement to refuse.
TEST(HolidayDate, AChangeStoresTheDatesItBringsIn) {
  Config stored = stored_config();
  // Enabled, in a readable but not normalised form, and left alone below: it shows that the
  // judgement does not tidy up entries nobody touched.
  stored.holidays.push_back({"Alt", "25.12.2025 erster", true});
  stored.holidays.push_back({"Aus", "26.12.2025", false});
  Config next = stored;
  next.holidays[2].enabled = true;  // switched on: brought in anew
  next.holidays.push_back({"Neu", "24.12.2026 abends", true});
  EXPECT_EQ(judge_config(next, stored, {}, {}), std::nullopt);
  // Entry by entry: "Alt" is equal to its stored version and keeps "25.12.2025 erster"; "Aus"
  // differs by its switch alone, which is enough to have its date rewritten to 2025-12-26; "Neu"
  // loses the word after its date.
  EXPECT_EQ(next.holidays, (std::vector<Holiday>{{"Neujahr", "2026-01-01", true},
                                                 {"Alt", "25.12.2025 erster", true},
                                                 {"Aus", "2025-12-26", true},
                                                 {"Neu", "2026-12-24", true}}));
  // Starts over from the stored record, because the call above has rewritten the dates in this
  // one.
  next = stored;
  next.holidays.push_back({"Falsch", "30.2.2026", true});
  EXPECT_EQ(judge_config(next, stored, {}, {}),
            refused("Datum", "holidays.date", "„30.2.2026“", kDateReason));
}

// What config.json holds keeps loading and is not judged again: only what a change brings
// in is; folders are asked only when they change.
TEST(ConfigRefusal, StoredValuesAreNotJudgedAgain) {
  Config stored = stored_config();
  // From here to the local folder, each value is one that a change could not bring in. They go
  // into the stored record, so that the copy made from it differs by two valid changes and nothing
  // else.
  stored.update.window_hour = 30;
  stored.https_port = 0;
  stored.nextcloud.server_url = "https://verboten";
  stored.homeassistant.url = "verboten";
  stored.update.remote_url = "https://verboten";
  stored.event_types.push_back({"Alt", "/../../", "", ViewMode::Month});
  stored.holidays.push_back({"Alt", "2026-02-30", true});
  stored.cache.path = "/verboten";
  stored.update.local_dir = "relativ";
  Config next = stored;
  next.autoradio_default = true;
  next.holidays.push_back({"Neu", "2026-12-24", true});
  Judges judges;
  EXPECT_EQ(config_refusal(next, stored, judges.get(), judges.addresses()), std::nullopt);
  // Not even a question was put to a judge, although both folders and all three addresses hold
  // values worth asking about.
  EXPECT_TRUE(judges.asked.empty());

  next.cache.path = "/srv/cache";
  next.update.local_dir = "/srv/u";
  // The other two addresses stay as they are, still refusable, and must not be asked about.
  next.nextcloud.server_url = "https://cloud.example";
  EXPECT_EQ(config_refusal(next, stored, judges.get(), judges.addresses()), std::nullopt);
  // The same Judges object is used for both calls; the first left the list empty, so these three
  // lines belong to the second. They also fix the order: the address is asked about before the
  // folders.
  EXPECT_EQ(judges.asked, (std::vector<std::string>{"Nextcloud https://cloud.example",
                                                    "Cache /srv/cache", "Update /srv/u"}));
}

// With no judge supplied, a changed folder counts as unverifiable and is refused instead of being
// let through. The path is absolute, so the refusal cannot come from the check on relative paths,
// and the unchanged record at the end shows that missing judges matter just for changes.
TEST(ConfigRefusal, AFolderWithoutItsJudgeIsRefusedWhenItChanges) {
  Config next = stored_config();
  next.cache.path = "/srv/cache";
  EXPECT_EQ(config_refusal(next, stored_config(), {}, {}),
            refused("Cache-Pfad", "cache.path", "„/srv/cache“",
                    "der Ordner kann hier nicht geprüft werden"));
  EXPECT_EQ(config_refusal(stored_config(), stored_config(), {}, {}), std::nullopt);
}

// The same rule for addresses, with its own wording. A caller that lets addresses be changed
// therefore has to supply their judges.
TEST(ConfigRefusal, AnAddressWithoutItsJudgeIsRefusedWhenItChanges) {
  Config next = stored_config();
  next.homeassistant.url = "https://ha.example";
  EXPECT_EQ(config_refusal(next, stored_config(), {}, {}),
            refused("Home-Assistant-Start-URL", "homeassistant.url", "„https://ha.example“",
                    "die Adresse kann hier nicht geprüft werden"));
}

TEST(ConfigRefusal, ALongValueIsShownCutAtACharacter) {
  Config next = stored_config();
  next.update.remote_url =
      "https://verboten/" + std::string(62, 'a') + "äöü" + std::string(100, 'b');
  Judges judges;
  const auto why = config_refusal(next, stored_config(), judges.get(), judges.addresses());
  // Ends the test when nothing was refused, because the next line reads the text.
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, refused("Update-Quelle", "update.remote_url",
                          "„https://verboten/" + std::string(62, 'a') + "…“", kRefuses));
}

TEST(ConfigRefusal, TheUsersOfAStoredPathGetTheSameWords) {
  // Called directly, without a record or a comparison with a stored one, and still the sentence
  // equals the one the table expects for this path, label and key included.
  EXPECT_EQ(nextcloud_path_refusal("/../../"),
            refused("Nextcloud-Pfad", "event_types.nextcloud_path", "„/../../“", kSegmentReason));
  EXPECT_EQ(nextcloud_path_refusal("/Audio/Gottesdienste/"), std::nullopt);
}

}  // namespace
}  // namespace korvendal::config

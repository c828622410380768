/*
 * Checks how the settings page turns a stored configuration into editable fields and back, and how
 * its lists, login and messages behave. Loading fills SettingsFields, the user's edits change
 * them, and apply_settings clamps and trims them into an existing Config, leaving the keys the
 * page does not show alone. New holidays and event types are also compared with the validation
 * functions in config, so that the window refuses the same input in the same words as the service.
 */
#include "gui/logic/settings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/validate.hpp"
#include "util/unicode.hpp"

using namespace korvendal;
using namespace korvendal::gui::logic;

namespace {
constexpr std::uint64_t kGiB = 1ULL << 30;
}

TEST(SettingsClamps, Table) {
  struct Case {
    int in;
    int port, concurrency, hour, weight;
  };
  // One input runs through all four clamps, and the rows sit on both sides of each bound: ports 1
  // to 65535, concurrency 1 to 16, hours 0 to 23, weights 0 to 100. The int extremes show that
  // nothing wraps.
  const std::vector<Case> cases{
      {0, 1, 1, 0, 0},
      {-1, 1, 1, 0, 0},
      {1, 1, 1, 1, 1},
      {16, 16, 16, 16, 16},
      {17, 17, 16, 17, 17},
      {23, 23, 16, 23, 23},
      {24, 24, 16, 23, 24},
      {100, 100, 16, 23, 100},
      {150, 150, 16, 23, 100},
      {8443, 8443, 16, 23, 100},
      {65535, 65535, 16, 23, 100},
      {70000, 65535, 16, 23, 100},
      {std::numeric_limits<int>::min(), 1, 1, 0, 0},
      {std::numeric_limits<int>::max(), 65535, 16, 23, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_port(c.in), c.port) << c.in;
    EXPECT_EQ(clamp_concurrency(c.in), c.concurrency) << c.in;
    EXPECT_EQ(clamp_hour(c.in), c.hour) << c.in;
    EXPECT_EQ(clamp_weight(c.in), c.weight) << c.in;
  }
}

TEST(SettingsGiB, ConversionBothWays) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(gib_to_bytes(0), 0u);
  EXPECT_EQ(gib_to_bytes(-5), 0u);
  EXPECT_EQ(gib_to_bytes(15), 15 * kGiB);
  EXPECT_EQ(gib_to_bytes(100000), 100000 * kGiB);
  EXPECT_EQ(gib_to_bytes(std::numeric_limits<int>::max()),
            static_cast<std::uint64_t>(std::numeric_limits<int>::max()) * kGiB);
  // The largest whole GiB count that fits in 64 bits: 2^34 GiB times 2^30 bytes would be 2^64, so
  // one less is the last exact result.
  EXPECT_EQ(gib_to_bytes((std::int64_t{1} << 34) - 1), ((1ULL << 34) - 1) << 30);
  EXPECT_EQ(gib_to_bytes(std::int64_t{1} << 34), kMax);  // 2^64 bytes saturate
  EXPECT_EQ(gib_to_bytes(std::numeric_limits<std::int64_t>::max()), kMax);

  EXPECT_EQ(bytes_to_gib(0), 0);
  EXPECT_EQ(bytes_to_gib(kGiB - 1), 0);
  EXPECT_EQ(bytes_to_gib(15 * kGiB + kGiB / 2), 15);  // 15.5 GiB from the site shows 15
  // The 64-bit maximum is nearly 2^34 GiB, more than an int can hold, so the way back saturates at
  // the int maximum instead of being cut off.
  EXPECT_EQ(bytes_to_gib(kMax), std::numeric_limits<int>::max());
}

TEST(SettingsGiB, LowerNeverAboveUpper) {
  EXPECT_EQ(cache_limits(20, 15), (CacheLimits{20 * kGiB, 15 * kGiB}));
  // A lower limit above the upper one is pulled down to it, and the upper limit is left as typed.
  // Negative values become 0 first, and an upper limit of 0 forces the lower one to 0 as well.
  EXPECT_EQ(cache_limits(20, 30), (CacheLimits{20 * kGiB, 20 * kGiB}));
  EXPECT_EQ(cache_limits(-1, -2), (CacheLimits{0, 0}));
  EXPECT_EQ(cache_limits(0, 5), (CacheLimits{0, 0}));
}

TEST(SettingsSave, ClampsTrimsAndKeepsOtherKeys) {
  // The account name, app password, password hash, fill interval and both lists are set here so
  // that the end of the test can show that saving left them alone.
  config::Config stored;
  stored.nextcloud.username = "kiosk";
  stored.nextcloud.app_password = "app";
  stored.cache.path = "/var/cache/korvendal";
  stored.cache.fill_interval_hours = 12;
  stored.passwords.gui_hash = "$argon2id$x";
  stored.event_types = {{"A", "/A", "", config::ViewMode::Year}};
  stored.holidays = {{"X", "2026-01-01", true}};

  // The fields are taken from the stored values first and then overwritten with values out of
  // range or padded with blanks, so each clamp and trim has something to do.
  SettingsFields f = settings_fields_from(stored, 2026);
  f.https_port = 0;
  f.concurrency = 17;
  f.update_hour = 24;
  f.weight_age = -5;
  f.weight_usage = 150;
  f.cache_upper_gib = 20;
  f.cache_lower_gib = 30;
  f.auto_install = false;
  f.autoradio_default = true;
  f.ha_url = "\u00a0 http://ha.local:8123 \t";
  f.ha_dashboard = " lovelace-kiosk\u3000";
  f.ha_username = " admin ";
  f.ha_password = " geheim ";
  f.ha_kiosk = false;
  // The label holds only blanks, one of them an em space, so saving falls back to the default
  // label.
  f.ha_button_label = " \u2003 ";

  // Set after the fields were read, so the fields cannot carry these two values. They survive only
  // if apply_settings leaves the keys of the target alone.
  stored.update.remote_url = "https://updates.example/k";
  stored.update.local_dir = "/srv/korvendal-update";
  // Saving works on a copy, which keeps the stored configuration as the reference for the
  // comparisons below.
  config::Config saved = stored;
  apply_settings(saved, f, "  https://cloud.example \n", " \u00a0 ");
  EXPECT_EQ(saved.https_port, 1);
  EXPECT_EQ(saved.concurrency_limit, 16);
  EXPECT_EQ(saved.update.window_hour, 23);
  EXPECT_EQ(saved.cache.weight_age, 0);
  EXPECT_EQ(saved.cache.weight_usage, 100);
  EXPECT_EQ(saved.cache.upper_limit_bytes, 20 * kGiB);
  // The typed 30 GiB is capped at the upper limit of 20, the same rule that cache_limits keeps.
  EXPECT_EQ(saved.cache.lower_limit_bytes, 20 * kGiB);
  EXPECT_FALSE(saved.update.auto_install);
  EXPECT_TRUE(saved.autoradio_default);
  EXPECT_EQ(saved.nextcloud.server_url, "https://cloud.example");
  EXPECT_EQ(saved.cache.path, "/var/cache/korvendal");  // blank keeps the stored path
  EXPECT_EQ(saved.homeassistant.url, "http://ha.local:8123");
  EXPECT_EQ(saved.homeassistant.dashboard, "lovelace-kiosk");
  EXPECT_EQ(saved.homeassistant.username, "admin");
  EXPECT_EQ(saved.homeassistant.password, " geheim ");  // as typed
  EXPECT_FALSE(saved.homeassistant.kiosk);
  EXPECT_EQ(saved.homeassistant.button_label, "\U0001F310 Browser");

  // Everything the page does not show is untouched.
  // The update source and folder among them: the window never edits them.
  EXPECT_EQ(saved.update.remote_url, "https://updates.example/k");
  EXPECT_EQ(saved.update.local_dir, "/srv/korvendal-update");
  EXPECT_EQ(saved.nextcloud.username, stored.nextcloud.username);
  EXPECT_EQ(saved.nextcloud.app_password, stored.nextcloud.app_password);
  EXPECT_EQ(saved.passwords, stored.passwords);
  EXPECT_EQ(saved.event_types, stored.event_types);
  EXPECT_EQ(saved.holidays, stored.holidays);
  EXPECT_EQ(saved.cache.fill_interval_hours, 12u);

  // A blank server URL is stored empty; a typed cache path is trimmed.
  apply_settings(saved, f, " \t ", "  /srv/cache ");
  EXPECT_EQ(saved.nextcloud.server_url, "");
  EXPECT_EQ(saved.cache.path, "/srv/cache");
}

// The fields hold whole GiB, so loading rounds down and saving writes the rounded value: 15.5 GiB
// loads as 15 and is stored as exactly 15 GiB, even though the user changed nothing.
TEST(SettingsSave, FractionalGiBComesBackWhole) {
  config::Config stored;
  stored.cache.upper_limit_bytes = 20 * kGiB + kGiB / 3;
  stored.cache.lower_limit_bytes = 15 * kGiB + kGiB / 2;
  const auto f = settings_fields_from(stored, 2030);
  EXPECT_EQ(f.cache_upper_gib, 20);
  EXPECT_EQ(f.cache_lower_gib, 15);
  EXPECT_EQ(f.holiday_year, 2030);
  apply_settings(stored, f, "", "");
  EXPECT_EQ(stored.cache.upper_limit_bytes, 20 * kGiB);
  EXPECT_EQ(stored.cache.lower_limit_bytes, 15 * kGiB);
}

TEST(SettingsSave, ResultTexts) {
  // An empty result means success; an error is appended to the failure prefix word for word.
  EXPECT_EQ(save_result_text({}), "Gespeichert.");
  EXPECT_EQ(save_result_text(std::unexpected(std::string("Zugriff verweigert."))),
            "Speichern fehlgeschlagen: Zugriff verweigert.");
  EXPECT_EQ(store_result_text(StoredIn::Service), "Gespeichert.");
  // Storing on this machine counts as success, but the text must say that the service did not get
  // the change.
  EXPECT_EQ(store_result_text(StoredIn::ThisMachine),
            "Nur auf diesem Rechner gespeichert, weil der Dienst nicht erreichbar war.");
  EXPECT_EQ(store_result_text(std::unexpected(std::string("voll"))),
            "Speichern fehlgeschlagen: voll");
  EXPECT_EQ(holidays_added_text(9, StoredIn::Service), "9 Feiertag(e) hinzugefügt.");
  // The count comes first and the notice about local storage follows it as a second sentence.
  EXPECT_EQ(holidays_added_text(0, StoredIn::ThisMachine),
            "0 Feiertag(e) hinzugefügt. Nur auf diesem Rechner gespeichert, weil der Dienst nicht "
            "erreichbar war.");
}

TEST(SettingsLogin, NullRightWrongUnparsable) {
  const auto hash = config::hash_password("Geheim ü1");
  // The table dereferences the hash, so the test has to stop here if hashing failed.
  ASSERT_TRUE(hash) << hash.error();
  struct Case {
    std::optional<std::string> stored;
    std::string typed;
    bool accepted;
  };
  // Without a stored hash any input is accepted, since no password has been set. Once a value is
  // stored, only the password it was made from passes: case and the last character matter, and
  // text that is not a valid hash refuses even an input identical to it.
  const std::vector<Case> cases{
      {std::nullopt, "", true},
      {std::nullopt, "irgendwas", true},
      {*hash, "Geheim ü1", true},
      {*hash, "Geheim ü", false},
      {*hash, "geheim ü1", false},
      {*hash, "", false},
      {std::string(""), "", false},
      {std::string("kein hash"), "kein hash", false},
      {std::string("$argon2id$v=19$m=19456,t=2,p=1$bad"), "", false},
      // After a repair that could not read the password: locked, whatever is typed.
      {std::string(config::kGuiLockedAfterRepair), "", false},
      {std::string(config::kGuiLockedAfterRepair), std::string(config::kGuiLockedAfterRepair),
       false},
  };
  for (const auto& c : cases) {
    config::Passwords p;
    p.gui_hash = c.stored;
    EXPECT_EQ(settings_login_accepts(p, c.typed), c.accepted)
        << c.stored.value_or("<null>") << " / " << c.typed;
  }
}

TEST(SettingsAccount, StatusText) {
  config::Nextcloud nc;
  nc.username = "kiosk";
  // A user name alone does not count as connected; the app password decides.
  EXPECT_EQ(account_status_text(nc), "Nicht verbunden");
  nc.app_password = "x";
  EXPECT_EQ(account_status_text(nc), "Verbunden als kiosk");
}

TEST(SettingsHolidays, DateCheckTable) {
  struct Case {
    std::string name, date;
    HolidayCheck check;
    std::string stored_date;
  };
  // Dates may be written as YYYY-MM-DD or as day.month.year, and an accepted one is stored in the
  // first form: 1.1.2027 becomes 2027-01-01. Text after a readable day is dropped. Leap years
  // follow the Gregorian rule, so 29 February exists in 2000 and 2024 but not in 1900 or 2026.
  const std::vector<Case> cases{
      {"Heiligabend", "2026-12-24", HolidayCheck::Accepted, "2026-12-24"},
      // The day the rule reads, as the service stores it: YYYY-MM-DD, without what follows.
      {" Heiligabend ", " 24.12.2026 ", HolidayCheck::Accepted, "2026-12-24"},
      {"Fest", "2026-12-24 abends", HolidayCheck::Accepted, "2026-12-24"},
      {"Fest", "1.1.2027", HolidayCheck::Accepted, "2027-01-01"},
      {"Fest", "2024-02-29", HolidayCheck::Accepted, "2024-02-29"},
      {"Fest", "29.2.2000", HolidayCheck::Accepted, "2000-02-29"},
      {"Fest", "0001-01-01", HolidayCheck::Accepted, "0001-01-01"},
      {"Fest", "9999-12-31", HolidayCheck::Accepted, "9999-12-31"},
      {"Fest", "morgen", HolidayCheck::Refused, ""},
      {"Fest", "2026-13-01", HolidayCheck::Refused, ""},
      {"Fest", "2026-00-10", HolidayCheck::Refused, ""},
      {"Fest", "2026-12-32", HolidayCheck::Refused, ""},
      {"Fest", "26-12-24", HolidayCheck::Refused, ""},
      // Days that do not exist, and a year the calendar does not count: as the service judges.
      {"Fest", "2026-02-29", HolidayCheck::Refused, ""},
      {"Fest", "2026-02-30", HolidayCheck::Refused, ""},
      {"Fest", "2026-04-31", HolidayCheck::Refused, ""},
      {"Fest", "1900-02-29", HolidayCheck::Refused, ""},
      {"Fest", "0000-01-01", HolidayCheck::Refused, ""},
      {"Fest", "31.4.2026", HolidayCheck::Refused, ""},
      {"Fest", "30.2.2026", HolidayCheck::Refused, ""},
      // An empty or blank date, or name: refused with the service's words too.
      {"Fest", "", HolidayCheck::Refused, ""},
      {"Fest", "  ", HolidayCheck::Refused, ""},
      {"", "2026-12-24", HolidayCheck::Refused, ""},
      {"\u00a0", "2026-12-24", HolidayCheck::Refused, ""},
  };
  for (const auto& c : cases) {
    const auto got = new_holiday(c.name, c.date);
    EXPECT_EQ(got.check, c.check) << c.name << " / " << c.date;
    // The holiday is compared only for accepted input, where it must have the trimmed name, the
    // normalized date and be enabled.
    if (c.check == HolidayCheck::Accepted) {
      EXPECT_EQ(got.holiday,
                (config::Holiday{std::string(util::trim(c.name)), c.stored_date, true}));
    }
    // The window's reason is the service's own: what it would answer to a store of the date.
    config::Config next;
    // The date goes in trimmed but not normalized, so the validation judges the same text the user
    // typed, such as "1.1.2027".
    next.holidays = {{std::string(util::trim(c.name)), std::string(util::trim(c.date)), true}};
    const auto service = config::config_refusal(next, config::Config{}, {}, {});
    if (c.check == HolidayCheck::Refused) {
      ASSERT_TRUE(service) << c.date;
      EXPECT_EQ(got.refusal, *service);
    } else if (c.check == HolidayCheck::Accepted) {
      // Agreement is checked in both directions: what the window accepts must also pass the
      // validation, otherwise a holiday could be added that a later save refuses.
      EXPECT_EQ(service, std::nullopt) << c.date;
      EXPECT_EQ(got.refusal, "");
    }
  }
}

TEST(SettingsEventTypes, AddTrimsAndRefusesBlanksWithTheServicesWords) {
  auto t = new_event_type("  Gottesdienste ", " /Gottesdienste ", "");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            (config::EventType{"Gottesdienste", "/Gottesdienste", "", config::ViewMode::Month}));
  // Only blanks are trimmed. The trailing slash of the path stays, and no leading one is added,
  // unlike when a folder is taken in the picker.
  t = new_event_type("Chor", "Chor/", " ^\\d{4} ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nextcloud_path, "Chor/");
  EXPECT_EQ(t->folder_filter, "^\\d{4}");
  // What the service would answer to a store of the type is the reason.
  for (const auto& [name, path] :
       {std::pair{"Name", " "}, {" ", "/x"}, {"\u00a0", "/x"}, {"Name", "/a/../b"}}) {
    // Four inputs share the same assertions, so the trace names the pair that failed.
    SCOPED_TRACE(std::string(name) + " / " + path);
    const auto refused = new_event_type(name, path, "x");
    ASSERT_FALSE(refused);
    // The expected refusal is computed from the same trimmed values, so a change to the wording in
    // config needs no edit here.
    const auto service =
        config::event_type_refusal({std::string(util::trim(name)), std::string(util::trim(path)),
                                    "x", config::ViewMode::Month});
    ASSERT_TRUE(service);
    EXPECT_EQ(refused.error(), *service);
    EXPECT_TRUE(refused.error().starts_with("Ungültiger Wert für „")) << refused.error();
  }
}

TEST(SettingsLists, RemoveToggleAndRows) {
  // Holds one enabled and one disabled entry, so a toggle is seen in both directions.
  std::vector<config::Holiday> list{{"A", "2026-01-01", true}, {"B", "2026-05-01", false}};
  EXPECT_TRUE(toggle_holiday_row(list, 1));
  EXPECT_TRUE(list[1].enabled);
  EXPECT_TRUE(toggle_holiday_row(list, 1));
  EXPECT_FALSE(list[1].enabled);
  EXPECT_TRUE(toggle_holiday_row(list, -4));  // negative counts as the first
  EXPECT_FALSE(list[0].enabled);
  // An index past the end returns false and changes nothing, as the rows compared next confirm.
  EXPECT_FALSE(toggle_holiday_row(list, 2));
  EXPECT_EQ(holiday_rows(list),
            (std::vector<HolidayRow>{{"2026-01-01", "A", false}, {"2026-05-01", "B", false}}));
  EXPECT_FALSE(remove_row(list, 5));
  // Removal treats a negative index as the first row too, so A goes and B moves up to index 0.
  EXPECT_TRUE(remove_row(list, -1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "B");
  EXPECT_TRUE(remove_row(list, 0));
  EXPECT_TRUE(list.empty());
  // With no rows left, index 0 is already past the end.
  EXPECT_FALSE(remove_row(list, 0));

  std::vector<config::EventType> types{{"A", "/a", "f", config::ViewMode::All}};
  // The row carries name, path and filter but not the view mode.
  EXPECT_EQ(event_type_rows(types), (std::vector<EventTypeRow>{{"A", "/a", "f"}}));
  EXPECT_EQ(holidays_added_text(9), "9 Feiertag(e) hinzugefügt.");
  EXPECT_EQ(holidays_added_text(0), "0 Feiertag(e) hinzugefügt.");

  std::vector<config::Holiday> shown{{"W", "2026-12-24", true}};
  // An empty configured list leaves the shown rows as they are. A list with entries replaces them
  // entirely: W disappears and two rows remain, not three.
  take_configured_holidays(shown, {});
  EXPECT_EQ(shown.size(), 1u);
  take_configured_holidays(shown, {{"N", "2027-01-01", false}, {"M", "2027-05-01", true}});
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].name, "N");
}

/*
 * Checks the JSON form of a settings backup and how one is put back into a configuration. The path
 * under test runs from a Config through SettingsBackup::from_config to text and back, and ends in
 * apply_settings_backup, which writes the lists into a Config. sample_config() feeds most of it:
 * it fills the credentials beside the lists, so a test can tell what a backup carries from what it
 * must leave alone.
 */
#include "config/backup.hpp"

#include <gtest/gtest.h>

using namespace korvendal::config;

namespace {

// The credential strings are distinct so that a search in the backup's text can find each of them.
// The two holidays write their dates in different forms; both must come through as they are.
Config sample_config() {
  Config c;
  c.nextcloud = {"https://cloud", "anna", "app-pw"};
  c.passwords = {"$argon2id$gui", "$argon2id$web"};
  c.homeassistant.username = "ha";
  c.homeassistant.password = "ha-pw";
  c.event_types = {{"Gottesdienste", "/A/G", "^20", ViewMode::Year}};
  c.holidays = {{"Neujahr", "2025-01-01", true}, {"Eigener", "2.2.2025", false}};
  return c;
}

TEST(SettingsBackup, GoldenPrettyForm) {
  const auto b = SettingsBackup::from_config(sample_config(), 1736000000);
  EXPECT_EQ(*settings_backup_to_json(b),
            "{\n"
            "  \"version\": 1,\n"
            "  \"saved_at\": 1736000000,\n"
            "  \"event_types\": [\n"
            "    {\n"
            "      \"name\": \"Gottesdienste\",\n"
            "      \"nextcloud_path\": \"/A/G\",\n"
            "      \"folder_filter\": \"^20\",\n"
            "      \"view_mode\": \"year\"\n"
            "    }\n"
            "  ],\n"
            "  \"holidays\": [\n"
            "    {\n"
            "      \"name\": \"Neujahr\",\n"
            "      \"date\": \"2025-01-01\",\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Eigener\",\n"
            "      \"date\": \"2.2.2025\",\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty lists stay on one line as [], and neither form ends in a newline.
  EXPECT_EQ(
      *settings_backup_to_json(SettingsBackup::from_config(Config{}, 5)),
      "{\n  \"version\": 1,\n  \"saved_at\": 5,\n  \"event_types\": [],\n  \"holidays\": []\n}");
  auto back = settings_backup_from_json(*settings_backup_to_json(b));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);
}

TEST(SettingsBackup, HoldsNoCredentials) {
  const std::string text = *settings_backup_to_json(SettingsBackup::from_config(sample_config()));
  for (const char* secret : {"app-pw", "anna", "https://cloud", "$argon2id", "ha-pw"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(SettingsBackup, ClockBefore1970GivesZero) {
  // saved_at is unsigned, so a negative time has to be clamped: -100 gives 0 and not a huge
  // wrapped number.
  EXPECT_EQ(SettingsBackup::from_config(Config{}, -100).saved_at, 0u);
  // Without a time argument the current clock is taken, so this needs a machine whose clock is set
  // past late 2023.
  EXPECT_GT(SettingsBackup::from_config(Config{}).saved_at, 1'700'000'000u);
}

TEST(SettingsBackup, ReadingRules) {
  // Keys may come in any order, an unknown key is skipped with all it nests, an empty event type
  // takes its defaults, and white space may surround the record. Version 2 is read as it stands.
  auto ok = settings_backup_from_json(
      " {\"holidays\":[],\"x\":{\"y\":[1,{}]},\"event_types\":[{}],\"saved_at\":9,\"version\":2}"
      "\r\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (SettingsBackup{2, 9, {EventType{}}, {}}));
  EXPECT_EQ(*settings_backup_from_json("[1,0,[],[]]"), (SettingsBackup{1, 0, {}, {}}));

  struct Case {
    const char* text;
    const char* error;
  };
  // The column is where the reader stopped: in {"version":-1} the last digit of the number is
  // character 13. A missing field is noticed at the closing brace, and with both version and
  // holidays absent the first in field order is named.
  const Case cases[] = {
      {R"({"version":1,"saved_at":0,"event_types":[]})",
       "missing field `holidays` at line 1 column 43"},
      {R"({"saved_at":0,"event_types":[]})", "missing field `version` at line 1 column 31"},
      {R"({"saved_at":0,"saved_at":0})", "duplicate field `saved_at` at line 1 column 24"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"saved_at":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {"[1,0,[]]",
       "invalid length 3, expected struct SettingsBackup with 4 elements at line 1 column 8"},
      {"[1,0,[],[],5]", "trailing characters at line 1 column 12"},
      {"[1,0,[],[],]", "trailing comma at line 1 column 12"},
      {"\"x\"", "invalid type: string \"x\", expected struct SettingsBackup at line 1 column 3"},
      {"null", "invalid type: unit value, expected struct SettingsBackup at line 1 column 4"},
      {"[1,0,[],[]] x", "trailing characters at line 1 column 13"},
      {R"([1,0,[{"view_mode":"Year"}],[]])",
       "unknown variant `Year`, expected one of `month`, `year`, `all` at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto got = settings_backup_from_json(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(SettingsBackup, ApplyReplacesOnlyTheLists) {
  const Config before = sample_config();
  Config c = before;
  // Empty lists in a backup replace the present ones; nothing is merged. The backup's version 2
  // must not reach config_version, which the comparison with expected would show.
  apply_settings_backup(c, SettingsBackup{2, 1, {}, {}});
  EXPECT_TRUE(c.event_types.empty());
  EXPECT_TRUE(c.holidays.empty());
  Config expected = before;
  expected.event_types.clear();
  expected.holidays.clear();
  EXPECT_EQ(c, expected);

  apply_settings_backup(c, SettingsBackup::from_config(before));
  EXPECT_EQ(c, before);
}

}  // namespace

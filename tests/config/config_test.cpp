/*
 * Checks the configuration from its JSON text to its file on disk. Text goes through
 * config_deserialize into a Config and back through the two serializers, compared with golden
 * texts and with tables of accepted and refused input. Further tests choose the file's path from
 * the user id and environment, load and save it in temporary folders, and compare the English
 * reader errors with their German wording. The rest covers the version migration, the joined
 * dashboard address and the lock per file. The golden texts and full_config() are shared by the
 * serializer and the save tests.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.hpp"

namespace fs = std::filesystem;
using namespace korvendal::config;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Compared byte for byte, so key order, the two-space indentation, the unescaped emoji and the
// missing final newline all count. The save test expects the same bytes in the file. The cache
// limits are 20 and 15 times 2^30 bytes.
const char kDefaultPretty[] = R"({
  "config_version": 1,
  "nextcloud": {
    "server_url": "",
    "username": "",
    "app_password": null
  },
  "event_types": [],
  "cache": {
    "path": "/var/cache/korvendal",
    "upper_limit_bytes": 21474836480,
    "lower_limit_bytes": 16106127360,
    "weight_age": 50,
    "weight_usage": 50,
    "fill_interval_hours": 24
  },
  "update": {
    "channel": "stable",
    "window_hour": 3,
    "auto_install": true,
    "local_dir": "/tmp/korvendal-update",
    "remote_url": ""
  },
  "concurrency_limit": 3,
  "https_port": 8443,
  "autoradio_default": false,
  "verify_checksum": false,
  "auto_mount": true,
  "passwords": {
    "gui_hash": null,
    "https_hash": null
  },
  "holidays": [],
  "homeassistant": {
    "url": "http://homeassistant.local",
    "dashboard": "",
    "username": "",
    "password": "",
    "kiosk": true,
    "button_label": "🌐 Browser"
  }
})";

// The adjacent literals join without anything between them, so the text is one line. The keys
// stand in the same order as in the pretty form.
const char kDefaultCompact[] =
    R"({"config_version":1,"nextcloud":{"server_url":"","username":"","app_password":null},)"
    R"("event_types":[],"cache":{"path":"/var/cache/korvendal","upper_limit_bytes":21474836480,)"
    R"("lower_limit_bytes":16106127360,"weight_age":50,"weight_usage":50,"fill_interval_hours":24},)"
    R"("update":{"channel":"stable","window_hour":3,"auto_install":true,)"
    R"("local_dir":"/tmp/korvendal-update","remote_url":""},"concurrency_limit":3,)"
    R"("https_port":8443,"autoradio_default":false,"verify_checksum":false,"auto_mount":true,)"
    R"("passwords":{"gui_hash":null,"https_hash":null},"holidays":[],)"
    R"("homeassistant":{"url":"http://homeassistant.local","dashboard":"","username":"",)"
    R"("password":"","kiosk":true,"button_label":"🌐 Browser"}})";

// Values at the edges of their types and texts that need escaping, so a round trip shows any loss.
// One password hash is set and the other left empty, which covers both states of an optional text.
Config full_config() {
  Config c;
  c.config_version = 7;
  // The quote, backslash, tab, newline and control character 1 each need an escape in JSON.
  c.nextcloud = {"https://cloud.example.org/", "anna \"a\" \\ b", "pw\twith\ncontrol\x01"};
  c.event_types = {{"Gottesdienste", "/Aufnahmen/Gottesdienste", "^20\\d\\d", ViewMode::Year},
                   {"Konferenzen", "", "", ViewMode::All},
                   {"", "x", "", ViewMode::Month}};
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit value; it would not survive a detour
  // through a signed integer or a double. 255 is the top of the 8-bit weight.
  c.cache = {"/srv/cache ä", 18446744073709551615ULL, 0, 255, 0, 0};
  c.update = {UpdateChannel::Test, 23, false, "/opt/upd", "https://updates.example.org"};
  c.concurrency_limit = 16;
  c.https_port = 65535;
  c.autoradio_default = true;
  c.verify_checksum = true;
  c.auto_mount = false;
  c.passwords = {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA", std::nullopt};
  c.holidays = {{"Neujahr", "2025-01-01", true}, {"Eigener – Tag", "1.5.2025", false}};
  c.homeassistant = {"http://ha.local:8123/", "/lovelace/0/", "kiosk", "geheim€", false, "Haus"};
  return c;
}

TEST(ConfigJson, DefaultGoldenForms) {
  EXPECT_EQ(Config::defaults(), Config{});
  // A new or moved field changes both golden texts, so they have to be altered together with the
  // serializers.
  EXPECT_EQ(config_serialize_pretty(Config::defaults()), kDefaultPretty);
  EXPECT_EQ(config_serialize_compact(Config::defaults()), kDefaultCompact);
  auto back = config_deserialize(kDefaultPretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Config::defaults());
  EXPECT_EQ(back->config_version, 1u);
}

TEST(ConfigJson, FullRoundTripInBothForms) {
  const Config c = full_config();
  // Both forms go through the same reader, so white space between tokens must make no difference
  // to the result.
  for (auto text : {config_serialize_pretty(c), config_serialize_compact(c)}) {
    auto back = config_deserialize(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
  }
  const std::string compact = config_serialize_compact(c);
  EXPECT_THAT(compact, HasSubstr(R"("username":"anna \"a\" \\ b")"));
  EXPECT_THAT(compact, HasSubstr(R"("app_password":"pw\twith\ncontrol\u0001")"));
  EXPECT_THAT(compact, HasSubstr(R"("view_mode":"year")"));
  EXPECT_THAT(compact, HasSubstr(R"("channel":"test")"));
  EXPECT_THAT(compact, HasSubstr(R"("https_hash":null)"));
  EXPECT_THAT(compact, HasSubstr(R"("upper_limit_bytes":18446744073709551615)"));
}

// Starts from a default Config, whose version is 1, and changes the named fields. The parameter is
// a plain function pointer, so a lambda passed here must not capture anything.
Config with(void (*change)(Config&)) {
  Config c;
  change(c);
  return c;
}

// The name becomes part of the test's name, so it must be unique in the table and hold just
// letters, digits or underscores.
struct ReadCase {
  const char* name;
  const char* json;
  Config expected;
};

class ConfigReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigReads, Reads) {
  auto got = config_deserialize(GetParam().json);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, GetParam().expected);
}

// A missing config_version reads as 0 while other missing fields take their defaults, so cases
// without a version set 0 by hand. A record may also be an array, its values taken in key order
// and the rest defaulted. Unknown keys are skipped at every depth shown, and keys are matched by
// exact case: "PATH" does not set path.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReads,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}", with([](Config& c) { c.config_version = 0; })},
        ReadCase{"EmptyArray", "[]", with([](Config& c) { c.config_version = 0; })},
        ReadCase{"OnlyVersion", R"({"config_version":1})", Config{}},
        ReadCase{"ArrayWithVersion", "[1]", Config{}},
        ReadCase{"ArrayThreeValues", R"([2, {"username":"u"}, [{}]])", with([](Config& c) {
                   // The array's three values fall on the first three keys: the version, the
                   // Nextcloud section and the event types. Its one empty event type gives a
                   // default entry, not an empty list.
                   c.config_version = 2;
                   c.nextcloud.username = "u";
                   c.event_types = {EventType{}};
                 })},
        ReadCase{"NextcloudEmpty", R"({"config_version":1,"nextcloud":{}})", Config{}},
        ReadCase{"AppPasswordNull",
                 R"({"config_version":1,"nextcloud":{"app_password":null,"server_url":"s"}})",
                 with([](Config& c) { c.nextcloud.server_url = "s"; })},
        ReadCase{"HomeAssistantOnlyUrl",
                 R"({"config_version":1,"homeassistant":{"url":"http://x"}})",
                 with([](Config& c) { c.homeassistant.url = "http://x"; })},
        ReadCase{"HomeAssistantEmpty", R"({"config_version":1,"homeassistant":{}})", Config{}},
        ReadCase{"UnknownKeysEverywhere",
                 R"({"config_version":1,"x":{"a":[1,{"b":null}]},"nextcloud":{"X":[[[]]]},)"
                 R"("passwords":{"gui_hash":null,"more":"y"},"homeassistant":{"Url":"no"},)"
                 R"("cache":{"PATH":"/no"}})",
                 Config{}},
        ReadCase{"ConcurrencyZero", R"({"config_version":1,"concurrency_limit":0})",
                 with([](Config& c) { c.concurrency_limit = 0; })},
        ReadCase{"CacheEmptyObject", R"({"config_version":1,"cache":{},"update":{}})", Config{}},
        ReadCase{"CacheArrayOneText", R"({"config_version":1,"cache":["/c"],"update":[]})",
                 with([](Config& c) { c.cache.path = "/c"; })},
        ReadCase{"ValuesTakenAsRead",
                 R"({"config_version":1,"cache":{"weight_age":200,"lower_limit_bytes":99,)"
                 R"("upper_limit_bytes":1,"fill_interval_hours":0},"update":{"window_hour":30}})",
                 with([](Config& c) {
                   // Reading checks just that a number fits its type. 200 fits into 8 bits and is
                   // kept although the setting's own rule ends at 100, and a lower limit of 99
                   // above an upper limit of 1 is kept too.
                   c.cache.weight_age = 200;
                   c.cache.lower_limit_bytes = 99;
                   c.cache.upper_limit_bytes = 1;
                   c.cache.fill_interval_hours = 0;
                   c.update.window_hour = 30;
                 })},
        ReadCase{"ViewModeForms",
                 R"({"config_version":1,"event_types":[{"view_mode":"year"},)"
                 R"({"view_mode":{"all":null}},{"folder_filter":"(["}]})",
                 with([](Config& c) {
                   // A view mode may be a text or an object with the mode as key and null as
                   // value; without one it is Month. The filter "([" is no valid regular
                   // expression, yet reading keeps it as text.
                   c.event_types = {{"", "", "", ViewMode::Year},
                                    {"", "", "", ViewMode::All},
                                    {"", "", "([", ViewMode::Month}};
                 })},
        ReadCase{"TrailingWhiteSpace", "{\"config_version\":1}\n\r\t ", Config{}}),
    [](const auto& info) { return std::string(info.param.name); });

// The error is compared as a whole, position included, so a change in where the reader stops
// breaks a case just as a change in wording does.
struct ErrorCase {
  const char* name;
  const char* json;
  const char* error;
};

class ConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigErrors, FailsWithText) {
  auto got = config_deserialize(GetParam().json);
  // Must be an assertion that ends the test: the next line asks for the error, which a successful
  // result does not have.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    ::testing::Values(
        ErrorCase{"NotARecord", "true",
                  "invalid type: boolean `true`, expected struct Config at line 1 column 4"},
        ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"OnlyWhiteSpace", " \n ", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{"TrailingText", "{}x", "trailing characters at line 1 column 3"},
        ErrorCase{"DuplicateTop", R"({"https_port":1,"https_port":1})",
                  "duplicate field `https_port` at line 1 column 28"},
        ErrorCase{"DuplicateInSection", R"({"nextcloud":{"username":"a","username":"a"}})",
                  "duplicate field `username` at line 1 column 39"},
        ErrorCase{"PortTooLarge", R"({"https_port":65536})",
                  "invalid value: integer `65536`, expected u16 at line 1 column 19"},
        ErrorCase{"ConcurrencyTooLarge", R"({"concurrency_limit":256})",
                  "invalid value: integer `256`, expected u8 at line 1 column 24"},
        ErrorCase{"VersionNegative", R"({"config_version":-1})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        ErrorCase{"WeightTooLarge", R"({"cache":{"weight_age":256}})",
                  "invalid value: integer `256`, expected u8 at line 1 column 26"},
        ErrorCase{"CacheSevenValues", R"({"cache":["a",1,1,1,1,1,1]})",
                  "trailing characters at line 1 column 25"},
        ErrorCase{"SectionWrongType", R"({"nextcloud":"x"})",
                  R"(invalid type: string "x", expected struct Nextcloud at line 1 column 16)"},
        ErrorCase{"RequiredNull", R"({"homeassistant":{"url":null}})",
                  "invalid type: unit value, expected a string at line 1 column 28"},
        ErrorCase{"FolderFilterNull", R"({"event_types":[{"folder_filter":null}]})",
                  "invalid type: unit value, expected a string at line 1 column 37"},
        ErrorCase{"ViewModeCapital", R"({"event_types":[{"view_mode":"Month"}]})",
                  "unknown variant `Month`, expected one of `month`, `year`, `all` at line 1 "
                  "column 36"},
        ErrorCase{"ViewModeNull", R"({"event_types":[{"view_mode":null}]})",
                  "expected value at line 1 column 30"},
        ErrorCase{"ViewModeNumber", R"({"event_types":[{"view_mode":3}]})",
                  "expected value at line 1 column 30"},
        ErrorCase{"ChannelBeta", R"({"update":{"channel":"beta"}})",
                  "unknown variant `beta`, expected `stable` or `test` at line 1 column 27"},
        ErrorCase{"ChannelCapital", R"({"update":{"channel":"Stable"}})",
                  "unknown variant `Stable`, expected `stable` or `test` at line 1 column 29"},
        ErrorCase{"ArrayTooLong", "[1,{},[],{},{},3,8443,false,false,true,{},[],{},0]",
                  "trailing characters at line 1 column 49"},
        ErrorCase{"HolidayMissingKey", R"({"holidays":[{"name":"a","date":"b"}]})",
                  "missing field `enabled` at line 1 column 36"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- config_path ----------------------------------------------------------------

struct PathCase {
  // Ends up in the test's name, so the same limits on characters and uniqueness hold as for the
  // other tables.
  const char* name;
  const char* status;  // nullptr: no status file
  // An empty optional is an unset variable and "" a variable set to nothing. The table holds both,
  // and the lookup must pass over either.
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  const char* expected;
};

class ConfigPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConfigPath, Resolves) {
  kvtest::TempDir dir;
  // The environment and the status file are handed in, so the result does not depend on who runs
  // the test. With a null status the path names a file that does not exist.
  ConfigPathEnv env{GetParam().xdg, GetParam().home, dir / "status"};
  if (GetParam().status != nullptr) kvtest::write_file(dir / "status", GetParam().status);
  // Compared as text because path equality ignores doubled separators; a trailing slash in a
  // variable must not give "/cfg//korvendal".
  EXPECT_EQ(config_path(env).string(), GetParam().expected);
}

// The second number of the Uid line decides: 0 there means root and gives the path in /etc
// whatever the variables say. Otherwise XDG comes first, then HOME, then /etc. A line without a
// valid second number is passed over: of "0", "0 x" and "7 0 7 7" the third counts. 4294967296 is
// 2^32 and would wrap to 0, making the user root, so it must be refused as a number. An XDG value
// that is not UTF-8 counts as absent, while a relative one is used as it stands.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigPath,
    ::testing::Values(
        PathCase{"RootBothZero", "Name:\tx\nUid:\t0\t0\t0\t0\n", "/x", "/h",
                 "/etc/korvendal/config.json"},
        PathCase{"EffectiveZeroCountsAsRoot", "Uid:\t1000\t0\t1000\t1000\n", "/x", "/h",
                 "/etc/korvendal/config.json"},
        PathCase{"RealZeroIsNotRoot", "Uid:\t0\t1000\t0\t0\n", "/x", "/h",
                 "/x/korvendal/config.json"},
        PathCase{"User1000", "Uid:\t1000\t1000\t1000\t1000\n", std::nullopt, "/home/u",
                 "/home/u/.config/korvendal/config.json"},
        PathCase{"PlusSignAccepted", "Uid: 5 +0\n", std::nullopt, "/home/u",
                 "/etc/korvendal/config.json"},
        PathCase{"MinusRejected", "Uid: 5 -0\n", std::nullopt, "/home/u",
                 "/home/u/.config/korvendal/config.json"},
        PathCase{"BadLinePassedOver", "Uid: 0\nUid: 0 x\nUid: 7 0 7 7\n", std::nullopt, "/h",
                 "/etc/korvendal/config.json"},
        PathCase{"TooLargeIsNoNumber", "Uid: 0 4294967296\n", std::nullopt, "/h",
                 "/h/.config/korvendal/config.json"},
        PathCase{"NoStatusNoVariables", nullptr, std::nullopt, std::nullopt,
                 "/etc/korvendal/config.json"},
        PathCase{"NoUidLine", "Gid:\t0\t0\n", std::nullopt, std::nullopt,
                 "/etc/korvendal/config.json"},
        PathCase{"EmptyXdgFallsToHome", "Uid: 1 1\n", "", "/home/u",
                 "/home/u/.config/korvendal/config.json"},
        PathCase{"EmptyHomeFallsToEtc", "Uid: 1 1\n", std::nullopt, "",
                 "/etc/korvendal/config.json"},
        PathCase{"InvalidUtf8Xdg", "Uid: 1 1\n", "/x\xff", "/h",
                 "/h/.config/korvendal/config.json"},
        PathCase{"TrailingSlashXdg", "Uid: 1 1\n", "/cfg/", "/h", "/cfg/korvendal/config.json"},
        PathCase{"TrailingSlashHome", "Uid: 1 1\n", std::nullopt, "/home/u/",
                 "/home/u/.config/korvendal/config.json"},
        PathCase{"RelativeXdg", "Uid: 1 1\n", "rel/cfg", "/h", "rel/cfg/korvendal/config.json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigPathReal, UsesThisProcess) {
  // As root (CI) this is the system path; otherwise it ends in the user's folder.
  const std::string p = config_path().string();
  if (::geteuid() == 0) {
    EXPECT_EQ(p, "/etc/korvendal/config.json");
  } else {
    // Checks the end alone, since the part before it depends on the variables of whoever runs the
    // test. The system path would match too, which is right when neither variable is set.
    EXPECT_THAT(p, ::testing::EndsWith("/korvendal/config.json"));
  }
}

// --- load and save ---------------------------------------------------------------

TEST(LoadConfig, MissingFileOrFolderGivesDefaults) {
  kvtest::TempDir dir;
  for (auto p : {dir / "config.json", dir / "no" / "such" / "config.json"}) {
    auto c = load_config(p);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, Config::defaults());
    // A missing file gives version 1, whereas an existing file holding {} gives version 0. Only
    // the latter is left for the migration to raise.
    EXPECT_EQ(c->config_version, 1u);
  }
}

TEST(LoadConfig, ContentCases) {
  kvtest::TempDir dir;
  const auto p = dir / "config.json";
  struct Case {
    std::string text;
    std::optional<std::uint32_t> version;  // none: an error is expected
    std::string error;
  };
  // An empty or blank file is an error and not a missing one, so it does not give the defaults.
  // The byte \xff can't occur in UTF-8, and that fault has a text of its own without a position.
  const Case cases[] = {
      {"{}", 0, ""},
      {"{\"config_version\":1}\n", 1, ""},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"  \n\t", std::nullopt, "EOF while parsing a value at line 2 column 1"},
      {"{} x", std::nullopt, "trailing characters at line 1 column 4"},
      {"{\"a\":\"\xff\"}", std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    kvtest::write_file(p, c.text);
    auto got = load_config(p);
    // Asks whether a version is expected, not whether it is nonzero: the first case expects 0 and
    // belongs in this branch.
    if (c.version) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(got->config_version, *c.version);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// The reader's fault as a value: the text load_config gives stays the reader's own; the German
// names the setting, the value, the setting's own rule and the place, whatever the fault.
TEST(LoadConfig, AFaultIsAValueSaidInGerman) {
  kvtest::TempDir dir;
  const auto p = dir / "config.json";
  using Kind = korvendal::json::Fault::Kind;
  // One faulty file with both of its descriptions. An empty reader text means that the English is
  // not compared with a literal; it must still equal what load_config gives.
  struct Case {
    std::string text;
    Kind kind;
    std::string reader;  // the English load_config keeps
    std::string german;
  };
  // The two texts may state different limits for the same fault. For window_hour 300 the reader
  // names the type it could not fit, u8, while the German names the setting's range, 0 to 23. The
  // German also gives the label and the full key path, with the index for a list entry, as in
  // event_types[0].view_mode.
  const Case cases[] = {
      {R"({"event_types":[{"name":"A","nextcloud_path":"/A","folder_filter":"",)"
       R"("view_mode":"Kalender"}]})",
       Kind::Mismatch,
       "unknown variant `Kalender`, expected one of `month`, `year`, `all` at line 1 column 91",
       "Ungültiger Wert für „Ansicht“ (event_types[0].view_mode): „Kalender“ – erlaubt sind "
       "„month“, „year“ und „all“ (Zeile 1, Spalte 91)"},
      {R"({"https_port":"x"})", Kind::Mismatch,
       "invalid type: string \"x\", expected u16 at line 1 column 17",
       "Ungültiger Wert für „HTTPS-Port“ (https_port): „x“ – erlaubt sind 1 bis 65535 (Zeile 1, "
       "Spalte 17)"},
      // Beyond the field's width, said with the setting's rule, not the width.
      {R"({"update":{"window_hour":300}})", Kind::Mismatch,
       "invalid value: integer `300`, expected u8 at line 1 column 28",
       "Ungültiger Wert für „Update-Stunde“ (update.window_hour): 300 – erlaubt sind 0 bis 23 "
       "(Zeile 1, Spalte 28)"},
      {R"({"https_port":70000})", Kind::Mismatch,
       "invalid value: integer `70000`, expected u16 at line 1 column 19",
       "Ungültiger Wert für „HTTPS-Port“ (https_port): 70000 – erlaubt sind 1 bis 65535 (Zeile 1, "
       "Spalte 19)"},
      {R"({"cache":{"weight_age":300}})", Kind::Mismatch,
       "invalid value: integer `300`, expected u8 at line 1 column 26",
       "Ungültiger Wert für „Gewicht Alter“ (cache.weight_age): 300 – erlaubt sind 0 bis 100 "
       "(Zeile 1, Spalte 26)"},
      // A field without a rule of its own: the width of its kind.
      {R"({"cache":{"upper_limit_bytes":-1}})", Kind::Mismatch,
       "invalid value: integer `-1`, expected u64 at line 1 column 32",
       "Ungültiger Wert für „Cache-Obergrenze“ (cache.upper_limit_bytes): -1 – erlaubt sind ganze "
       "Zahlen ab 0 (Zeile 1, Spalte 32)"},
      // An array stands for the record in key order: its first value is the version.
      {R"([{"https_port":1}])", Kind::Mismatch,
       "invalid type: map, expected u32 at line 1 column 1",
       "Ungültiger Wert für „Konfigurationsversion“ (config_version): ein Objekt – erlaubt sind 0 "
       "bis 4294967295 (Zeile 1, Spalte 1)"},
      {R"("x")", Kind::Mismatch, "", "Die Konfiguration ist kein JSON-Objekt (Zeile 1, Spalte 3)"},
      {R"({"https_port":1,"https_port":2})", Kind::DuplicateField,
       "duplicate field `https_port` at line 1 column 28",
       "In der Konfiguration steht das Feld „https_port“ doppelt (Zeile 1, Spalte 28)"},
      {R"({"https_port":1)", Kind::UnexpectedEnd, "EOF while parsing an object at line 1 column 15",
       "Die Datei endet mitten in einem Wert (Zeile 1, Spalte 15)"},
      {"{} x", Kind::TrailingCharacters, "trailing characters at line 1 column 4",
       "Nach dem Ende der Konfiguration folgen weitere Zeichen (Zeile 1, Spalte 4)"},
      {R"({"https_port":})", Kind::ExpectedValue, "expected value at line 1 column 15",
       "An dieser Stelle fehlt ein Wert (Zeile 1, Spalte 15)"},
      {R"({"https_port":1,,})", Kind::Syntax, "key must be a string at line 1 column 17",
       "Die Datei ist kein gültiges JSON (Zeile 1, Spalte 17)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kvtest::write_file(p, c.text);
    // A case that is wrongly accepted is recorded and skipped, so the remaining cases still run
    // and no error is asked of a successful result.
    const auto got = load_config_with_fault(p);
    if (got) {
      ADD_FAILURE() << "taken";
      continue;
    }
    ASSERT_TRUE(got.error().fault);
    EXPECT_EQ(got.error().fault->kind, c.kind);
    // Loads the same file again through the plain function, so the two entry points can't drift
    // apart in their wording.
    EXPECT_EQ(got.error().text, load_config(p).error());
    if (!c.reader.empty()) {
      EXPECT_EQ(got.error().text, c.reader);
    }
    EXPECT_EQ(load_failure_text(got.error()), c.german);
  }
  // Faults every section of the configuration forgives (all keys have defaults), said all the
  // same should a section come to require a key.
  korvendal::json::Fault missing;
  // Built by hand because no configuration text leads to this fault at present; the formatter is
  // called directly.
  missing.kind = Kind::MissingField;
  missing.path = "event_types[2]";
  missing.subject = "name";
  missing.line = 3;
  missing.column = 7;
  EXPECT_EQ(config_fault_text(missing),
            "In „event_types[2]“ fehlt das Feld „name“ (Zeile 3, Spalte 7)");
  // The subject is still set from before, but this kind does not mention it.
  missing.kind = Kind::InvalidLength;
  EXPECT_EQ(config_fault_text(missing), "In „event_types[2]“ fehlen Werte (Zeile 3, Spalte 7)");
  // Read but not text, and not read at all: no reader's fault, still German.
  kvtest::write_file(p, "{\"a\":\n \"J\xf6rg\"}");
  // The position is that of the first bad byte. On the second line a space, the quote and J come
  // before \xf6, so it is column 4.
  EXPECT_EQ(load_failure_text(load_config_with_fault(p).error()),
            "Die Datei ist kein UTF-8-Text (Zeile 2, Spalte 4)");
  // Where a sequence breaks off, an overlong form and a surrogate are no UTF-8 either.
  for (const auto& [bytes, column] :
       std::vector<std::pair<std::string, int>>{{"{\"a\":\"\xe2\x82\"}", 7},
                                                {"{\"\xc0\xaf\":1}", 3},
                                                {"{\"\xed\xa0\x80\":1}", 3},
                                                {"\xe2\x82\xac\xff", 4}}) {
    // Columns count bytes here, not characters: the euro sign takes three, so the \xff after it is
    // at column 4. A broken sequence is reported at its first byte, as with \xe2\x82 at column 7.
    kvtest::write_file(p, bytes);
    EXPECT_EQ(load_failure_text(load_config_with_fault(p).error()),
              "Die Datei ist kein UTF-8-Text (Zeile 1, Spalte " + std::to_string(column) + ")")
        << bytes;
  }
  // The file has to go before a folder can take its path. Loading then fails in the file system,
  // with neither a reader's fault nor a position to report.
  fs::remove(p);
  fs::create_directory(p);
  EXPECT_EQ(load_failure_text(load_config_with_fault(p).error()), "ist ein Ordner");
}

TEST(LoadConfig, FolderInPlaceOfFileIsAnError) {
  kvtest::TempDir dir;
  fs::create_directory(dir / "config.json");
  // Only a path that does not exist gives the defaults. A folder there is an error, otherwise a
  // wrong path would pass for a fresh installation.
  auto got = load_config(dir / "config.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ist ein Ordner");
}

TEST(SaveConfig, CreatesFoldersAndPrivateFileWithoutFinalNewline) {
  kvtest::TempDir dir;
  const auto p = dir / "a" / "b" / "korvendal" / "config.json";
  // With an empty mask the system takes no permission bits away, so the mode 0600 checked below
  // must come from save_config itself. The old mask is put back before the first assertion, since
  // a failing one leaves the test at once.
  const mode_t old = ::umask(0);
  auto r = save_config(Config::defaults(), p);
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  // Equality with the golden text also shows that no newline is added at the end.
  EXPECT_EQ(kvtest::read_file(p), kDefaultPretty);
  EXPECT_EQ(kvtest::file_mode(p), 0600u);
  auto back = load_config(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Config::defaults());

  // The second save meets an existing file and must replace its whole content.
  ASSERT_TRUE(save_config(full_config(), p));
  EXPECT_EQ(*load_config(p), full_config());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  // Nothing but the file itself may remain in the folder after two saves, so any helper file has
  // to be gone.
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST(SaveConfig, ParentIsAFileFailsAndWritesNothing) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "korvendal", "a file");
  auto r = save_config(Config::defaults(), dir / "korvendal" / "config.json");
  ASSERT_FALSE(r);
  // The parent path names a regular file, so the folder can't be created; the file there must keep
  // its content.
  EXPECT_EQ(r.error(), "kein Ordner");
  EXPECT_EQ(kvtest::read_file(dir / "korvendal"), "a file");
}

TEST(SaveConfig, FailedWriteLeavesPreviousFileByteIdentical) {
  kvtest::TempDir dir;
  const auto p = dir / "config.json";
  ASSERT_TRUE(save_config(Config::defaults(), p));
  const std::string before = kvtest::read_file(p);
  Config big;
  // Enough entries to go well past the size limit set below, so the write is sure to fail partway.
  big.holidays.assign(2000, Holiday{"A long holiday name", "2025-12-24", true});
  // The size limit is set in a child process because it holds for the whole process and would hit
  // later tests too. The child reports through its exit code: 0 for a save that succeeded, 1 for
  // one that failed.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ten bytes more than the present file: the large text starts to be written and then hits the
    // limit. Going over it normally ends the process by SIGXFSZ; with that signal ignored, the
    // write returns an error that save_config can handle.
    struct rlimit lim {
      before.size() + 10, before.size() + 10
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(save_config(big, p) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(kvtest::read_file(p), before);
  // The one entry is the old file; a half-written helper file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Migration, RaisesVersionZeroOnly) {
  Config c = *config_deserialize("{}");
  // The return value tells whether something changed. {} reads as version 0 and is raised to 1,
  // after which it equals the defaults; a second call finds nothing to do.
  EXPECT_TRUE(migrate_config(c));
  EXPECT_EQ(c, Config::defaults());
  EXPECT_FALSE(migrate_config(c));
  Config newer;
  newer.config_version = 5;
  // A version above the present one is left alone and not lowered.
  EXPECT_FALSE(migrate_config(newer));
  EXPECT_EQ(newer.config_version, 5u);
}

TEST(DashboardUrl, Table) {
  struct Case {
    const char* url;
    const char* dashboard;
    const char* expected;
  };
  const Case cases[] = {
      {"http://ha.local/", "", "http://ha.local/"},
      {"http://ha.local/", " / // \t", "http://ha.local/"},
      {"http://ha.local/", "/", "http://ha.local/"},
      {"http://ha.local", "/ dash", "http://ha.local/ dash"},
      {"http://ha.local//", "/lovelace-kiosk/", "http://ha.local/lovelace-kiosk"},
      {"http://ha.local", "dash/sub view", "http://ha.local/dash/sub view"},
      {" http://ha.local ", "\u00a0\u3000/d/\n", " http://ha.local /d"},
      {"", "d", "/d"},
  };
  for (const auto& c : cases) {
    HomeAssistant ha;
    ha.url = c.url;
    ha.dashboard = c.dashboard;
    EXPECT_EQ(ha.dashboard_url(), c.expected) << c.url << " + " << c.dashboard;
  }
}

}  // namespace

namespace {

TEST(FileLock, OneLockPerFile) {
  kvtest::TempDir dir;
  // Compares addresses: two spellings of one path must give the same lock object, or two writers
  // could hold different locks for one file. The folder x does not exist, so resolving ".." must
  // not depend on it.
  EXPECT_EQ(&file_lock(dir / "config.json"), &file_lock(dir / "x" / ".." / "config.json"));
  EXPECT_NE(&file_lock(dir / "config.json"), &file_lock(dir / "other.json"));
  const fs::path cwd = fs::current_path();
  // A relative path counts from the current folder, so it has to be made absolute before the lock
  // is looked up.
  fs::current_path(dir.path());
  EXPECT_EQ(&file_lock("config.json"), &file_lock(dir / "config.json"));
  // The current folder belongs to the whole process, so it is put back for later tests and before
  // the temporary folder goes away.
  fs::current_path(cwd);
}

}  // namespace

/*
 * Pins the JSON line form of the IPC requests and responses. The golden tables serialise a value,
 * compare the line byte for byte, parse that line again and want an equal value back. The reader
 * tables go one way only: other spellings that must be accepted, and faulty input that must be
 * refused with one exact error text, position or German wording included. Each table is plain data
 * walked by a loop that puts the input into a SCOPED_TRACE, so a failure names its case. The tests
 * share a sample configuration and two lists of variant names, and keep no state between them.
 */
#include "ipc/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvendal::ipc {
namespace {

// A configuration with some settings filled in, among them a list entry, so that the round trip
// carries more than defaults. The golden lines for SetConfig and Config embed
// config_serialize_compact of this same value. They therefore pin the wrapper around a
// configuration, while the text of the configuration itself is taken from that function.
config::Config sample_config() {
  config::Config c;
  c.nextcloud.server_url = "https://cloud.example.org";
  c.nextcloud.username = "kiosk";
  c.nextcloud.app_password = "app-secret";
  c.concurrency_limit = 7;
  c.holidays.push_back({"Neujahr", "2025-01-01", true});
  return c;
}

// One request and the only line it may be written as. The same line is also the parser's input, so
// one entry checks both directions.
struct RequestCase {
  Request request;
  std::string line;
};

TEST(RequestForm, EveryVariantRoundTripsThroughItsGoldenLine) {
  const config::Config cfg = sample_config();
  // At least one entry per variant, and more where a form has an edge: Delete appears once with
  // names that need escaping and once with an empty list, which must stay [] and not vanish.
  // FreePlan carries 18446744073709551615, the largest 64-bit unsigned value; passed through a
  // double it would come back as another number. Variants without fields are bare strings, the
  // others are objects with the variant name as their single key.
  const std::vector<RequestCase> cases = {
      {req::Ping{}, R"("Ping")"},
      {req::Version{}, R"("Version")"},
      {req::Status{}, R"("Status")"},
      {req::ListUsb{}, R"("ListUsb")"},
      {req::FreePlan{"/run/media/korvendal/sdb1", 18446744073709551615ull,
                     FreeStrategy::EarliestCopied},
       R"({"FreePlan":{"root":"/run/media/korvendal/sdb1","needed":18446744073709551615,"strategy":"EarliestCopied"}})"},
      {req::ListStick{"/run/media/korvendal/sdb1"},
       R"({"ListStick":{"root":"/run/media/korvendal/sdb1"}})"},
      {req::Delete{"/m", {"2024-03-10 Gottesdienst", "Ä \"x\"\\"}},
       R"({"Delete":{"root":"/m","names":["2024-03-10 Gottesdienst","Ä \"x\"\\"]}})"},
      {req::Delete{"/m", {}}, R"({"Delete":{"root":"/m","names":[]}})"},
      {req::FormatUsb{"/dev/sdb", "Straße 1"},
       R"({"FormatUsb":{"device":"/dev/sdb","label":"Straße 1"}})"},
      {req::Copy{"/var/cache/korvendal/x", "/m", "Album – 1", {"a.mp3", "b.mp3"}, true},
       R"({"Copy":{"source_dir":"/var/cache/korvendal/x","target_root":"/m","album":"Album – 1","files":["a.mp3","b.mp3"],"autoradio":true}})"},
      {req::CopyEvent{"Gottesdienste/2024-03-10 Gottesdienst", "/m", "Gottesdienst", false},
       R"({"CopyEvent":{"event_path":"Gottesdienste/2024-03-10 Gottesdienst","target_root":"/m","album":"Gottesdienst","autoradio":false}})"},
      {req::GetConfig{}, R"("GetConfig")"},
      {req::SetConfig{cfg}, R"({"SetConfig":)" + config::config_serialize_compact(cfg) + "}"},
      {req::SetPassword{true, "geh\teim"}, R"({"SetPassword":{"gui":true,"password":"geh\teim"}})"},
      {req::ApplyUpdate{}, R"("ApplyUpdate")"},
      {req::FillCache{}, R"("FillCache")"},
      {req::CancelCopy{true}, R"({"CancelCopy":{"rollback":true}})"},
      {req::Eject{"/run/media/korvendal/sdb1"},
       R"({"Eject":{"mountpoint":"/run/media/korvendal/sdb1"}})"},
      {req::MountUsb{}, R"("MountUsb")"},
      {req::Shutdown{}, R"("Shutdown")"},
  };
  // One flag per name in kRequestNames. The vector is indexed with the variant's index and
  // operator[] checks no bounds, so the name table needs an entry for every alternative, in the
  // order of the alternatives.
  std::vector<bool> seen(kRequestNames.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    seen[c.request.index()] = true;
    // The whole string is compared, so key order, the absence of spaces and the escaping belong to
    // the form. "Straße 1" is written as plain UTF-8, while the tab in the password becomes \t.
    EXPECT_EQ(serialize_request(c.request), c.line);
    auto back = parse_request(c.line);
    // ASSERT ends the test here, because the dereference below needs a value.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == c.request);
  }
  // Catches a variant that has a name but no entry in the table above. The message prints the name
  // of the missing one, which is right only while the names stand in index order.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kRequestNames[i];
}

// The counterpart of RequestCase for the answers: one value, the one line it is written as, and
// the input for reading it back.
struct ResponseCase {
  Response response;
  std::string line;
};

TEST(ResponseForm, EveryVariantRoundTripsThroughItsGoldenLine) {
  const config::Config cfg = sample_config();
  const std::vector<ResponseCase> cases = {
      {resp::Pong{}, R"("Pong")"},
      {resp::Version{"0.0.40"}, R"({"Version":"0.0.40"})"},
      {resp::Usb{}, R"({"Usb":[]})"},
      {resp::Usb{{{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}}},
       R"({"Usb":[{"device":"/dev/sdb1","mountpoint":"/run/media/korvendal/sdb1","fstype":"vfat"}]})"},
      {resp::FreePlan{{{"a", 1}, {"b", 18446744073709551615ull}}},
       R"({"FreePlan":[{"name":"a","size":1},{"name":"b","size":18446744073709551615}]})"},
      {resp::StickItems{}, R"({"StickItems":[]})"},
      {resp::Deleted{0, {}}, R"({"Deleted":{"removed":0,"errors":[]}})"},
      {resp::Deleted{2, {"x: Permission denied (os error 13)"}},
       R"j({"Deleted":{"removed":2,"errors":["x: Permission denied (os error 13)"]}})j"},
      {resp::Formatted{"/dev/sdb als FAT32 formatiert (Label USB)"},
       R"j({"Formatted":"/dev/sdb als FAT32 formatiert (Label USB)"})j"},
      {resp::CopyResult{3, 1048576, {}},
       R"({"CopyResult":{"copied":3,"bytes":1048576,"errors":[]}})"},
      {resp::Config{cfg}, R"({"Config":)" + config::config_serialize_compact(cfg) + "}"},
      {resp::Status{{false, 0, 0, "", std::nullopt}},
       R"({"Status":{"active":false,"done":0,"total":0,"current":"","last_error":null,"outcome":null}})"},
      {resp::Status{{true, 2, 5, "Kopiere a\u0001.mp3", "kaputt\n"}},
       R"({"Status":{"active":true,"done":2,"total":5,"current":"Kopiere a\u0001.mp3","last_error":"kaputt\n","outcome":null}})"},
      {resp::Ok{}, R"("Ok")"},
      {resp::Error{"Es läuft bereits ein Kopiervorgang."},
       R"({"Error":"Es läuft bereits ein Kopiervorgang."})"},
  };
  // Works like the request test: sized by the name table, indexed by the variant, so both must
  // agree in length and order.
  std::vector<bool> seen(kResponseNames.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    seen[c.response.index()] = true;
    EXPECT_EQ(serialize_response(c.response), c.line);
    auto back = parse_response(c.line);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == c.response);
  }
  // A response with a name but without a golden line fails here and is named.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kResponseNames[i];
}

// The list that the reader prints after "expected one of", in its exact order. It is written out
// here and not joined from kRequestNames, so a renamed, added or moved request changes the error
// text visibly and must be changed here too.
const std::string kAllRequests =
    "`Ping`, `Version`, `Status`, `ListUsb`, `FreePlan`, `ListStick`, `Delete`, `FormatUsb`, "
    "`Copy`, `CopyEvent`, `GetConfig`, `SetConfig`, `SetPassword`, `ApplyUpdate`, `FillCache`, "
    "`CancelCopy`, `Eject`, `MountUsb`, `Shutdown`";
// The same list for the answers. Some names, such as Version, Status and FreePlan, occur in both
// lists, so a name alone does not tell a request from an answer.
const std::string kAllResponses =
    "`Pong`, `Version`, `Usb`, `FreePlan`, `StickItems`, `Deleted`, `Formatted`, `CopyResult`, "
    "`Config`, `Status`, `Ok`, `Error`";

// Input and error text for the refusal tables of both readers. The text is compared whole,
// including the line and column where it has them.
struct ReadCase {
  std::string input;
  std::string expected;  // the error text, or "" when the input reads
};

TEST(RequestReader, AcceptedForms) {
  const std::vector<std::pair<std::string, Request>> ok = {
      {R"({"Ping":null})", req::Ping{}},
      {"  \t\"Ping\"  \r\n ", req::Ping{}},
      {R"("\u0050ing")", req::Ping{}},
      {R"({"CancelCopy":[true]})", req::CancelCopy{true}},
      {R"({"CancelCopy":{"rollback":false}})", req::CancelCopy{false}},
      {R"({"FreePlan":{"strategy":{"OldestEvent":null},"extra":[1,{"a":[]}],"needed":0,"root":"/m"}})",
       req::FreePlan{"/m", 0, FreeStrategy::OldestEvent}},
      {R"({"FreePlan":["/m",5,"EarliestCopied"]})",
       req::FreePlan{"/m", 5, FreeStrategy::EarliestCopied}},
      {R"({"SetConfig":{}})", req::SetConfig{[] {
         config::Config c;
         // An empty configuration object is accepted and the settings it lacks keep their
         // defaults, with one exception: a missing config_version reads as 0.
         c.config_version = 0;
         return c;
       }()}},
  };
  for (const auto& [input, expected] : ok) {
    SCOPED_TRACE(input);
    auto r = parse_request(input);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(*r == expected);
  }
}

TEST(RequestReader, RefusedFormsWithTheirTexts) {
  // The column is that of the last byte the reader had taken when it gave up. For {"Ping":{}} it
  // is 8, the colon, as the brace is refused before it is consumed; for {"CancelCopy":true} it is
  // 18, the end of the value. A missing field is reported at the closing brace, a duplicate at the
  // end of its second key, and a surplus array element at its first byte: the false in
  // [true,false] starts at column 21.
  const std::vector<ReadCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[\"Ping\"]", "expected value at line 1 column 1"},
      {"42", "expected value at line 1 column 1"},
      {"\"ping\"",
       "unknown variant `ping`, expected one of " + kAllRequests + " at line 1 column 6"},
      {R"({"Pong":null})",
       "unknown variant `Pong`, expected one of " + kAllRequests + " at line 1 column 7"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"Ping":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"Ping":null,"Status":null})", "expected value at line 1 column 12"},
      {R"("FreePlan")", "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {R"("SetConfig")",
       "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"({"CancelCopy":[]})",
       "invalid length 0, expected struct variant Request::CancelCopy with 1 element at line 1 "
       "column 16"},
      {R"({"CancelCopy":[true,false]})", "trailing characters at line 1 column 21"},
      {R"({"CancelCopy":true})",
       "invalid type: boolean `true`, expected struct variant Request::CancelCopy at line 1 column "
       "18"},
      {R"({"Delete":{"root":"/m"}})", "missing field `names` at line 1 column 23"},
      {R"({"Delete":{"root":"/m","root":"/n","names":[]}})",
       "duplicate field `root` at line 1 column 29"},
      {R"({"FreePlan":["/m",1]})",
       "invalid length 2, expected struct variant Request::FreePlan with 3 elements at line 1 "
       "column 20"},
      {R"({"SetConfig":{"https_port":1,"https_port":2}})",
       "duplicate field `https_port` at line 1 column 41"},
      {R"("Ping" "Ping")", "trailing characters at line 1 column 8"},
      {R"("Ping"x)", "trailing characters at line 1 column 7"},
      {R"({"Ping":null)", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_request(c.input);
    // The error may be read only when there is no value, so an input that is wrongly accepted
    // stops the test here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

// A setting of the wrong kind or out of range is refused by its name, key and rule, in German,
// as every door refuses it; the other requests keep the reader's text.
TEST(RequestReader, SetConfigNamesTheSettingOfTheWrongKind) {
  // Builds the expected sentence from the German label, the dotted key, the value found and the
  // rule. For https_port with 70000 it gives: Ungültiger Wert für „HTTPS-Port“ (https_port): 70000
  // – erlaubt sind 1 bis 65535. The full stop is added here, so the rules below carry none.
  const auto setting = [](std::string_view label, std::string_view key, std::string_view found,
                          std::string_view allowed) {
    return "Ungültiger Wert für „" + std::string(label) + "“ (" + std::string(key) +
           "): " + std::string(found) + " – " + std::string(allowed) + ".";
  };
  // Rules that several cases share. They are the tail of the sentence and must match the reader's
  // wording exactly, typographic quotes included.
  const std::string port_rule = "erlaubt sind 1 bis 65535";
  const std::string text = "erlaubt ist ein Text";
  const std::string flag = "erlaubt sind true und false";
  const std::string views = "erlaubt sind „month“, „year“ und „all“";
  // Numbers are mostly quoted as written, texts stand in German quotes, and lists and objects are
  // only called by their kind. The rule is the setting's own range: 300 for concurrency_limit is
  // answered with 1 to 16. List positions count from 0, so event_types[1] is the second entry. A
  // long text is cut: of the sixty letters given for kiosk, forty are shown, followed by an
  // ellipsis. The last case is well typed but repeats a key, and keeps the English text with its
  // position.
  const std::vector<ReadCase> cases = {
      {R"({"SetConfig":{"https_port":[8443]}})",
       setting("HTTPS-Port", "https_port", "eine Liste", port_rule)},
      {R"({"SetConfig":{"https_port":70000}})",
       setting("HTTPS-Port", "https_port", "70000", port_rule)},
      {R"({"SetConfig":{"concurrency_limit":300}})",
       setting("Gleichzeitige Anfragen", "concurrency_limit", "300", "erlaubt sind 1 bis 16")},
      {R"({"SetConfig":{"config_version":-1}})",
       setting("Konfigurationsversion", "config_version", "-1", "erlaubt sind 0 bis 4294967295")},
      {R"({"SetConfig":{"update":{"window_hour":256}}})",
       setting("Update-Stunde", "update.window_hour", "256", "erlaubt sind 0 bis 23")},
      {R"({"SetConfig":{"update":{"window_hour":1.5}}})",
       setting("Update-Stunde", "update.window_hour", "1.5", "erlaubt sind 0 bis 23")},
      {R"({"SetConfig":{"cache":{"weight_usage":1000}}})",
       setting("Gewicht Nutzung", "cache.weight_usage", "1000", "erlaubt sind 0 bis 100")},
      {R"({"SetConfig":{"cache":{"upper_limit_bytes":"viel"}}})",
       setting("Cache-Obergrenze", "cache.upper_limit_bytes", "„viel“",
               "erlaubt sind ganze Zahlen ab 0")},
      {R"({"SetConfig":{"cache":{"path":5}}})", setting("Cache-Pfad", "cache.path", "5", text)},
      {R"({"SetConfig":{"homeassistant":{"url":null}}})",
       setting("Home-Assistant-Start-URL", "homeassistant.url", "null", text)},
      {R"({"SetConfig":{"auto_mount":"ja"}})",
       setting("USB automatisch einbinden", "auto_mount", "„ja“", flag)},
      {R"({"SetConfig":{"verify_checksum":{}}})",
       setting("Prüfsummen-Vergleich", "verify_checksum", "ein Objekt", flag)},
      {R"({"SetConfig":{"nextcloud":"x"}})",
       setting("Nextcloud", "nextcloud", "„x“", "erlaubt ist ein Objekt")},
      {R"({"SetConfig":{"event_types":{}}})",
       setting("Veranstaltungstypen", "event_types", "ein Objekt", "erlaubt ist eine Liste")},
      {R"({"SetConfig":{"event_types":[{},{"view_mode":"Monat"}]}})",
       setting("Ansicht", "event_types[1].view_mode", "„Monat“", views)},
      {R"({"SetConfig":{"event_types":[{"view_mode":3}]}})",
       setting("Ansicht", "event_types[0].view_mode", "eine Zahl", views)},
      {R"({"SetConfig":{"holidays":[{"name":"x","date":"2026-05-01","enabled":1}]}})",
       setting("Feiertag aktiv", "holidays[0].enabled", "1", flag)},
      {R"({"SetConfig":{"nextcloud":{"username":")" + std::string(60, 'u') +
           R"("},"https_port":true}})",
       setting("HTTPS-Port", "https_port", "true", port_rule)},
      {R"({"SetConfig":{"nextcloud":{"username":[")" + std::string(60, 'u') + R"("]}}})",
       setting("Nextcloud-Benutzer", "nextcloud.username", "eine Liste", text)},
      {R"({"SetConfig":{"update":{"local_dir":7,"remote_url":")" + std::string(60, 'r') + R"("}}})",
       setting("Update-Pfad", "update.local_dir", "7", text)},
      {R"({"SetConfig":{"homeassistant":{"kiosk":")" + std::string(60, 'k') + R"("}}})",
       setting("Kiosk-Modus", "homeassistant.kiosk", "„" + std::string(40, 'k') + "…“", flag)},
      {R"({"SetConfig":5})", "Die Konfiguration ist kein JSON-Objekt."},
      // Not a setting of the wrong kind: the reader's own words.
      {R"({"SetConfig":{"https_port":1,"https_port":2}})",
       "duplicate field `https_port` at line 1 column 41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_request(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

// A field of any other request with a value of the wrong kind is named, in German.
TEST(RequestReader, AFieldOfTheWrongKindIsNamedInGerman) {
  // These sentences name the field and the value found but give no line or column. Both -1 and 1.5
  // fail the same rule, a whole number from 0. An element of a list is named with its index from
  // 0, so the 2 in ["a",2] is names[1]. The strategy is matched with its case: "oldestEvent" is
  // refused.
  const std::vector<ReadCase> cases = {
      {R"({"CancelCopy":{"rollback":1}})",
       "Das Feld „rollback“ erwartet true oder false, gefunden wurde die Zahl 1."},
      {R"({"CancelCopy":{"rollback":"ja"}})",
       "Das Feld „rollback“ erwartet true oder false, gefunden wurde der Text „ja“."},
      {R"({"FreePlan":{"root":"/m","needed":-1,"strategy":"OldestEvent"}})",
       "Das Feld „needed“ erwartet eine ganze Zahl ab 0, gefunden wurde die Zahl -1."},
      {R"({"FreePlan":{"root":"/m","needed":1.5,"strategy":"OldestEvent"}})",
       "Das Feld „needed“ erwartet eine ganze Zahl ab 0, gefunden wurde die Zahl 1.5."},
      {R"({"FreePlan":{"root":"/m","needed":1,"strategy":"oldestEvent"}})",
       "Das Feld „strategy“ erwartet einen der Werte „OldestEvent“, „EarliestCopied“, gefunden "
       "wurde der Text „oldestEvent“."},
      {R"({"FreePlan":{"root":7,"needed":1,"strategy":"OldestEvent"}})",
       "Das Feld „root“ erwartet einen Text, gefunden wurde die Zahl 7."},
      {R"({"Delete":{"root":"/m","names":["a",2]}})",
       "Das Feld „names[1]“ erwartet einen Text, gefunden wurde die Zahl 2."},
      {R"({"CopyEvent":{"event_path":"/e","target_root":"/m","album":"a","autoradio":"ja"}})",
       "Das Feld „autoradio“ erwartet true oder false, gefunden wurde der Text „ja“."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_request(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(RequestReader, NestingIsBounded) {
  // The 200 brackets sit under "x", which is no field of Delete, so the reader only has to skip
  // them.
  std::string deep = R"({"Delete":{"root":"/m","names":[],"x":)" + std::string(200, '[') +
                     std::string(200, ']') + "}}";
  auto r = parse_request(deep);
  // Skipped values may nest deeply; they are skipped without recursion.
  EXPECT_TRUE(r.has_value()) << r.error();
  // The same 200 brackets, now as the value of a setting that the reader has to interpret.
  std::string deep_config =
      R"({"SetConfig":{"event_types":)" + std::string(200, '[') + std::string(200, ']') + "}}";
  auto c = parse_request(deep_config);
  // Only the refusal is checked, not its text, so the test holds whichever rule stops the reading
  // first.
  ASSERT_FALSE(c.has_value());
}

TEST(ResponseReader, RefusedFormsWithTheirTexts) {
  // Fields are looked for in declared order: the second Status lacks both active and current, and
  // active is the one named. Bare names are refused with the shape that was wanted, so "Version"
  // asks for a newtype variant and "Deleted" for a struct variant. In contrast to the request
  // table, a wrong kind of value is reported in English with its position, as for done with -1 at
  // column 34.
  const std::vector<ReadCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"Ok":1})", "invalid type: integer `1`, expected unit at line 1 column 7"},
      {R"("Status")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"("Version")", "invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {R"("Deleted")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
      {R"("ok")", "unknown variant `ok`, expected one of " + kAllResponses + " at line 1 column 4"},
      {R"({"Status":{"active":true,"done":1,"total":2,"current":"x","last_error":null,"last_error":null}})",
       "duplicate field `last_error` at line 1 column 88"},
      {R"({"Status":{"done":1,"total":2,"last_error":null}})",
       "missing field `active` at line 1 column 48"},
      {R"({"Status":[true,1,2,"x"]})",
       "invalid length 4, expected struct CopyStatus with 5 elements at line 1 column 24"},
      {R"({"Status":{"active":true,"done":-1,"total":2,"current":"x"}})",
       "invalid value: integer `-1`, expected usize at line 1 column 34"},
      {R"({"Usb":[{"device":"/dev/sdb1","mountpoint":"/m"}]})",
       "missing field `fstype` at line 1 column 48"},
      {R"({"Usb":[{"device":"/dev/sdb1","mountpoint":"/m","fstype":null}]})",
       "invalid type: unit value, expected a string at line 1 column 61"},
      {R"({"FreePlan":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"Deleted":{"removed":1}})", "missing field `errors` at line 1 column 24"},
      {R"({"Ok":null,"Pong":null})", "expected value at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_response(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(ResponseReader, AcceptedForms) {
  // An answer may lack last_error and may carry unknown keys, at the top of Status as well as
  // inside the list entries of FreePlan. In the array form nothing may be left out: Status needs
  // the null for last_error as its fifth element, and with four it is refused in the table above.
  const std::vector<std::pair<std::string, Response>> ok = {
      {R"({"Ok":null})", resp::Ok{}},
      {R"({"Status":{"x":{"y":[1,2]},"active":false,"done":0,"total":0,"current":""}})",
       resp::Status{}},
      {R"({"Status":[true,1,2,"x",null]})", resp::Status{{true, 1, 2, "x", std::nullopt}}},
      {R"({"CopyResult":[3,1048576,[]]})", resp::CopyResult{3, 1048576, {}}},
      {R"({"FreePlan":[{"name":"a","size":2,"date":"2024-01-01"}]})", resp::FreePlan{{{"a", 2}}}},
  };
  for (const auto& [input, expected] : ok) {
    SCOPED_TRACE(input);
    auto r = parse_response(input);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(*r == expected);
  }
}

}  // namespace
}  // namespace korvendal::ipc

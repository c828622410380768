/*
 * Pins the JSON text of the reply records, the stored entries and the manifest in both directions:
 * what is written, which spellings are read, and the exact message for input that is refused.
 * Records are written as objects with their keys in a fixed order, but read from objects in any
 * order or from arrays by position. The error tests compare whole messages with line and column,
 * so they also fix where the reader stops. Reply records go through the `json` templates, the
 * other two through functions of their own.
 */
#include "records/records.hpp"

#include <gtest/gtest.h>

using namespace korvendal;
using namespace korvendal::records;

namespace {

// Gives the error of a failed read. Text that was read gives "(read)" instead, so input accepted
// by mistake shows up as a plain mismatch and `error()` is never called on a result that holds a
// value.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? std::string("(read)") : r.error();
}

TEST(ReplyRecords, CompactGoldenForms) {
  // There is no space between tokens, and an empty optional is written as null, not left out.
  // Quotes and line breaks are escaped, while letters such as ä stay as they are in UTF-8.
  EXPECT_EQ(json::to_json(CopyStatus{true, 3, 10, "Datei \"a\" – ä\n", std::nullopt}),
            R"({"active":true,"done":3,"total":10,"current":"Datei \"a\" – ä\n","last_error":null,)"
            R"("outcome":null})");
  EXPECT_EQ(json::to_json(CopyStatus{false, 0, 0, "", "kaputt"}),
            R"({"active":false,"done":0,"total":0,"current":"","last_error":"kaputt",)"
            R"("outcome":null})");
  // The count of failed files is a field of its own and not the length of the list: here 28 failed
  // and one is named.
  const CopyStatus kept{
      false,  2,
      30,     "Fehlgeschlagen",
      "voll", CopyOutcome{"Abend (unvollständig)", std::nullopt, 28, {{"03.mp3", "kein Platz"}}}};
  // The second piece needs the delimiter `j` because the album name ends in a bracket followed by
  // a quote, which would end a plain raw string.
  EXPECT_EQ(json::to_json(kept),
            R"({"active":false,"done":2,"total":30,"current":"Fehlgeschlagen","last_error":"voll",)"
            R"j("outcome":{"kept_album":"Abend (unvollständig)","left_on_stick":null,)j"
            R"("failed_count":28,"failed_files":[{"name":"03.mp3","reason":"kein Platz"}]}})");
  EXPECT_EQ(json::to_json(std::vector<UsbInfo>{{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"}}),
            R"([{"device":"/dev/sdb1","mountpoint":"/run/media/korvendal/sdb1","fstype":"vfat"}])");
  EXPECT_EQ(json::to_json(std::vector<FreeItem>{}), "[]");
  // This size is 2^64 - 1, the largest the field can hold. It has to come out digit by digit,
  // since a detour through a double would round it.
  EXPECT_EQ(json::to_json(FreeItem{"Album", 18446744073709551615ULL}),
            R"({"name":"Album","size":18446744073709551615})");
  EXPECT_EQ(json::to_json(Deleted{2, {"a: kaputt"}}), R"({"removed":2,"errors":["a: kaputt"]})");
  EXPECT_EQ(json::to_json(CopyResult{3, 1048576, {}}),
            R"({"copied":3,"bytes":1048576,"errors":[]})");
}

TEST(ReplyRecords, ReadForms) {
  // Both optional fields, `last_error` and `outcome`, may be missing from an object and then read
  // as empty.
  EXPECT_EQ(*json::from_json<CopyStatus>(R"({"active":true,"done":1,"total":2,"current":"x"})"),
            (CopyStatus{true, 1, 2, "x", std::nullopt}));
  // Keys may come in any order, and an unknown key is skipped together with its nested value.
  EXPECT_EQ(*json::from_json<CopyStatus>(
                R"({"last_error":null,"current":"x","total":2,"done":1,"active":true,"z":[{}]})"),
            (CopyStatus{true, 1, 2, "x", std::nullopt}));
  // In the array form the position names the field. The sixth element, the outcome, may be left
  // off at the end; `last_error` may not, as the length error in ReadErrors shows.
  EXPECT_EQ(*json::from_json<CopyStatus>(R"([true,1,2,"x",null])"),
            (CopyStatus{true, 1, 2, "x", std::nullopt}));
  EXPECT_EQ(*json::from_json<CopyStatus>(R"([false,0,0,"",  "e"])"),
            (CopyStatus{false, 0, 0, "", "e"}));
  // The outcome reads back as it was written, in both forms.
  const CopyStatus ended{false,
                         2,
                         30,
                         "Fehlgeschlagen",
                         "x",
                         CopyOutcome{std::nullopt,
                                     LeftOnStick::Restored,
                                     21,
                                     {{"01.mp3", "Prüfsumme weicht ab"}, {"02.mp3", "kaputt"}}}};
  EXPECT_EQ(*json::from_json<CopyStatus>(json::to_json(ended)), ended);
  // The array form also holds inside a record: the outcome and each failed file are given by
  // position here.
  EXPECT_EQ(
      *json::from_json<CopyStatus>(R"([false,2,30,"Fehlgeschlagen","x",[null,"Restored",21,)"
                                   R"([["01.mp3","Prüfsumme weicht ab"],["02.mp3","kaputt"]]]])"),
      ended);
  EXPECT_EQ(*json::from_json<CopyResult>("[3,1048576,[]]"), (CopyResult{3, 1048576, {}}));
  EXPECT_EQ(*json::from_json<Deleted>(R"({"removed":0,"errors":[]})"), (Deleted{0, {}}));
  EXPECT_EQ(*json::from_json<std::vector<UsbInfo>>("[]"), std::vector<UsbInfo>{});
  EXPECT_EQ(*json::from_json<FreeItem>(R"({"name":"a","size":18446744073709551615,"date":"x"})"),
            (FreeItem{"a", 18446744073709551615ULL}));
}

// A text that must be refused and the complete message it must give, position included.
struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(ReplyRecords, ReadErrors) {
  // Columns count from 1 and point at the last character read. In the first case that is the
  // closing brace, character 34, because a missing field is known only when the object ends. With
  // several fields missing, the first in record order is named: the second text lacks `active` and
  // `current` and reports `active`. The array form asks for 5 elements although the record has six
  // fields, since the outcome is optional there, and a seventh element counts as trailing
  // characters.
  const ErrorCase copy_status[] = {
      {R"({"active":true,"done":1,"total":2})", "missing field `current` at line 1 column 34"},
      {R"({"done":1,"total":2})", "missing field `active` at line 1 column 20"},
      {R"({"active":true,"done":1,"total":2,"current":"x","last_error":null,"last_error":null})",
       "duplicate field `last_error` at line 1 column 78"},
      {R"([true,1,2,"x"])",
       "invalid length 4, expected struct CopyStatus with 5 elements at line 1 "
       "column 14"},
      {R"([true,1,2,"x",null,null,1])", "trailing characters at line 1 column 25"},
      {R"({"active":true,"done":-1,"total":2,"current":"x"})",
       "invalid value: integer `-1`, expected usize at line 1 column 24"},
      {R"({"active":true,"done":1.5,"total":2,"current":"x"})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 25"},
      {"[]", "invalid length 0, expected struct CopyStatus with 5 elements at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct CopyStatus at line 1 column 3"},
      // Inside the outcome every key but the two optional ones is required.
      {R"({"active":false,"done":1,"total":2,"current":"x","outcome":{"kept_album":null}})",
       "missing field `failed_count` at line 1 column 78"},
      {R"({"active":false,"done":1,"total":2,"current":"x","outcome":{"left_on_stick":"Gone",)"
       R"("failed_count":0,"failed_files":[]}})",
       "unknown variant `Gone`, expected one of `Removed`, `Restored`, `Marked` at line 1 column "
       "82"},
  };
  for (const auto& c : copy_status) EXPECT_EQ(read_error<CopyStatus>(c.text), c.error) << c.text;

  EXPECT_EQ(read_error<UsbInfo>(R"({"device":"a","mountpoint":"b"})"),
            "missing field `fstype` at line 1 column 31");
  // Keys are matched with their case: "Device" is skipped as unknown, so `device` is missing at
  // the closing brace.
  EXPECT_EQ(read_error<UsbInfo>(R"({"Device":"a","mountpoint":"b","fstype":"c"})"),
            "missing field `device` at line 1 column 44");
  // Null stands only for an empty optional; a required string refuses it.
  EXPECT_EQ(read_error<UsbInfo>(R"({"device":"a","mountpoint":"b","fstype":null})"),
            "invalid type: unit value, expected a string at line 1 column 44");
  EXPECT_EQ(read_error<UsbInfo>(R"(["a","b"])"),
            "invalid length 2, expected struct UsbInfo with 3 elements at line 1 column 9");
  // A repeated key is refused right after its name, at column 18, before its value is looked at.
  // The number 1, which is no valid name, therefore never gets its own error.
  EXPECT_EQ(read_error<FreeItem>(R"({"name":"a","name":1,"size":1})"),
            "duplicate field `name` at line 1 column 18");
  EXPECT_EQ(read_error<FreeItem>(R"({"name":"a","size":1,"size":2})"),
            "duplicate field `size` at line 1 column 27");
  EXPECT_EQ(read_error<FreeItem>(R"({"Name":"a","size":1})"),
            "missing field `name` at line 1 column 21");
  // One more than the largest u64 no longer fits an integer and is taken as a floating point
  // number. The message is thus about the type, not the range, and shows the rounded digits.
  EXPECT_EQ(
      read_error<FreeItem>(R"({"name":"a","size":18446744073709551616})"),
      "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 39");
  // An exponent makes a number floating point even when its value is whole, so 1e3 is not accepted
  // as 1000.
  EXPECT_EQ(read_error<FreeItem>(R"({"name":"a","size":1e3})"),
            "invalid type: floating point `1000.0`, expected u64 at line 1 column 22");
  EXPECT_EQ(read_error<FreeItem>(R"(["a"])"),
            "invalid length 1, expected struct FreeItem with 2 elements at line 1 column 5");
  // A map in place of a list is refused on sight of its first character, before anything is
  // consumed, hence column 0. A scalar such as `true` below is read first and reported at its end,
  // column 4.
  EXPECT_EQ(read_error<std::vector<FreeItem>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(read_error<Deleted>(R"({"removed":1})"), "missing field `errors` at line 1 column 13");
  // The messages for `Deleted` and `CopyResult` call them a struct variant of `Response`, unlike
  // those of the other records.
  EXPECT_EQ(read_error<Deleted>("[1]"),
            "invalid length 1, expected struct variant Response::Deleted with 2 elements at line 1 "
            "column 3");
  EXPECT_EQ(read_error<CopyResult>("true"),
            "invalid type: boolean `true`, expected struct variant Response::CopyResult at line 1 "
            "column 4");
  EXPECT_EQ(read_error<CopyResult>("[1,2]"),
            "invalid length 2, expected struct variant Response::CopyResult with 3 elements at "
            "line 1 column 5");
}

// --- index.json --------------------------------------------------------------------

TEST(StoredEntries, GoldenPrettyForm) {
  // An empty list stays on one line in the pretty form too.
  EXPECT_EQ(stored_entries_serialize_pretty({}), "[]");
  const std::vector<StoredEntry> entries = {
      {"Gottesdienste/2025-01-05/01 Predigt.mp3", 123, 1736000000, 4,
       "Sun, 05 Jan 2025 10:00:00 GMT"},
      {"b.mp3", 0, 0, 0, std::nullopt},
  };
  // Two spaces per level, one space after each colon and no line break at the end. An entry
  // without a date keeps its `modified` key with null.
  EXPECT_EQ(stored_entries_serialize_pretty(entries),
            "[\n"
            "  {\n"
            "    \"key\": \"Gottesdienste/2025-01-05/01 Predigt.mp3\",\n"
            "    \"size\": 123,\n"
            "    \"last_access\": 1736000000,\n"
            "    \"use_count\": 4,\n"
            "    \"modified\": \"Sun, 05 Jan 2025 10:00:00 GMT\"\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"b.mp3\",\n"
            "    \"size\": 0,\n"
            "    \"last_access\": 0,\n"
            "    \"use_count\": 0,\n"
            "    \"modified\": null\n"
            "  }\n"
            "]");
  auto back = stored_entries_deserialize(stored_entries_serialize_pretty(entries));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entries);
}

// All five spellings give the same entry: `modified` missing or null, as an object or an array,
// and with the keys reordered around an unknown one.
TEST(StoredEntries, ReadingRules) {
  const StoredEntry plain{"k", 1, 2, 3, std::nullopt};
  for (const char* text :
       {R"([{"key":"k","size":1,"last_access":2,"use_count":3}])",
        R"([{"key":"k","size":1,"last_access":2,"use_count":3,"modified":null}])",
        R"([["k",1,2,3]])", R"([["k",1,2,3,null]])",
        R"([{"x":{"y":[]},"use_count":3,"last_access":2,"size":1,"key":"k"}])"}) {
    auto got = stored_entries_deserialize(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, std::vector<StoredEntry>{plain}) << text;
  }
  // An unknown key is gone after the next write.
  EXPECT_EQ(stored_entries_serialize_pretty(*stored_entries_deserialize(
                R"([{"key":"k","size":1,"last_access":2,"use_count":3,"x":1}])")),
            stored_entries_serialize_pretty({plain}));
  // White space around the whole value is allowed.
  EXPECT_EQ(*stored_entries_deserialize(" [] \n"), std::vector<StoredEntry>{});

  // `use_count` is a 32-bit field: 4294967296 is 2^32, one too many. It is still read as an
  // integer, so the message speaks of an invalid value and not of a floating point type. The
  // columns run through the whole text: the short entry in the first case is reported at its own
  // closing bracket, column 10, not at that of the list.
  const ErrorCase errors[] = {
      {R"([["k",1,2]])",
       "invalid length 3, expected struct StoredEntry with 5 elements at line 1 "
       "column 10"},
      {R"([["k",1,2,3,null,1]])", "trailing characters at line 1 column 18"},
      {R"([{"key":"k","size":1,"last_access":2,"use_count":4294967296}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
      {R"([{"key":"k","size":-1,"last_access":2,"use_count":1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"([{"key":"k","key":"k","size":1,"last_access":2,"use_count":1}])",
       "duplicate field `key` at line 1 column 17"},
      {R"([{"last_access":2,"use_count":1}])", "missing field `key` at line 1 column 32"},
      {R"([{"key":"k","size":1,"last_access":2,"use_count":1},5])",
       "invalid type: integer `5`, expected struct StoredEntry at line 1 column 53"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : errors) {
    auto got = stored_entries_deserialize(c.text);
    // Stops the test when the text was read after all, since the next line needs an error to look
    // at.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(Manifest, ReadingRules) {
  EXPECT_EQ(*manifest_deserialize(R"({"version":"0.0.41","sha256":"ab","notes":{"x":[1]}})"),
            (Manifest{"0.0.41", "ab"}));
  // By position the version comes first, then the checksum. Reading does not look at their form:
  // "2" passes as a checksum.
  EXPECT_EQ(*manifest_deserialize(R"(["1","2"])"), (Manifest{"1", "2"}));
  // Both fields are required, and a number is not turned into a string. An empty object names
  // `version`, the first field in record order.
  const ErrorCase errors[] = {
      {R"({"sha256":"ab"})", "missing field `version` at line 1 column 15"},
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"version":"1","version":"1","sha256":"ab"})",
       "duplicate field `version` at line 1 column 24"},
      {R"({"version":1,"sha256":"ab"})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"(["1"])", "invalid length 1, expected struct Manifest with 2 elements at line 1 column 5"},
      {R"(null)", "invalid type: unit value, expected struct Manifest at line 1 column 4"},
  };
  for (const auto& c : errors) {
    auto got = manifest_deserialize(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

}  // namespace

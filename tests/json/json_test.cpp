/*
 * Checks the JSON reader and writer against small record types declared here. A type takes part
 * through a specialisation of Record or Enum, which lists its names and members; from_json and
 * to_json then work from that list. The larger tables hold an input and the exact error text, or
 * "<ok>" when the input must read. Further tests drive a Reader by hand to reach the nesting limit
 * and to look at the fault as a value, and the writer tests compare whole outputs in both styles.
 * Error positions count bytes taken so far, which explains columns of 0.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kj = korvendal::json;

namespace {

// The record most cases use. Its two required fields, a text and a 64-bit number, make both
// missing fields and wrong kinds easy to provoke.
struct Item {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Item&) const = default;
};

// The only optional member is last_error, which lets the tests compare an absent key in an object
// with an absent element in an array. The usize members show up under that name in the error
// texts.
struct Status {
  bool active = false;
  kj::usize done = 0;
  kj::usize total = 0;
  std::string current;
  std::optional<std::string> last_error;
  bool operator==(const Status&) const = default;
};

enum class Mode { Month, Year, All };

// Members of several integer widths, an enum, an optional and a list, all with defaults. The
// defaults matter to the tests: an object with only "version":1 must equal a default Settings.
struct Settings {
  std::uint32_t version = 1;
  std::uint8_t limit = 3;
  std::uint16_t port = 8443;
  std::int32_t year = 0;
  Mode mode = Mode::Month;
  std::optional<std::string> secret;
  std::vector<Item> items;
  bool operator==(const Settings&) const = default;
};

// A record with a single field, for the singular wording "1 element" in the length error.
struct OneKey {
  std::string only;
};

// Covers char32_t, plain and optional: such a member is read from a string that holds exactly one
// character.
struct Glyph {
  char32_t c = 0;
  std::optional<char32_t> maybe;
};

}  // namespace

// The unnamed namespace is closed before the specialisations because a template may only be
// specialised in a namespace that encloses its own. They must also stand before the first use of
// from_json or to_json with these types.
template <>
struct kj::Record<Item> {
  // Appears in the error texts as "struct Item".
  static constexpr std::string_view name = "Item";
  // The order of this tuple is the order of the elements in the array form and of the keys when
  // writing. ["a",1] is therefore name, then size.
  static constexpr auto fields =
      std::make_tuple(field("name", &Item::name), field("size", &Item::size));
};
template <>
struct kj::Record<Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields =
      std::make_tuple(field("active", &Status::active), field("done", &Status::done),
                      field("total", &Status::total), field("current", &Status::current),
                      field("last_error", &Status::last_error));
};
template <>
struct kj::Enum<Mode> {
  // One name per enumerator, in the order of the enum, since the names are matched by position:
  // Year is the second value and "year" the second name.
  static constexpr std::array<std::string_view, 3> names{"month", "year", "all"};
};
template <>
struct kj::Record<Settings> {
  static constexpr std::string_view name = "Settings";
  // With this, an empty object and an empty array both read, and absent fields keep the defaults
  // of the struct.
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("version", &Settings::version), field("limit", &Settings::limit),
                      field("port", &Settings::port), field("year", &Settings::year),
                      field("mode", &Settings::mode), field("secret", &Settings::secret),
                      field("items", &Settings::items));
  // A stored record without a version is older than the versioned format.
  static void on_missing(Settings& s, std::size_t index) {
    // Index 0 is the place of "version" in the tuple above. If a field were put in front of it,
    // this number would have to move along.
    if (index == 0) s.version = 0;
  }
};
template <>
struct kj::Record<OneKey> {
  static constexpr std::string_view name = "OneKey";
  static constexpr auto fields = std::make_tuple(field("only", &OneKey::only));
};
template <>
struct kj::Record<Glyph> {
  static constexpr std::string_view name = "Glyph";
  static constexpr auto fields =
      std::make_tuple(field("c", &Glyph::c), field("maybe", &Glyph::maybe));
};

namespace {

// Reads the text as T and returns the error, or "<ok>" when it reads. Accepted and refused inputs
// can so stand in one table; the value that was read is dropped.
template <class T>
std::string err(std::string_view text) {
  auto r = kj::from_json<T>(text);
  return r ? std::string("<ok>") : r.error();
}

struct Case {
  const char* input;
  const char* error;
};

TEST(JsonSyntax, ErrorTextsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[{\"name\":\"a\",\"size\":1}", "EOF while parsing a list at line 1 column 22"},
      {"[{", "EOF while parsing an object at line 1 column 2"},
      {"[{\"name\"", "EOF while parsing an object at line 1 column 8"},
      {"[{\"name\":", "EOF while parsing a value at line 1 column 9"},
      {"[{\"name\":\"ab", "EOF while parsing a string at line 1 column 12"},
      {"[{\"name\" 1}]", "expected `:` at line 1 column 10"},
      {"[{\"name\":\"a\",\"size\":1} 2]", "expected `,` or `]` at line 1 column 24"},
      {"[{\"name\":\"a\" \"size\":1}]", "expected `,` or `}` at line 1 column 14"},
      {"[{\"name\":\"a\",\"size\":nul}]", "expected ident at line 1 column 24"},
      {"[{\"name\":\"a\",\"x\":tru,\"size\":1}]", "expected ident at line 1 column 21"},
      {"[{\"name\":\"a\",\"x\":#}]", "expected value at line 1 column 18"},
      {"[{1:2}]", "key must be a string at line 1 column 3"},
      {"[{\"name\":\"a\",\"size\":1},]", "trailing comma at line 1 column 24"},
      {"[{\"name\":\"a\",\"size\":1,}]", "trailing comma at line 1 column 23"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[{\"name\":\"a\\q\",\"size\":1}]", "invalid escape at line 1 column 13"},
      {"[{\"name\":\"a\",\"size\":01}]", "invalid number at line 1 column 22"},
      {"[{\"name\":\"a\",\"size\":1.}]", "invalid number at line 1 column 23"},
      {"[{\"name\":\"a\",\"size\":-x}]", "invalid number at line 1 column 22"},
      {"[{\"name\":\"a\",\"size\":1e400}]", "number out of range at line 1 column 25"},
      {"[{\"name\":\"\\udc00\",\"size\":1}]", "invalid unicode code point at line 1 column 16"},
      {"[{\"name\":\"\xff\",\"size\":1}]", "invalid unicode code point at line 1 column 12"},
      {"[{\"name\":\"a\x01\",\"size\":1}]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"[{\"name\":\"\\ud800x\",\"size\":1}]",
       "lone leading surrogate in hex escape at line 1 column 17"},
      {"[{\"name\":\"\\u12x4\",\"size\":1}]", "unexpected end of hex escape at line 1 column 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err<std::vector<Item>>(c.input), c.error) << c.input;
  }
}

// Types end most nesting before any limit does. Of the 200 brackets read as a list of Item, the
// first opens the list and the second an Item in array form; the third stands where the name
// should be, so the error names a string and column 2, the last byte taken. Values under unknown
// keys have no depth limit at all.
TEST(JsonSyntax, RecursionLimitForReadValuesOnly) {
  using Nested = std::vector<std::vector<std::vector<int32_t>>>;
  EXPECT_EQ(err<Nested>("[[[1]]]"), "<ok>");
  // 127 levels of read lists are fine, the 128th is refused.
  EXPECT_EQ(err<std::vector<Item>>(std::string(200, '[')),
            "invalid type: sequence, expected a string at line 1 column 2");
  // A skipped value may nest to any depth; this one is 100,000 levels.
  std::string skipped = "{\"name\":\"a\",\"size\":1,\"x\":" + std::string(100000, '[') +
                        std::string(100000, ']') + "}";
  EXPECT_EQ(err<Item>(skipped), "<ok>");
  std::string eof_skipped = "{\"x\":" + std::string(10 * 1024 * 1024, '[');
  // The column counts every byte: five for {"x": and 10 * 1024 * 1024 = 10485760 brackets make
  // 10485765. The error is the plain end of input, so the depth was never the problem.
  EXPECT_EQ(err<Item>(eof_skipped), "EOF while parsing a list at line 1 column 10485765");
}

TEST(JsonSyntax, RecursionLimitExceeded) {
  // Items nested in the list of Settings count: build 127 lists deep of lists.
  std::string in;
  for (int i = 0; i < 128; ++i) in += '[';
  // Four lists around a string: the fifth bracket meets the string, so this fails by type, far
  // from the 128 brackets given.
  auto r = kj::from_json<std::vector<std::vector<std::vector<std::vector<std::string>>>>>(in);
  ASSERT_FALSE(r);
  // Our own types stop at their depth with a type error; the limit itself needs deep read types.
  const std::string deep(200, '[');
  kj::Reader reader(deep);
  // Each call takes one bracket and none is closed, so the depth grows by one per call. The 127th
  // still succeeds and the 128th fails at column 128, having taken its bracket.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(reader.begin_array("a sequence"));
  EXPECT_FALSE(reader.begin_array("a sequence"));
  EXPECT_EQ(reader.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRecords, MeaningErrors) {
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Item with 2 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 1, expected struct Item with 2 elements at line 1 column 5"},
      {"[\"a\",1,2]", "trailing characters at line 1 column 8"},
      {"[\"a\",1,]", "trailing comma at line 1 column 8"},
      {"{\"name\":\"a\",\"name\":5}", "duplicate field `name` at line 1 column 18"},
      {"{\"Name\":\"a\",\"size\":5}", "missing field `name` at line 1 column 21"},
      {"{\"\\u006eame\":\"a\",\"size\":5}", "<ok>"},
      {"{\"name\":null,\"size\":5}",
       "invalid type: unit value, expected a string at line 1 column 12"},
      {"{\"name\":\"a\",\"size\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"{\"name\":\"a\",\"size\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {"{\"name\":\"a\",\"size\":18446744073709551615}", "<ok>"},
      {"{\"name\":\"a\",\"size\":18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 39"},
      {"{\"name\":\"a\",\"size\":\"1\"}",
       "invalid type: string \"1\", expected u64 at line 1 column 22"},
      {"{\"name\":[1],\"size\":1}", "invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"name\":{},\"size\":1}", "invalid type: map, expected a string at line 1 column 8"},
      {"{\"name\":true,\"size\":1}",
       "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"\"x\"", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
      {"{\"name\":\"a\",\"size\":1,\"x\":[1,]}", "trailing comma at line 1 column 29"},
      {"{\"name\":\"a\",\"size\":1,\"x\":{\"y\":[{}],\"z\":null}} ", "<ok>"},
      {"{\"name\":\"a\",\"size\":1} {}", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<Item>(c.input), c.error) << c.input;
}

TEST(JsonRecords, OptionalKeysAndArrayForm) {
  // An object may leave out last_error or set it to null, but naming it twice is an error even
  // when both are null. The array form has no keys to tell what is absent, so there all five
  // elements are required.
  const Case cases[] = {
      {"{\"active\":true,\"done\":1,\"total\":2,\"current\":\"x\"}", "<ok>"},
      {"{\"active\":true,\"done\":1,\"total\":2,\"current\":\"x\",\"last_error\":null}", "<ok>"},
      {"{\"active\":true,\"done\":1,\"total\":2,\"current\":\"x\",\"last_error\":null,\"last_"
       "error\":null}",
       "duplicate field `last_error` at line 1 column 78"},
      {"{\"done\":1,\"total\":2}", "missing field `active` at line 1 column 20"},
      {"[true,1,2,\"x\",null]", "<ok>"},
      {"[true,1,2,\"x\"]",
       "invalid length 4, expected struct Status with 5 elements at line 1 column 14"},
      {"{\"active\":true,\"done\":-1,\"total\":2,\"current\":\"x\"}",
       "invalid value: integer `-1`, expected usize at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<Status>(c.input), c.error) << c.input;
  EXPECT_EQ(err<OneKey>("[]"),
            "invalid length 0, expected struct OneKey with 1 element at line 1 column 2");
}

TEST(JsonRecords, AllDefaultRecords) {
  auto empty_obj = kj::from_json<Settings>("{}");
  ASSERT_TRUE(empty_obj);
  Settings expected;
  // A new Settings has version 1, but reading without that key gives 0 through on_missing. All
  // other members keep their defaults, and the empty array must give the same result.
  expected.version = 0;
  EXPECT_EQ(*empty_obj, expected);
  auto empty_arr = kj::from_json<Settings>("[]");
  ASSERT_TRUE(empty_arr);
  EXPECT_EQ(*empty_arr, expected);
  auto v1 = kj::from_json<Settings>("{\"version\":1}");
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, Settings{});
  // Each integer is checked against the width of its member: limit takes 255 and refuses 256, port
  // refuses 65536, year takes -2147483648 and refuses 2147483648. A 1.0 is not a whole number
  // here, as its spelling decides. An enum may also be an object with one name and null, and a
  // second name inside it is refused. Seven fields take at most seven elements, so the eighth is
  // trailing input.
  const Case cases[] = {
      {"{\"limit\":255}", "<ok>"},
      {"{\"limit\":256}", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"{\"limit\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"{\"limit\":1.0}", "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {"{\"limit\":\"1\"}", "invalid type: string \"1\", expected u8 at line 1 column 12"},
      {"{\"port\":65536}", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {"{\"year\":-2147483648}", "<ok>"},
      {"{\"year\":2147483648}",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {"{\"mode\":\"Year\"}",
       "unknown variant `Year`, expected one of `month`, `year`, `all` at line 1 column 14"},
      {"{\"mode\":{\"year\":null}}", "<ok>"},
      {"{\"mode\":{\"year\":1}}", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {"{\"mode\":3}", "expected value at line 1 column 9"},
      {"{\"mode\":{}}", "expected value at line 1 column 10"},
      {"{\"mode\":{\"year\":null,\"all\":null}}", "expected value at line 1 column 20"},
      {"{\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"secret\":null,\"secret\":null}", "duplicate field `secret` at line 1 column 23"},
      {"[1,3,8443,0,\"all\",null,[],5]", "trailing characters at line 1 column 27"},
      {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<Settings>(c.input), c.error) << c.input;
  auto mode = kj::from_json<Settings>("{\"mode\":{\"year\":null}}");
  ASSERT_TRUE(mode);
  // The object form must select the named value, not merely be accepted; the default would be
  // Month.
  EXPECT_EQ(mode->mode, Mode::Year);
}

TEST(JsonRecords, MapKeepsLaterValue) {
  // Map keys are data and not fields, so a repeated key is no error here, unlike in a record: the
  // later entry replaces the earlier one.
  auto m = kj::from_json<std::map<std::string, Item>>(
      "{\"a\":{\"name\":\"1\",\"size\":1},\"a\":{\"name\":\"2\",\"size\":2}}");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("a").name, "2");
  // The kind is refused before the bracket is taken, so no byte has been read and the column is 0.
  // The extra parentheses keep the macro from splitting the template arguments at the comma.
  EXPECT_EQ((err<std::map<std::string, Item>>("[]")),
            "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonStrings, EscapesAndUnicode) {
  auto s = kj::from_json<std::string>(R"("a\"b\\c\/d\b\f\n\r\t\u00e4\ud83c\udf10")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"b\\c/d\b\f\n\r\tä🌐");
  auto g = kj::from_json<Glyph>("{\"c\":\"ß\",\"maybe\":null}");
  ASSERT_TRUE(g);
  // The letter takes two bytes in UTF-8 and still counts as one character; "ab" and the empty
  // string below are refused.
  EXPECT_EQ(g->c, U'ß');
  EXPECT_FALSE(g->maybe);
  EXPECT_EQ(err<Glyph>("{\"c\":\"ab\",\"maybe\":null}"),
            "invalid value: string \"ab\", expected a character at line 1 column 9");
  EXPECT_EQ(err<Glyph>("{\"c\":\"\",\"maybe\":null}"),
            "invalid value: string \"\", expected a character at line 1 column 7");
  EXPECT_EQ(err<Glyph>("{\"c\":1,\"maybe\":null}"),
            "invalid type: integer `1`, expected a character at line 1 column 6");
  EXPECT_EQ(err<std::string>("\"a\nb\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
}

TEST(JsonWriter, GoldenBytes) {
  // Only quotes, backslashes and characters below 0x20 are escaped. Tab and line feed get their
  // short forms, the others four lowercase hex digits. 0x7f, the slash and all non-ASCII text go
  // out unchanged.
  EXPECT_EQ(kj::to_json(std::string("q\"b\\t\tn\n\x01\x1f\x1b\x7f/äß€–🌐")),
            "\"q\\\"b\\\\t\\tn\\n\\u0001\\u001f\\u001b\x7f/äß€–🌐\"");
  Settings s;
  s.items = {{"a", UINT64_MAX}, {"b", 0}};
  s.year = -5;
  // Compact output has no spaces, writes every field in tuple order, defaults included, and writes
  // an unset optional as null.
  EXPECT_EQ(
      kj::to_json(s),
      "{\"version\":1,\"limit\":3,\"port\":8443,\"year\":-5,\"mode\":\"month\",\"secret\":null,"
      "\"items\":[{\"name\":\"a\",\"size\":18446744073709551615},{\"name\":\"b\",\"size\":0}]}");
  EXPECT_EQ(kj::to_json(s, kj::Style::Pretty),
            "{\n  \"version\": 1,\n  \"limit\": 3,\n  \"port\": 8443,\n  \"year\": -5,\n"
            "  \"mode\": \"month\",\n  \"secret\": null,\n  \"items\": [\n    {\n"
            "      \"name\": \"a\",\n      \"size\": 18446744073709551615\n    },\n    {\n"
            "      \"name\": \"b\",\n      \"size\": 0\n    }\n  ]\n}");
  Settings empty;
  // The pretty style must keep an empty list on one line, without a line break between its
  // brackets.
  EXPECT_NE(kj::to_json(empty, kj::Style::Pretty).find("\"items\": []\n}"), std::string::npos);
  EXPECT_EQ(kj::to_json(std::vector<Item>{}, kj::Style::Pretty), "[]");
  EXPECT_EQ(kj::to_json(std::map<std::string, Item>{}), "{}");
}

TEST(JsonWriter, RoundTrip) {
  Settings s;
  s.secret = "x\"y";
  s.mode = Mode::All;
  s.items = {{"ä b", 7}};
  // Both styles must read back to the same value. The quote in secret and the non-ASCII name send
  // escaping and plain UTF-8 through writer and reader.
  for (auto style : {kj::Style::Compact, kj::Style::Pretty}) {
    auto back = kj::from_json<Settings>(kj::to_json(s, style));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

}  // namespace

namespace {

// The fault beside the text, one case per kind: what it is, where, and what it concerns.
TEST(JsonRecords, TheFaultIsAValue) {
  using Kind = kj::Fault::Kind;
  // For a missing or duplicate field, subject holds the field's name and path stops at the record
  // around it. For the other kinds below subject is empty, and path leads to the value itself, as
  // in [0].size.
  struct FaultCase {
    const char* input;
    Kind kind;
    const char* path;
    const char* subject;
    std::size_t line, column;
  };
  const FaultCase cases[] = {
      {"[{\"name\":\"a\"}]", Kind::MissingField, "[0]", "size", 1, 13},
      {"[{\"name\":\"a\",\"name\":\"b\",\"size\":1}]", Kind::DuplicateField, "[0]", "name", 1, 19},
      {"[[\"a\"]]", Kind::InvalidLength, "[0]", "", 1, 6},
      {"[{\"name\":\"a\",\"size\":\"1\"}]", Kind::Mismatch, "[0].size", "", 1, 23},
      {"[{\"name\":\"a\",\n\"size\":", Kind::UnexpectedEnd, "[0].size", "", 2, 7},
      {"[{\"name\":\"a\",\"size\":#}]", Kind::ExpectedValue, "[0].size", "", 1, 21},
      {"[] x", Kind::TrailingCharacters, "", "", 1, 4},
      {"[{\"name\":\"a\\q\",\"size\":1}]", Kind::Syntax, "[0].name", "", 1, 13},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.input);
    kj::Reader r(c.input);
    std::vector<Item> items;
    // The value in "[] x" reads without error; the surplus text is only found by finish. When
    // read_value has failed already, finish is not called, and the fault belongs to the reading.
    EXPECT_FALSE(kj::read_value(r, items) && r.finish());
    ASSERT_TRUE(r.failed());
    const kj::Fault& f = r.fault();
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.subject, c.subject);
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.column, c.column);
    // The detail about expected and found kinds is present for a mismatch and for no other kind.
    EXPECT_EQ(f.mismatch.has_value(), c.kind == Kind::Mismatch);
    // The text stays the reader's own and names the same place.
    EXPECT_TRUE(r.error().ends_with(" at line " + std::to_string(c.line) + " column " +
                                    std::to_string(c.column)))
        << r.error();
  }
  const std::string nested(200, '[');
  kj::Reader deep(nested);
  // Takes brackets until one is refused. The 200 given are more than the limit allows, so the loop
  // ends at the depth limit and not at the end of the input, which would be a fault of another
  // kind.
  while (deep.begin_array("a sequence")) {
  }
  EXPECT_EQ(deep.fault().kind, Kind::TooDeep);
}

}  // namespace

/*
 * Checks how JSON text becomes a document, how top-level members are read out of it, and how a
 * "result" member turns into a dashboard list. Parsing comes first and either fails with a message
 * or yields a document; a member lookup on it then reports a kind, and a missing member is the
 * kind Absent rather than an error. The list tests feed such a member straight into the dashboard
 * conversion.
 */
#include <gtest/gtest.h>

#include "homeassistant/homeassistant.hpp"
#include "homeassistant/json_members.hpp"

namespace ha = korvendal::homeassistant;
using ha::JsonKind;

namespace {

// On a parse failure the expectation is recorded and a null document comes back, so the caller
// goes on without dereferencing an empty result.
ha::JsonDocument doc(std::string text) {
  auto d = ha::JsonDocument::parse(std::move(text));
  EXPECT_TRUE(d.has_value()) << d.error();
  return d ? std::move(*d) : ha::JsonDocument::null();
}

TEST(HaJsonDocument, RefusesMalformedTextWithTheReadersMessage) {
  for (const char* bad : {"", "<html>", "{\"a\":1", "{\"a\":1} x", "{\"a\" 1}", "[1,]", "nul",
                          "{\"a\":01}", "\"\\x\""}) {
    auto d = ha::JsonDocument::parse(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_NE(d.error().find(" at line "), std::string::npos) << d.error();
  }
}

TEST(HaJsonDocument, TellsTheKindOfEachMember) {
  // A fraction or exponent makes a Number even when the value is whole, and so does an integer too
  // large for 64 bits.
  const struct {
    const char* value;
    JsonKind kind;
  } cases[] = {
      {"1", JsonKind::Integer},    {"-7", JsonKind::Integer},
      {"1.0", JsonKind::Number},   {"1e0", JsonKind::Number},
      {"1E2", JsonKind::Number},   {"99999999999999999999", JsonKind::Number},
      {"\"1\"", JsonKind::String}, {"true", JsonKind::Bool},
      {"false", JsonKind::Bool},   {"null", JsonKind::Null},
      {"[1,{}]", JsonKind::Array}, {"{\"x\":[]}", JsonKind::Object},
  };
  for (const auto& c : cases) {
    // The nested "id":5 must not be taken for the wanted member, and the blanks around the value
    // must not end up in raw.
    const auto d = doc(std::string("{\"other\":[1,2,{\"id\":5}],\"id\": ") + c.value + " }");
    const ha::JsonMember m = d.member("id");
    EXPECT_EQ(m.kind, c.kind) << c.value;
    EXPECT_EQ(m.raw, c.value);
  }
  EXPECT_EQ(doc(R"({"id":1})").member("id").integer, 1);
  EXPECT_EQ(doc(R"({"id":-9223372036854775808})").member("id").integer, INT64_MIN);
  EXPECT_TRUE(doc(R"({"ok":true})").member("ok").boolean);
}

TEST(HaJsonDocument, PicksTopLevelMembersOnlyAndTheLastOfRepeatedKeys) {
  const auto d = doc(R"({"type":"auth_invalid","nested":{"flow_id":"x"},"type":"auth_ok"})");
  // Results come in the order of the names asked for, whatever the order in the text.
  const auto m = d.members({"type", "flow_id", "missing"});
  EXPECT_TRUE(m[0].is_string("auth_ok"));
  EXPECT_EQ(m[1].kind, JsonKind::Absent);
  EXPECT_EQ(m[2].kind, JsonKind::Absent);
  EXPECT_EQ(doc(R"({"s":"a\u00e9\"\\b"})").member("s").string, "aé\"\\b");
  for (const char* not_object : {"[{\"type\":\"auth_ok\"}]", "\"auth_ok\"", "null", "7"}) {
    EXPECT_EQ(doc(not_object).member("type").kind, JsonKind::Absent) << not_object;
  }
  EXPECT_EQ(ha::JsonDocument::null().member("type").kind, JsonKind::Absent);
}

TEST(HaJsonDocument, SkipsDeeplyNestedValuesItDoesNotNeed) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const auto d = doc("{\"x\":" + deep + ",\"type\":\"auth_ok\"}");
  EXPECT_TRUE(d.member("type").is_string("auth_ok"));
}

TEST(HaDashboardsFromResult, KeepsOrderAndDropsEntriesWithoutUrlPath) {
  const auto d = doc(R"({"result":[
      {"url_path":"a","title":"A"},
      {"url_path":"","title":"leer"},
      {"title":"ohne Pfad"},
      {"url_path":5,"title":"Zahl"},
      "text", null, [1], 3,
      {"url_path":"b"},
      {"url_path":"a","title":7},
      {"url_path":"c","title":"C <&>","extra":{"deep":[1,{"url_path":"z"}]}},
      {"url_path":"d","url_path":"e","title":null}
    ]})");
  // Duplicate paths stay. A title that is missing, null or a number becomes empty without costing
  // the entry, and the repeated key "d", "e" yields "e".
  const std::vector<ha::HaDashboard> expected = {
      {"A", "a"}, {"", "b"}, {"", "a"}, {"C <&>", "c"}, {"", "e"}};
  EXPECT_EQ(ha::dashboards_from_result(d.member("result")), expected);
}

TEST(HaDashboardsFromResult, AnythingButAnArrayGivesNothing) {
  // The last text has no "result" at all, so an Absent member goes in and must also give an empty
  // list.
  for (const char* text : {R"({"result":[]})", R"({"result":{}})", R"({"result":null})",
                           R"({"result":"a"})", R"({"other":[{"url_path":"a"}]})"}) {
    EXPECT_TRUE(ha::dashboards_from_result(doc(text).member("result")).empty()) << text;
  }
}

}  // namespace

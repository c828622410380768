/*
 * Picks named top-level members out of JSON text with a streaming reader, without building a tree.
 * walk does the work for both uses: JsonDocument::parse runs it with no names, purely as a check,
 * and members runs it again over the stored text to fetch values. dashboards_from_result applies
 * walk to each array element in turn. The `raw` views point into the text that was walked, so that
 * text must outlive them.
 */
#include "homeassistant/json_members.hpp"

#include <charconv>

#include "homeassistant/homeassistant.hpp"
#include "json/json.hpp"

namespace korvendal::homeassistant {
namespace {

// Reads one value at the reader's position into `m`.
bool read_member(json::Reader& r, std::string_view doc, JsonMember& m) {
  // Clears what an earlier occurrence of the same key left, so the last one counts as a whole.
  m = JsonMember{};
  const int c = r.peek_ws();
  const std::size_t start = r.position();
  if (c == '"') {
    m.kind = JsonKind::String;
    if (!r.read_string(m.string)) return false;
  } else {
    if (!r.skip_value()) return false;
    const std::string_view raw = doc.substr(start, r.position() - start);
    if (c == '{') {
      m.kind = JsonKind::Object;
    } else if (c == '[') {
      m.kind = JsonKind::Array;
    } else if (raw == "null") {
      m.kind = JsonKind::Null;
    } else if (raw == "true" || raw == "false") {
      // Must be tested before the search for ".eE" below, since "true" and "false" both contain an
      // "e".
      m.kind = JsonKind::Bool;
      m.boolean = raw == "true";
    } else if (raw.find_first_of(".eE") != std::string_view::npos) {
      // Judged by spelling, not value: 1.0 and 1e0 are Number, so neither matches an id of 1.
      m.kind = JsonKind::Number;
    } else {
      // An integer; one beyond 64 bits signed cannot equal any id we look for.
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), m.integer);
      // 9223372036854775807 is still an Integer; one more overflows from_chars and becomes a
      // Number.
      m.kind = ec == std::errc{} && end == raw.data() + raw.size() ? JsonKind::Integer
                                                                   : JsonKind::Number;
    }
  }
  m.raw = doc.substr(start, r.position() - start);
  return true;
}

// Walks one whole document: picks `names` from a top-level object into `out`
// (same order), checks everything else for well-formedness. Returns false with
// the reader's error recorded.
bool walk(json::Reader& r, std::string_view doc, std::initializer_list<std::string_view> names,
          std::vector<JsonMember>& out) {
  // Resets every slot, so a vector reused across calls carries nothing over and names not found
  // stay Absent.
  out.assign(names.size(), JsonMember{});
  const int c = r.peek_ws();
  if (c != '{') {
    if (!r.skip_value()) return false;
    return r.finish();
  }
  const bool read = json::for_each_member(r, "a map", [&](const std::string& key) {
    std::size_t index = 0;
    for (const std::string_view name : names) {
      if (name == key) return read_member(r, doc, out[index]);
      ++index;
    }
    // The callback has to consume the value of each key, wanted or not, before the reader can go
    // on to the next.
    return r.skip_value();
  });
  return read && r.finish();
}

}  // namespace

std::expected<JsonDocument, std::string> JsonDocument::parse(std::string text) {
  json::Reader r(text);
  std::vector<JsonMember> none;
  if (!walk(r, text, {}, none)) return std::unexpected(r.error());
  return JsonDocument(std::move(text));
}

JsonDocument JsonDocument::null() {
  return JsonDocument("null");
}

std::vector<JsonMember> JsonDocument::members(std::initializer_list<std::string_view> names) const {
  // Each call walks the whole text again, so ask for several names in one call.
  json::Reader r(text_);
  std::vector<JsonMember> out;
  if (!walk(r, text_, names, out)) out.assign(names.size(), JsonMember{});  // cannot happen
  return out;
}

JsonMember JsonDocument::member(std::string_view name) const {
  return std::move(members({name}).front());
}

std::vector<HaDashboard> dashboards_from_result(const JsonMember& result) {
  std::vector<HaDashboard> list;
  if (result.kind != JsonKind::Array) return list;
  json::Reader r(result.raw);
  if (!r.begin_array("a sequence")) return list;
  std::vector<JsonMember> fields;
  for (;;) {
    bool has = false;
    if (!r.next_element(has) || !has) break;
    const std::size_t start = r.position();
    if (!r.skip_value()) break;
    // The element alone is a document of its own.
    const std::string_view element = result.raw.substr(start, r.position() - start);
    json::Reader er(element);
    // An element that is no object passes walk with both fields Absent and is dropped by the next
    // test. [{"url_path":"a","title":null},{"title":"b"},5] gives one dashboard, with path "a" and
    // an empty title.
    if (!walk(er, element, {"url_path", "title"}, fields)) continue;
    if (!fields[0].is_string() || fields[0].string.empty()) continue;
    list.push_back(HaDashboard{fields[1].is_string() ? std::move(fields[1].string) : std::string(),
                               std::move(fields[0].string)});
  }
  return list;
}

}  // namespace korvendal::homeassistant

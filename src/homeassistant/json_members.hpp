#pragma once
// Reading the few members this client needs from Home Assistant's JSON replies.
//
// The replies are loose: a member may be missing or of any kind, and the caller
// decides per member ("must be a string", "an integer equal to 1"). So instead of
// typed records, a whole document is checked once for well-formedness and the
// wanted top-level members are picked out with their kind; everything else is
// skipped without being kept.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvendal::homeassistant {

struct HaDashboard;

enum class JsonKind { Absent, Null, Bool, Integer, Number, String, Array, Object };

struct JsonMember {
  JsonKind kind = JsonKind::Absent;
  std::string string;        // kind String: the decoded text
  bool boolean = false;      // kind Bool
  std::int64_t integer = 0;  // kind Integer: no fraction or exponent, fits 64 bits signed
  std::string_view raw;      // the member's JSON text, a view into the document

  bool is_string() const { return kind == JsonKind::String; }
  bool is_string(std::string_view s) const { return kind == JsonKind::String && string == s; }
};

// A well-formed JSON document of any kind.
class JsonDocument {
 public:
  // Fails with the JSON reader's error text.
  static std::expected<JsonDocument, std::string> parse(std::string text);
  // The document `null` (what unparsable WebSocket text counts as).
  static JsonDocument null();

  const std::string& text() const { return text_; }
  // The named top-level members, in the order asked; all Absent unless the
  // document is an object. A repeated key: the last one counts. The members'
  // `raw` views live as long as this document.
  std::vector<JsonMember> members(std::initializer_list<std::string_view> names) const;
  JsonMember member(std::string_view name) const;

 private:
  explicit JsonDocument(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The dashboards of a `lovelace/dashboards/list` result: the elements of an
// array in order, each with its string `url_path` and `title` (else empty);
// elements without a non-empty string `url_path` are left out. Anything but an
// array gives an empty list.
std::vector<HaDashboard> dashboards_from_result(const JsonMember& result);

}  // namespace korvendal::homeassistant

/*
 * Builds the German wording for a value that did not fit: mismatch_words joins what was expected
 * and what was found, as in "erwartet einen Text, gefunden wurde die Zahl 5". expected_text
 * prefers the list of allowed choices and otherwise translates the expected type, while found_text
 * puts a noun before strings and numbers and leaves the rest to found_value. Nothing is changed in
 * the Mismatch, and the only shared data is a constant word table.
 */
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json.hpp"

namespace korvendal::json {

namespace {

// What a value expects, after "erwartet".
std::string expected_text(const json::Mismatch& m) {
  if (!m.choices.empty()) {
    std::string out = m.choices.size() == 1 ? "den Wert " : "einen der Werte ";
    for (std::size_t i = 0; i < m.choices.size(); ++i) {
      if (i > 0) out += ", ";
      out += "„" + m.choices[i] + "“";
    }
    return out;
  }
  static const std::unordered_map<std::string_view, std::string_view> kWords = {
      {"u8", "eine ganze Zahl von 0 bis 255"},
      {"u16", "eine ganze Zahl von 0 bis 65535"},
      {"u32", "eine ganze Zahl von 0 bis 4294967295"},
      {"u64", "eine ganze Zahl ab 0"},
      {"usize", "eine ganze Zahl ab 0"},
      {"i32", "eine ganze Zahl von -2147483648 bis 2147483647"},
      {"i64", "eine ganze Zahl"},
      {"a string", "einen Text"},
      {"a boolean", "true oder false"},
      {"a character", "ein einzelnes Zeichen"},
      {"a sequence", "eine Liste"},
      {"a map", "ein Objekt"},
      {"unit", "null"}};
  // Matched by exact spelling, so the keys must stay equal to the texts the reader notes as
  // expected, such as "a string".
  if (auto it = kWords.find(m.expected); it != kWords.end()) return std::string(it->second);
  return "ein Objekt";  // a section of the configuration
}

// What was found instead, after "gefunden wurde".
std::string found_text(const json::Mismatch& m) {
  using Found = json::Mismatch::Found;
  switch (m.found) {
    case Found::String:
      return "der Text " + found_value(m);
    case Found::Integer:
    case Found::Float:
      // The literal is empty when the reader judged the value by its first byte alone, as
      // read_variant_name does.
      return m.literal.empty() ? "eine Zahl" : "die Zahl " + m.literal;
    default:
      return found_value(m);
  }
}

}  // namespace

std::string found_value(const Mismatch& m) {
  using Found = json::Mismatch::Found;
  switch (m.found) {
    case Found::Null:
      return "null";
    case Found::Boolean:
      return m.literal;
    case Found::String: {
      // A long text is shown by its start.
      std::string shown = m.literal;
      if (shown.size() > 40) {
        // The limit counts bytes, so the cut backs over continuation bytes to a character's start:
        // with a two-byte character at bytes 39 and 40, end becomes 39.
        std::size_t end = 40;
        while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
        shown.resize(end);
        shown += "…";
      }
      return "„" + shown + "“";
    }
    case Found::Integer:
    case Found::Float:
      return m.literal.empty() ? "eine Zahl" : m.literal;
    case Found::Sequence:
      return "eine Liste";
    case Found::Map:
      return "ein Objekt";
    case Found::Other:
      break;
  }
  return "etwas anderes";
}

std::string mismatch_words(const Mismatch& mismatch) {
  return "erwartet " + expected_text(mismatch) + ", gefunden wurde " + found_text(mismatch);
}

}  // namespace korvendal::json

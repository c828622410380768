#pragma once
// The backslash escapes of JSON strings, one table for reading and writing them.
#include <optional>

namespace korvendal::json::detail {

// The letters after a backslash and the characters they stand for ("\u" aside).
struct ShortEscape {
  char letter;
  char character;
};
inline constexpr ShortEscape kShortEscapes[] = {
    {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
    {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
};

// What `\letter` stands for; none when it is no short escape.
constexpr std::optional<char> unescaped(char letter) {
  for (const ShortEscape& e : kShortEscapes) {
    if (e.letter == letter) return e.character;
  }
  return std::nullopt;
}

// The letter a character is written with after a backslash; none when it is written as it
// is or as \u00XX. `/` is read escaped but never written so.
constexpr std::optional<char> escape_letter(char character) {
  if (character == '/') return std::nullopt;
  for (const ShortEscape& e : kShortEscapes) {
    if (e.character == character) return e.letter;
  }
  return std::nullopt;
}

}  // namespace korvendal::json::detail

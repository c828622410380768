#pragma once
// The on-screen keyboard of the settings login without Qt: the German QWERTZ key lists, the
// labels under shift, and the two edits of the typed password text.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::gui::logic {

// The character keys of the first four rows, one key per character ("ü", "ö", "ä" are the
// precomposed U+00FC, U+00F6, U+00E4).
inline constexpr std::array<std::string_view, 4> kKeyboardRows{"1234567890", "qwertzuiopü",
                                                               "asdfghjklöä", "yxcvbnm"};
inline constexpr std::string_view kShiftLabel = "⇧";
inline constexpr std::string_view kBackspaceLabel = "⌫";
inline constexpr std::string_view kSpaceLabel = "Leertaste";
inline constexpr std::string_view kSpaceText = " ";

enum class KeyKind { Character, Shift, Backspace, Space };
struct KeyboardKey {
  KeyKind kind = KeyKind::Character;
  std::string entry;  // the character of a character key, else empty
  bool operator==(const KeyboardKey&) const = default;
};

// The keys of row `row` (0-based, 0..3) as one text per character.
std::vector<std::string> keyboard_row_entries(std::size_t row);

// The five rows in order: 10 digits; 11 letters; 11 letters; shift, 7 letters, backspace;
// the space bar.
std::vector<std::vector<KeyboardKey>> keyboard_layout();

// What a character key shows and sends: rows 1–3 (letters) in the full Unicode upper case
// while shift is on; row 0 (digits) always its entry.
std::string key_label(std::size_t row, std::string_view entry, bool shift);

// Appends a key's text unchanged (no length limit).
void append_key_text(std::string& text, std::string_view key_text);

// Removes the last Unicode scalar value (one to four bytes); an empty text stays empty.
void remove_last_code_point(std::string& text);

}  // namespace korvendal::gui::logic

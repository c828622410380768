/*
 * Builds the key rows of the on-screen keyboard, their labels under shift, and the edits of the
 * typed text. Text is cut at code points and not at bytes, since the umlauts take two bytes each
 * in UTF-8.
 */
#include "gui/logic/keyboard.hpp"

#include "util/unicode.hpp"

namespace korvendal::gui::logic {

std::vector<std::string> keyboard_row_entries(std::size_t row) {
  std::vector<std::string> keys;
  if (row >= kKeyboardRows.size()) return keys;
  const std::string_view text = kKeyboardRows[row];
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Moves `pos` behind one character, so start..pos is one key: "qwertzuiopü" has 12 bytes but
    // gives 11 keys.
    util::next_code_point(text, pos);
    keys.emplace_back(text.substr(start, pos - start));
  }
  return keys;
}

std::vector<std::vector<KeyboardKey>> keyboard_layout() {
  std::vector<std::vector<KeyboardKey>> rows;
  for (std::size_t r = 0; r < kKeyboardRows.size(); ++r) {
    std::vector<KeyboardKey> row;
    // Index 3 is the "yxcvbnm" row, the one framed by shift and backspace.
    if (r == 3) row.push_back({KeyKind::Shift, {}});
    for (auto& entry : keyboard_row_entries(r)) {
      row.push_back({KeyKind::Character, std::move(entry)});
    }
    if (r == 3) row.push_back({KeyKind::Backspace, {}});
    rows.push_back(std::move(row));
  }
  rows.push_back({{KeyKind::Space, {}}});
  return rows;
}

std::string key_label(std::size_t row, std::string_view entry, bool shift) {
  if (row == 0 || !shift) return std::string(entry);
  return util::to_upper(entry);
}

void append_key_text(std::string& text, std::string_view key_text) {
  text.append(key_text);
}

void remove_last_code_point(std::string& text) {
  if (text.empty()) return;
  std::size_t end = text.size();
  // Moves `end` back to the start of the last character: "aü" goes from 3 bytes to 1.
  util::previous_code_point(text, end);
  text.resize(end);
}

}  // namespace korvendal::gui::logic

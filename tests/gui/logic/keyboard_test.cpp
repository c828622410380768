/*
 * Pins the on-screen keyboard's German layout, its labels and its edits to UTF-8 text. A row entry
 * goes through key_label, which applies Shift, and the resulting label is appended to the text;
 * removal takes one code point off the end, however many bytes it has.
 */
#include "gui/logic/keyboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvendal::gui::logic;

TEST(Keyboard, LayoutRowsOf10_11_11_9_1) {
  const auto rows = keyboard_layout();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].size(), 10u);
  EXPECT_EQ(rows[1].size(), 11u);
  EXPECT_EQ(rows[2].size(), 11u);
  EXPECT_EQ(rows[3].size(), 9u);
  EXPECT_EQ(rows[4].size(), 1u);
  // Shift and Backspace frame this row's seven letters, which makes nine keys; the letters
  // therefore start at index 1.
  EXPECT_EQ(rows[3].front().kind, KeyKind::Shift);
  EXPECT_EQ(rows[3][1], (KeyboardKey{KeyKind::Character, "y"}));
  EXPECT_EQ(rows[3][7], (KeyboardKey{KeyKind::Character, "m"}));
  EXPECT_EQ(rows[3].back().kind, KeyKind::Backspace);
  EXPECT_EQ(rows[4].front().kind, KeyKind::Space);
  EXPECT_EQ(keyboard_row_entries(1).back(), "\u00fc");
  EXPECT_EQ(keyboard_row_entries(2)[9], "\u00f6");
  EXPECT_EQ(keyboard_row_entries(2)[10], "\u00e4");
  // The space bar is a key in the layout but has no character entry, so this row is empty here.
  EXPECT_TRUE(keyboard_row_entries(4).empty());
  EXPECT_EQ(kShiftLabel, "\u21e7");
  EXPECT_EQ(kBackspaceLabel, "\u232b");
}

TEST(Keyboard, ShiftRelabelsEveryLetterAndNoDigit) {
  const std::vector<std::string> upper{"QWERTZUIOP\u00dc", "ASDFGHJKL\u00d6\u00c4", "YXCVBNM"};
  std::size_t letters = 0;
  for (std::size_t row = 1; row <= 3; ++row) {
    std::string shifted;
    std::string plain;
    // Entries are strings and not single chars because the umlauts take two bytes in UTF-8. The
    // rows hold 11 + 11 + 7 = 29 letters.
    for (const auto& entry : keyboard_row_entries(row)) {
      shifted += key_label(row, entry, true);
      plain += key_label(row, entry, false);
      ++letters;
    }
    EXPECT_EQ(shifted, upper[row - 1]);
    EXPECT_EQ(plain, kKeyboardRows[row]);
  }
  EXPECT_EQ(letters, 29u);
  for (const auto& digit : keyboard_row_entries(0)) {
    EXPECT_EQ(key_label(0, digit, true), digit);
    EXPECT_EQ(key_label(0, digit, false), digit);
  }
}

TEST(Keyboard, BackspaceRemovesOneCodePoint) {
  struct Case {
    std::string before, after;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"a", ""},
      {"ab", "a"},
      {"g\u00fc", "g"},  // ü: two bytes, one step
      {"\u00fc", ""},
      {"x\u20ac", "x"},        // three bytes
      {"pw\U0001F600", "pw"},  // emoji outside the BMP: four bytes, one step
      {"\U0001F600\U0001F600", "\U0001F600"},
      {"u\u0308", "u"},  // a combining mark is its own scalar value
  };
  for (const auto& c : cases) {
    std::string text = c.before;
    remove_last_code_point(text);
    EXPECT_EQ(text, c.after) << c.before;
  }
}

TEST(Keyboard, TypingAppendsUnchanged) {
  std::string text;
  append_key_text(text, key_label(1, "\u00fc", true));
  append_key_text(text, kSpaceText);
  append_key_text(text, "1");
  EXPECT_EQ(text, "\u00dc 1");
  // Three removals empty the text although it has four bytes, since Ü counts as one step.
  remove_last_code_point(text);
  remove_last_code_point(text);
  remove_last_code_point(text);
  EXPECT_EQ(text, "");
}

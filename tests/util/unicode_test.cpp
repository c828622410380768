#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvendal::util {
namespace {

TEST(UnicodeCase, FullMappingBothWays) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      {"Predigt.MP3", "predigt.mp3", "PREDIGT.MP3"},
      {"Straße", "straße", "STRASSE"},  // ß has no single upper-case form
      {"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ"},
      {"İ", "i\xCC\x87", "İ"},   // dotted capital I lowers to i + combining dot
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},  // final sigma
      {"", "", ""},
      {"1.JSON", "1.json", "1.JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

TEST(UnicodeCase, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(to_lower("A\xFF"
                     "B"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(UnicodeProperties, WhiteSpaceAndAlphabetic) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2003',
                     U'\u3000', U'\u2028'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'_', U'\u200B', U'\uFEFF', U'0'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(is_alphabetic(U'A'));
  EXPECT_TRUE(is_alphabetic(U'ä'));
  EXPECT_TRUE(is_alphabetic(U'ß'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_FALSE(is_alphabetic(U'.'));
}

TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u00A0\u3000Abend\u2003"), "Abend");
  EXPECT_EQ(trim(" \u200Bx "), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_start("  x  "), "x  ");
  EXPECT_EQ(trim_end("  x  "), "  x");
  EXPECT_EQ(trim(" \xFF "), "\xFF");  // invalid bytes stay
}

TEST(Utf8, ValidationAndTrimOfProtocolLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"Grüße – „x“", true},
      {"\xf0\x9f\x8e\xb5", true},
      {"\xff", false},
      {"\xc3\x28", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(s), ok) << ::testing::PrintToString(s);
  EXPECT_EQ(trim(" \t\r\n\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8\n"), "x y");
  EXPECT_EQ(trim("\xc2\xa0"), "");
  EXPECT_EQ(trim("ä"), "ä");
}

TEST(UnicodeWords, SplitsAtAnyWhiteSpaceRun) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_words("  Konferenz \t Tag\u00A0\u00A02  "), (V{"Konferenz", "Tag", "2"}));
  EXPECT_EQ(split_words(""), V{});
  EXPECT_EQ(split_words(" \n "), V{});
  EXPECT_EQ(split_words("eins"), V{"eins"});
}

TEST(UnicodeLossy, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one U+FFFD
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},  // a surrogate: each byte on its own
      {"\xC0\xAF", r + r},          // overlong
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Grüße"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(UnicodeLossy, StreamJoinsSequencesCutBetweenPieces) {
  const std::string text =
      "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB5\xFF"
      "b\xE2\x82";
  const std::string whole = to_utf8_lossy(text);
  // Every way of cutting the text into three pieces gives the same result.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    for (std::size_t j = i; j <= text.size(); ++j) {
      Utf8LossyStream stream;
      std::string out;
      stream.feed(std::string_view(text).substr(0, i), out);
      stream.feed(std::string_view(text).substr(i, j - i), out);
      stream.feed(std::string_view(text).substr(j), out);
      stream.finish(out);
      EXPECT_EQ(out, whole) << i << "," << j;
    }
  }
}

TEST(UnicodeCodePoints, DecodeAndEncode) {
  const std::string s = "aä€🎵";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(s, pos), U'a');
  EXPECT_EQ(next_code_point(s, pos), U'ä');
  EXPECT_EQ(next_code_point(s, pos), U'€');
  EXPECT_EQ(next_code_point(s, pos), U'🎵');
  EXPECT_EQ(pos, s.size());
  std::size_t end = s.size();
  EXPECT_EQ(previous_code_point(s, end), U'🎵');
  EXPECT_EQ(end, 6u);
  EXPECT_EQ(code_point_count(s), 4u);
  std::string out;
  append_utf8(out, U'ß');
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "ß\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvendal::util

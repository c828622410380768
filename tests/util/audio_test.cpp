#include "util/audio.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <string_view>

using korvendal::util::is_audio_name;

namespace {

TEST(IsAudioName, Table) {
  for (const char* yes : {"Predigt.MP3", "x.flac", "a.wav", "b.M4A", "c.ogg", "d.aac", ".mp3",
                          "Gottesdienste/2024/01 Predigt.mp3", "Übung.Mp3"}) {
    EXPECT_TRUE(is_audio_name(yes)) << yes;
  }
  for (const char* no : {"mp3", ".fla", "a.mp4", "", "x.flac ", "a.txt", "mp3.json"}) {
    EXPECT_FALSE(is_audio_name(no)) << no;
  }
}

// is_audio_name lower-cases ASCII only; that equals full Unicode lower-casing
// because no other character lower-cases to a character of the endings.
TEST(IsAudioName, NoNonAsciiCharacterLowerCasesIntoAnEnding) {
  const std::string endings = ".mp3wavogflc4";
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    icu::UnicodeString s(c);
    s.toLower(icu::Locale::getRoot());
    for (int32_t i = 0; i < s.length(); ++i) {
      char16_t u = s.charAt(i);
      ASSERT_FALSE(u < 0x80 && endings.find(static_cast<char>(u)) != std::string::npos)
          << "U+" << std::hex << c;
    }
  }
}

TEST(IsAudioName, FileNames) {
  for (std::string_view yes :
       {"a.mp3", "A.MP3", "x.Flac", "t.aac", "x.wav", "b.m4a", "c.ogg", ".mp3", "Lied.MP3"}) {
    EXPECT_TRUE(is_audio_name(yes)) << yes;
  }
  for (std::string_view no :
       {"mp3", "a.mp4", "cover.jpg", "Gottesdienst.json", "a.txt", "a.mp3.part", ""}) {
    EXPECT_FALSE(is_audio_name(no)) << no;
  }
}

}  // namespace

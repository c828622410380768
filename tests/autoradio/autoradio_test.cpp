/*
 * Pins down how album folders and track files are named on copying, as plain tables of input and
 * expected result. number_files sorts the file names and numbers them, and copy_target_names turns
 * that list into source and target pairs. Its flag picks the layout: false gives a folder per
 * album with file names kept, true gives flat names with number, album and title. The flat names
 * follow the rules tested separately for file_name, sanitize and strip_track_number. The last test
 * covers names too long for FAT.
 */
#include "autoradio/autoradio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "util/unicode.hpp"

using namespace korvendal::autoradio;
using korvendal::fsops::CopyPair;
using ::testing::ElementsAre;

namespace {

TEST(AlbumDirName, Table) {
  // Both separators become "-", so an album can't open a subfolder or climb out with "..". Blanks
  // must be trimmed before leading dots are dropped: " .hidden " first becomes ".hidden", then
  // "hidden". Whatever ends up empty falls back to "Album".
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-12 Gottesdienst", "2024-05-12 Gottesdienst"},
      {"AC/DC", "AC-DC"},
      {"a\\b", "a-b"},
      {"../x", "-x"},
      {" .hidden ", "hidden"},
      {"", "Album"},
      {"   ", "Album"},
      {".", "Album"},
      {"...", "Album"},
      {"/Predigten/2024/", "-Predigten-2024-"},
      // Leading dots go before the second trim only; dots alone never name a folder.
      {". .", "Album"},
      {". ..", "Album"},
      {". .x", ".x"},
      {"\u00A0Feier\u3000", "Feier"},
  };
  for (auto [album, want] : cases) EXPECT_EQ(album_dir_name(album), want) << album;
}

TEST(NumberFiles, ByteOrderStableAndConsecutive) {
  auto n = number_files({"b.mp3", "a.mp3", "B.mp3", "10.mp3", "2.mp3", "a.mp3", "a"});
  // Bytes are compared, not numeric values or letters regardless of case: "10" comes before "2"
  // and "B" before "a". A duplicate name is kept and takes a number of its own.
  EXPECT_THAT(
      n, ElementsAre(NumberedFile{"10.mp3", 1}, NumberedFile{"2.mp3", 2}, NumberedFile{"B.mp3", 3},
                     NumberedFile{"a", 4}, NumberedFile{"a.mp3", 5}, NumberedFile{"a.mp3", 6},
                     NumberedFile{"b.mp3", 7}));
}

TEST(CopyTargetNames, PlainNames) {
  EXPECT_THAT(copy_target_names("2024-05-12 Gottesdienst", number_files({"b.mp3", "a.mp3"}), false),
              ElementsAre(CopyPair{"a.mp3", "2024-05-12 Gottesdienst/a.mp3"},
                          CopyPair{"b.mp3", "2024-05-12 Gottesdienst/b.mp3"}));
  // The colon survives here, while the car radio layout below turns it into "_".
  EXPECT_THAT(copy_target_names("", number_files({"x:y.mp3"}), false),
              ElementsAre(CopyPair{"x:y.mp3", "Album/x:y.mp3"}));
}

TEST(CopyTargetNames, CarRadioNames) {
  // The number comes from the sorted position, not from the old name: "Ansage.mp3" has none and
  // becomes 03. Old track numbers are dropped, so they don't appear twice.
  EXPECT_THAT(
      copy_target_names("Gottesdienst",
                        number_files({"02 Lied.mp3", "01 Predigt.mp3", "Ansage.mp3"}), true),
      ElementsAre(CopyPair{"01 Predigt.mp3", "01 Gottesdienst - Predigt.mp3"},
                  CopyPair{"02 Lied.mp3", "02 Gottesdienst - Lied.mp3"},
                  CopyPair{"Ansage.mp3", "03 Gottesdienst - Ansage.mp3"}));
  // The last dot splits off the extension. "...mp3" leaves only dots as its title, which sanitize
  // to nothing, and "dot." loses its dot because the extension is empty.
  EXPECT_THAT(
      copy_target_names("G", number_files({"noext", "dot.", "...mp3", "x:y.MP3"}), true),
      ElementsAre(CopyPair{"...mp3", "01 G - .mp3"}, CopyPair{"dot.", "02 G - dot"},
                  CopyPair{"noext", "03 G - noext"}, CopyPair{"x:y.MP3", "04 G - x_y.MP3"}));
}

TEST(CopyTargetNames, NumbersPast99) {
  std::vector<std::string> names;
  // Zero padding makes byte order match counting order; with "f10" sorting before "f2" the indexes
  // below would not line up.
  for (int i = 0; i < 120; ++i) names.push_back(fmt::format("f{:03}.mp3", i));
  auto pairs = copy_target_names("A", number_files(names), true);
  ASSERT_EQ(pairs.size(), 120u);
  EXPECT_EQ(pairs[0].target, "01 A - f000.mp3");
  EXPECT_EQ(pairs[98].target, "99 A - f098.mp3");
  // Two digits are a minimum width, so the number grows instead of being cut or wrapping.
  EXPECT_EQ(pairs[99].target, "100 A - f099.mp3");
  EXPECT_EQ(pairs[119].target, "120 A - f119.mp3");
}

TEST(FileName, Table) {
  EXPECT_EQ(file_name("Gottesdienst 12.05.", 3, "02 Predigt: Teil 1", "mp3"),
            "03 Gottesdienst 12.05 - Predigt_ Teil 1.mp3");
  // Leading dots of the extension are dropped before one is put back; an extension of dots alone
  // counts as none.
  EXPECT_EQ(file_name("A", 7, "x", "..ogg"), "07 A - x.ogg");
  EXPECT_EQ(file_name("A", 7, "x", "..."), "07 A - x");
  EXPECT_EQ(file_name("A", 1, "x", "Mp3"), "01 A - x.Mp3");
}

TEST(Sanitize, Table) {
  // Each forbidden character gives one "_", nine in a row here. Umlauts are spelled out only as
  // single code points. Unlike an album folder, an empty result stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Größe Übung", "Groesse Uebung"},
      {"Frage?", "Frage_"},
      {"a\"*/:<>?\\|b", "a_________b"},
      {"tab\there\nnl", "tab_here_nl"},
      {"ÄÖÜäöüß", "AeOeUeaeoeuess"},
      {"A\xCC\x88", "A\xCC\x88"},  // A + combining diaeresis stays
      {"x\x7F", "x\x7F"},
      {"  Titel.  ", "Titel"},
      {"Ende. .", "Ende."},  // last dot, then the blank; the first dot stays
      {"...", ""},
      {"é€", "é€"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitize(in), want) << in;
}

TEST(StripTrackNumber, Table) {
  // One to three digits followed by a blank count as a track number. Without a match the input
  // comes back untouched, leading blank included, and "12" stays because nothing would be left as
  // a title.
  const std::pair<const char*, const char*> cases[] = {
      {"01 Predigt", "Predigt"},
      {"  7   Lied", "Lied"},
      {"001 x", "x"},
      {"1234 Teil", "1234 Teil"},
      {"01-Predigt", "01-Predigt"},
      {"01. Predigt", "01. Predigt"},
      {"12", "12"},
      {"01 - Predigt", "- Predigt"},
      {" Titel", " Titel"},
      {"1\tx", "1\tx"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(strip_track_number(in), want) << in;
}

}  // namespace

namespace {

std::size_t units(std::string_view s) {
  return korvendal::util::utf16_length(s);
}

// Names over FAT's 255 UTF-16 units are cut in album and title; number and extension stay.
TEST(FileName, LongNamesFitFatKeepingNumberAndExtension) {
  struct Case {
    const char* what;
    std::string album, stem, ext;
  };
  const std::string note = "\xF0\x9D\x84\x9E";  // two UTF-16 units
  std::string notes;
  std::string euros;
  // 140 notes are 280 units, so a limit counted in code points would wrongly let them through.
  for (int i = 0; i < 140; ++i) notes += note;
  for (int i = 0; i < 300; ++i) euros += "€";
  const Case cases[] = {
      {"ASCII title", "Gottesdienst", std::string(300, 't'), "mp3"},
      {"ASCII album", std::string(300, 'a'), "Predigt", "flac"},
      {"three-byte letters", "Feier", euros, "mp3"},
      {"4-byte code points", "Feier", notes, "ogg"},
      {"no extension", "Feier", std::string(300, 'n'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = file_name(c.album, 7, c.stem, c.ext);
    const std::string b = file_name(c.album, 8, c.stem, c.ext);
    EXPECT_LE(units(a), 255u);
    // A two-unit character that no longer fits is dropped whole, which can leave a unit unused.
    // With "07 Feier - " (11) and ".ogg" (4), 240 units remain, or 120 notes.
    EXPECT_GE(units(a), 253u);  // cut no more than needed
    // Fails if a cut lands inside a multi-byte character such as "€".
    EXPECT_TRUE(korvendal::util::is_valid_utf8(a));
    EXPECT_TRUE(a.starts_with("07 ")) << a;
    EXPECT_TRUE(b.starts_with("08 ")) << b;
    EXPECT_TRUE(c.ext.empty() ? a.find('.') == std::string::npos : a.ends_with("." + c.ext)) << a;
    // Tracks with the same long title must not overwrite each other once cut; only the number
    // tells them apart.
    EXPECT_NE(a, b);
  }
  // What fits stays as it was.
  EXPECT_EQ(file_name("Gottesdienst", 3, std::string(230, 't'), "mp3"),
            "03 Gottesdienst - " + std::string(230, 't') + ".mp3");
}

}  // namespace

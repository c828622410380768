// Names the service builds from a user's name fit the file system, whatever the user's name.
#include "fsops/names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "util/unicode.hpp"

using korvendal::testing::TempDir;
using namespace korvendal::fsops;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kUmlaut = "ä";               // 2 bytes, 1 UTF-16 unit
const std::string kEuro = "€";                 // 3 bytes, 1 unit
const std::string kNote = "\xF0\x9D\x84\x9E";  // U+1D11E: 4 bytes, 2 units

TEST(Utf16Length, CountsAsFatDoes) {
  EXPECT_EQ(korvendal::util::utf16_length(""), 0u);
  EXPECT_EQ(korvendal::util::utf16_length("abc"), 3u);
  EXPECT_EQ(korvendal::util::utf16_length(kUmlaut + kEuro), 2u);
  EXPECT_EQ(korvendal::util::utf16_length(kNote + "x"), 3u);
  EXPECT_EQ(korvendal::util::utf16_length("\xFF\xFE"), 2u);  // each invalid byte one U+FFFD
}

struct FitCase {
  const char* what;
  std::string head, borrowed, tail;
  NameLimit limit;
  bool shortened;
};

TEST(FitName, FitsKeepsHeadAndTailAndCutsOnCodePoints) {
  const FitCase cases[] = {
      {"short name unchanged", ".", "a.mp3", ".korvendal-neu", kAnyFileSystem, false},
      {"240 bytes exactly at the limit", ".", repeat("a", 240), ".korvendal-neu", kAnyFileSystem,
       false},
      {"247 bytes beside", ".", repeat("a", 247), ".korvendal-neu", kAnyFileSystem, true},
      {"part file of 250 bytes", ".", repeat("b", 250), ".part-1a2b3c4d0", kAnyFileSystem, true},
      {"two-byte letters over bytes", ".", repeat(kUmlaut, 127), ".korvendal-neu", kAnyFileSystem,
       true},
      {"three-byte letters over bytes", "", repeat(kEuro, 90), "", kAnyFileSystem, true},
      {"4-byte code points count 2 units", "01", repeat(kNote, 127), ".mp3", kFatStick, true},
      {"FAT holds what ext4 does not", "01", repeat(kEuro, 200), ".mp3", kFatStick, false},
      {"FAT: 255 units of two-unit points", "", repeat(kNote, 128), "", kFatStick, true},
      {"tail alone too long", "", "x", repeat("t", 300), kAnyFileSystem, true},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (Shortened how : {Shortened::Plain, Shortened::Tagged}) {
      const std::string name = fit_name(c.head, c.borrowed, c.tail, c.limit, how);
      EXPECT_TRUE(name_fits(name, c.limit)) << name.size();
      EXPECT_TRUE(korvendal::util::is_valid_utf8(name));
      EXPECT_EQ(name != c.head + c.borrowed + c.tail, c.shortened);
      EXPECT_EQ(name, fit_name(c.head, c.borrowed, c.tail, c.limit, how)) << "stable";
      if (c.tail.size() < 100) {
        EXPECT_TRUE(name.starts_with(c.head)) << name;
        EXPECT_TRUE(name.ends_with(c.tail)) << name;
      }
      // Only as much is cut as must be: no room for one more code point is left.
      if (c.shortened && c.tail.size() < 100) {
        const bool bytes_full = name.size() + 4 > c.limit.bytes;
        const bool units_full = korvendal::util::utf16_length(name) + 2 > c.limit.utf16_units;
        EXPECT_TRUE(bytes_full || units_full) << name.size();
      }
    }
  }
}

TEST(FitName, TaggedCutsOfNamesThatBeginAlikeStayApart) {
  const std::string common = repeat("Gottesdienst ", 20);
  const std::string a = fit_name(".", common + "Teil 1.mp3", ".korvendal-neu", kAnyFileSystem);
  const std::string b = fit_name(".", common + "Teil 2.mp3", ".korvendal-neu", kAnyFileSystem);
  EXPECT_NE(a, b);
  EXPECT_EQ(
      fit_name(".", common + "Teil 1.mp3", ".korvendal-neu", kAnyFileSystem, Shortened::Plain),
      fit_name(".", common + "Teil 2.mp3", ".korvendal-neu", kAnyFileSystem, Shortened::Plain));
}

// A plain cut that ends in white space loses it, or it would stand before the tail; a name that
// is not cut keeps its own, and a tagged (hidden) name is cut as it always was.
TEST(FitName, APlainCutLosesTheWhiteSpaceAtItsEnd) {
  const std::string tail = " (unvollständig)";  // 17 bytes: 238 are left for the cut
  struct Case {
    const char* what;
    std::string borrowed, cut;
  };
  const Case cases[] = {
      {"a space at the cut", repeat("a", 237) + " Ende", repeat("a", 237)},
      {"spaces before the cut", repeat("a", 234) + "    Ende", repeat("a", 234)},
      {"a tab and a space", repeat("a", 236) + "\t Ende", repeat("a", 236)},
      {"a no-break space", repeat("a", 236) + "\u00a0Ende", repeat("a", 236)},
      {"an ideographic space", repeat("a", 235) + "\u3000Ende", repeat("a", 235)},
      {"a word at the cut", repeat("a", 230) + " Überlingen", repeat("a", 230) + " Überli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fit_name("", c.borrowed, tail, kAnyFileSystem, Shortened::Plain), c.cut + tail);
    EXPECT_EQ(fit_name("", c.borrowed, tail, kAnyFileSystem, Shortened::Tagged).size(), 255u);
  }
  EXPECT_EQ(fit_name("", "kurz  ", tail, kAnyFileSystem, Shortened::Plain), "kurz  " + tail);
  // A car-radio name cut at a space: the number and the extension stay, the space goes.
  const std::string title = " Album - " + repeat(kEuro, 239) + " Teil 2";
  EXPECT_EQ(fit_name("01", title, ".mp3", kFatStick, Shortened::Plain),
            "01 Album - " + repeat(kEuro, 239) + ".mp3");
}

// The file system here holds 255 bytes: every fitted name can really be made, and the name
// it was cut from could not.
TEST(FitName, FittedNamesCanBeCreatedHere) {
  TempDir dir;
  const std::string borrowed[] = {repeat("a", 247), repeat(kUmlaut, 127), repeat(kEuro, 100),
                                  repeat(kNote, 70)};
  for (const std::string& b : borrowed) {
    const std::string whole = "." + b + ".korvendal-neu";
    const std::string fitted = fit_name(".", b, ".korvendal-neu", kAnyFileSystem);
    const int refused = ::open((dir.path() / whole).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_LT(refused, 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    const int fd = ::open((dir.path() / fitted).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << fitted;
    if (fd >= 0) ::close(fd);
  }
}

TEST(BeyondAnyStick, OverTwoHundredFiftyFiveUnits) {
  EXPECT_FALSE(beyond_any_stick(repeat("a", 255)));
  EXPECT_TRUE(beyond_any_stick(repeat("a", 256)));
  EXPECT_FALSE(beyond_any_stick(repeat(kEuro, 255)));  // 765 bytes: FAT holds it
  EXPECT_TRUE(beyond_any_stick(repeat(kNote, 128)));
}

}  // namespace

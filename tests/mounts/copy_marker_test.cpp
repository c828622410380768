// The mark of an unfinished copy: what the listing leaves out, and what clearing an
// interrupted copy removes (only what the mark names, never through a link or out of the
// stick).
#include "mounts/copy_marker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "fixture.hpp"
#include "fsops/confined.hpp"
#include "fsops/fsops.hpp"
#include "support/wait.hpp"

namespace korvendal::mounts {
namespace {

namespace fs = std::filesystem;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

const std::string kMark(kCopyMarkerName);

// A mark as a stick may carry it, written by anyone: JSON with every byte of its strings kept.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\0') {
      out += "\\u0000";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + '"';
}

std::string mark_json(const CopyMarker& m) {
  std::string out = "{\"folder\":" + json_string(m.folder) +
                    ",\"album\":" + (m.album ? json_string(*m.album) : "null") +
                    ",\"album_new\":" + (m.album_new ? "true" : "false") + ",\"created\":[";
  for (std::size_t i = 0; i < m.created.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(m.created[i]);
  }
  return out + "]}";
}

fsops::ConfinedDir open(const TempDir& d) {
  auto dir = fsops::ConfinedDir::open(d.path());
  if (!dir) throw std::runtime_error("open");
  return std::move(*dir);
}

TEST(CopyMarker, WrittenReadBackAndRemoved) {
  TempDir stick;
  const auto root = open(stick);
  auto none = read_copy_marker(root);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const CopyMarker m{
      "Sammlung", "2024-03-10 Gottesdienst", true, {"2024-03-10 Gottesdienst/a.mp3"}};
  ASSERT_TRUE(write_copy_marker(root, m));
  auto found = read_copy_marker(root);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->readable);
  EXPECT_EQ((*found)->marker, m);
  ASSERT_TRUE(remove_copy_marker(root));
  EXPECT_FALSE(fs::exists(stick / kMark));
  EXPECT_TRUE(remove_copy_marker(root));  // none there: no error
}

TEST(CopyMarker, UnfinishedNamesPerListedFolder) {
  const FoundMarker plain{true, {"", "Album", true, {"Album/a.mp3", "Album/.b.mp3.korvendal-neu"}}};
  const FoundMarker below{true, {"Sammlung", "Album", false, {"Album/a.mp3"}}};
  const FoundMarker radio{true, {"", std::nullopt, false, {"01 X - a.mp3", "02 X - b.mp3"}}};
  const FoundMarker cut_short{false, {}};
  struct Case {
    const FoundMarker* found;
    std::string listed;
    std::set<std::string> names;
  };
  const std::vector<Case> cases = {
      {&plain, "", {kMark, "Album"}},
      {&plain, "Album", {"a.mp3", ".b.mp3.korvendal-neu"}},
      {&plain, "Anderes", {}},
      {&below, "", {kMark}},
      {&below, "Sammlung/", {"Album"}},
      {&below, "Sammlung/Album", {"a.mp3"}},
      {&radio, "", {kMark, "01 X - a.mp3", "02 X - b.mp3"}},
      {&cut_short, "", {kMark}},
      {&cut_short, "Album", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    EXPECT_EQ(unfinished_names(*c.found, c.listed), c.names);
  }
  EXPECT_TRUE(unfinished_names(std::nullopt, "").empty());
}

TEST(CopyMarker, ClearingRemovesWhatTheCopyCreatedAndKeepsTheRest) {
  TempDir stick;
  write_file(stick / "Album/a.mp3", "neu, ungeprüft");
  write_file(stick / "Album/alt.mp3", "war vorher da");
  write_file(stick / "Album/.alt.mp3.korvendal-neu", "halb");
  write_file(stick / "Musik.mp3", "fremd");
  const auto root = open(stick);
  ASSERT_TRUE(write_copy_marker(
      root, {"", "Album", false, {"Album/a.mp3", "Album/.alt.mp3.korvendal-neu", "Album/c.mp3"}}));
  auto cleared = clear_interrupted_copy(root);
  ASSERT_TRUE(cleared && *cleared) << (cleared ? "" : cleared.error());
  EXPECT_EQ((*cleared)->removed, 2u);
  EXPECT_EQ((*cleared)->album, "Album");
  EXPECT_EQ(read_file(stick / "Album/alt.mp3"), "war vorher da");
  EXPECT_FALSE(fs::exists(stick / "Album/a.mp3"));
  EXPECT_FALSE(fs::exists(stick / "Album/.alt.mp3.korvendal-neu"));
  EXPECT_TRUE(fs::exists(stick / "Musik.mp3"));
  EXPECT_FALSE(fs::exists(stick / kMark));
  auto again = clear_interrupted_copy(root);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  // A new album folder goes once empty; one that holds something else stays.
  write_file(stick / "Neu/a.mp3", "x");
  ASSERT_TRUE(write_copy_marker(root, {"", "Neu", true, {"Neu/a.mp3"}}));
  ASSERT_TRUE(clear_interrupted_copy(root));
  EXPECT_FALSE(fs::exists(stick / "Neu"));
  write_file(stick / "Neu2/a.mp3", "x");
  write_file(stick / "Neu2/notiz.txt", "vom Benutzer");
  ASSERT_TRUE(write_copy_marker(root, {"", "Neu2", true, {"Neu2/a.mp3"}}));
  ASSERT_TRUE(clear_interrupted_copy(root));
  EXPECT_EQ(read_file(stick / "Neu2/notiz.txt"), "vom Benutzer");
}

TEST(CopyMarker, AMarkFromAPreparedStickReachesNothingOutsideIt) {
  TempDir outside;
  write_file(outside / "victim/keep.mp3", "keep");
  fs::create_directories(outside / "empty");
  TempDir stick;
  fs::create_directory_symlink(outside / "victim", stick / "link");
  const auto root = open(stick);
  const std::string up = "../" + outside.path().filename().string();
  write_file(stick / kMark,
             mark_json({"", up + "/empty", true, {"link/keep.mp3", up + "/victim/keep.mp3"}}));
  auto cleared = clear_interrupted_copy(root);
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*cleared)->removed, 0u);
  EXPECT_EQ(read_file(outside / "victim/keep.mp3"), "keep");
  EXPECT_TRUE(fs::exists(outside / "empty"));
  EXPECT_FALSE(fs::exists(stick / kMark));
}

TEST(CopyMarker, AMarkCutShortIsRemovedAndNamesNothing) {
  TempDir stick;
  write_file(stick / kMark, "{\"folder\":\"\",\"alb");
  write_file(stick / "Album/a.mp3", "x");
  const auto root = open(stick);
  auto cleared = clear_interrupted_copy(root);
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ((*cleared)->removed, 0u);
  EXPECT_TRUE(fs::exists(stick / "Album/a.mp3"));
  EXPECT_FALSE(fs::exists(stick / kMark));
}

// A folder under the mark's name was put there by someone else: empty, the clear removes it
// (no error at every start and mount); with content, it stays for the user and is no error.
TEST(CopyMarker, AFolderUnderTheMarksNameIsNoFailureOfTheClear) {
  {
    TempDir stick;
    fs::create_directory(stick / kMark);
    write_file(stick / "Album/a.mp3", "x");
    auto cleared = clear_interrupted_copy(open(stick));
    ASSERT_TRUE(cleared) << cleared.error();
    ASSERT_TRUE(cleared->has_value());
    EXPECT_TRUE((*cleared)->unusable);
    EXPECT_EQ((*cleared)->removed, 0u);
    EXPECT_FALSE(fs::exists(stick / kMark));
    EXPECT_TRUE(fs::exists(stick / "Album/a.mp3"));
  }
  {
    TempDir stick;
    write_file(stick / kMark / "eigene.txt", "meins");
    auto cleared = clear_interrupted_copy(open(stick));
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_FALSE(cleared->has_value());
    EXPECT_EQ(read_file(stick / kMark / "eigene.txt"), "meins");
  }
}

// A mark no copy could have written names nothing: the clear removes it alone and says so in
// a line of its own, the listing hides nothing but the mark, and no copy writes one.
TEST(CopyMarker, AMarkNoCopyCouldHaveWrittenNamesNothing) {
  std::string too_deep;
  for (std::size_t i = 0; i <= fsops::kMaxTreeDepth; ++i) too_deep += "d/";
  too_deep.pop_back();
  std::vector<std::string> too_many = {"ok.mp3"};
  for (std::size_t i = 0; i < kMaxCopyFiles; ++i) too_many.push_back("n" + std::to_string(i));
  struct Case {
    std::string what;
    CopyMarker mark;
  };
  const std::vector<Case> cases = {
      {"folder deeper than the walks", {too_deep, std::nullopt, false, {"f.mp3", "g.mp3"}}},
      {"more names than a copy has files", {"", std::nullopt, false, too_many}},
      {"a name that is a path", {"", std::nullopt, false, {"ok.mp3", "Album/01.mp3"}}},
      {"a name below another album", {"", "Neu", true, {"ok.mp3", "Album/01.mp3"}}},
      {"an album that is a path", {"", "Album/x", false, {"ok.mp3"}}},
      {"a NUL byte", {"", std::nullopt, false, {"ok.mp3", std::string("a\0b", 3)}}},
      {"a dot", {"", std::nullopt, false, {"ok.mp3", "."}}},
      {"two dots", {"", std::nullopt, false, {"ok.mp3", ".."}}},
      {"an album of two dots", {"Album", "..", true, {"01.mp3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir stick;
    const auto root = open(stick);
    const std::vector<std::string> files = {"ok.mp3", "Album/01.mp3", too_deep + "/f.mp3"};
    for (const std::string& f : files) write_file(stick / f, "vom Benutzer");

    EXPECT_FALSE(write_copy_marker(root, c.mark));
    EXPECT_FALSE(fs::exists(stick / kMark));

    write_file(stick / kMark, mark_json(c.mark));
    auto found = read_copy_marker(root);
    ASSERT_TRUE(found && *found);
    EXPECT_FALSE((*found)->readable);
    EXPECT_EQ(unfinished_names(*found, ""), std::set<std::string>{kMark});
    EXPECT_TRUE(unfinished_names(FoundMarker{true, c.mark}, "Album").empty());
    auto cleared = clear_interrupted_copy(root);
    ASSERT_TRUE(cleared && *cleared) << (cleared ? "" : cleared.error());
    EXPECT_EQ(**cleared, (ClearedCopy{std::nullopt, 0, true}));
    EXPECT_FALSE(fs::exists(stick / kMark));
    for (const std::string& f : files) EXPECT_EQ(read_file(stick / f), "vom Benutzer") << f;
  }
  EXPECT_EQ(cleared_copy_text({std::nullopt, 0, true}, "/run/media/korvendal/sdb1"),
            "Unbrauchbare Markierung „.korvendal-kopie“ auf /run/media/korvendal/sdb1 entfernt – "
            "sie stammt von keinem Kopiervorgang, keine andere Datei entfernt");
}

// A name this stick's file system cannot hold names no file on it: the clear takes it as
// absent. A name longer than any stick holds (over 255 UTF-16 units) no copy wrote: such a mark
// names nothing and goes alone.
TEST(CopyMarker, NamesTheStickCannotHoldNeverBlockTheClear) {
  std::string euros;  // 300 bytes, 100 UTF-16 units: FAT holds it, this file system does not
  for (int i = 0; i < 100; ++i) euros += "€";
  const std::string too_long(300, 'x');
  struct Case {
    const char* what;
    CopyMarker mark;
    ClearedCopy cleared;
    bool a_mp3_stays;
  };
  const Case cases[] = {
      {"a file name too long here",
       {"", "Album", false, {"Album/a.mp3", "Album/" + euros}},
       {"Album", 1, false},
       false},
      {"an album name too long here",
       {"", euros, true, {euros + "/a.mp3"}},
       {euros, 0, false},
       true},
      {"a folder too long here",
       {"Musik/" + euros, "Album", true, {"Album/a.mp3"}},
       {"Album", 0, false},
       true},
      {"an album longer than any stick",
       {"", too_long, true, {too_long + "/a.mp3", "Album/a.mp3"}},
       {std::nullopt, 0, true},
       true},
      {"a file longer than any stick",
       {"", "Album", false, {"Album/a.mp3", "Album/" + too_long}},
       {std::nullopt, 0, true},
       true},
      // An older build wrote the beside name uncut; the stick refused it, the rest is good.
      {"an older build's uncut beside name",
       {"", "Album", false, {"Album/a.mp3", "Album/." + std::string(247, 'b') + ".korvendal-neu"}},
       {"Album", 1, false},
       false},
      {"a folder longer than any stick",
       {too_long, std::nullopt, false, {"a.mp3"}},
       {std::nullopt, 0, true},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir stick;
    write_file(stick / "Album/a.mp3", "ungeprüft");
    write_file(stick / "a.mp3", "fremd");
    write_file(stick / kMark, mark_json(c.mark));
    const auto root = open(stick);
    auto cleared = clear_interrupted_copy(root);
    ASSERT_TRUE(cleared && *cleared) << (cleared ? "" : cleared.error());
    EXPECT_EQ(**cleared, c.cleared);
    EXPECT_FALSE(fs::exists(stick / kMark));
    EXPECT_EQ(fs::exists(stick / "Album/a.mp3"), c.a_mp3_stays);
    EXPECT_TRUE(fs::exists(stick / "a.mp3"));
    if (c.cleared.unusable) {
      EXPECT_TRUE(
          cleared_copy_text(**cleared, "/media/stick").starts_with("Unbrauchbare Markierung"));
    }
  }
}

// A copy of many files with long names writes a mark of megabytes: it reads back whole, so that
// an interrupted copy leaves none of them unverified. One the reader would not take is never
// written: the copy does not start.
TEST(CopyMarker, AMarkOfManyLongNamesReadsBackWholeAndALargerOneIsNeverWritten) {
  TempDir stick;
  const auto root = open(stick);
  CopyMarker m{"", "Album", true, {}};
  for (int i = 0; i < 8'000; ++i) {
    m.created.push_back(fmt::format("Album/{:04} {}.mp3", i, std::string(200, 'x')));
    write_file(stick / m.created.back(), "halb");
  }
  ASSERT_TRUE(write_copy_marker(root, m));
  EXPECT_GT(fs::file_size(stick / kMark), std::size_t{1} << 20);
  auto found = read_copy_marker(root);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->readable);
  EXPECT_EQ((*found)->marker, m);
  auto cleared = clear_interrupted_copy(root);
  ASSERT_TRUE(cleared && *cleared) << (cleared ? "" : cleared.error());
  EXPECT_EQ(**cleared, (ClearedCopy{"Album", 8'000, false}));
  EXPECT_FALSE(fs::exists(stick / "Album"));

  // The most names a copy marks, each as long as a stick holds, make more than the reader
  // takes in.
  m.created.clear();
  for (std::size_t i = 0; i < kMaxCopyFiles; ++i) {
    m.created.push_back(fmt::format("Album/{:05} {}", i, std::string(249, 'y')));
  }
  auto refused = write_copy_marker(root, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fsops::failure_text(refused.error()),
            "Zu viele oder zu lange Dateinamen für einen Kopiervorgang (zusammen mehr als 16 MiB)");
  EXPECT_FALSE(fs::exists(stick / kMark));
}

// The largest mark a copy writes (its folder as deep as the stick walk goes, as many names as
// a copy takes, over a megabyte) is judged and cleared: every file it names goes, nothing else
// does. How fast (linear in its size, not in folder levels times names) is measured by
// bench_mounts' BM_ClearLargestMark; the bound here, the suite's budget, only ends a clearing
// that never finishes.
TEST(CopyMarker, AMegabyteMarkIsListedAndClearedWhole) {
  TempDir stick;
  write_file(stick / "Album/01.mp3", "vom Benutzer");
  std::string folder = "a";
  for (std::size_t i = 1; i < fsops::kMaxTreeDepth; ++i) folder += "/a";
  fs::create_directories(stick / folder);
  std::string text =
      "{\"folder\":\"" + folder + "\",\"album\":null,\"album_new\":false,\"created\":[";
  for (std::size_t i = 0; i < kMaxCopyFiles; ++i) {
    const std::string name = fmt::format("{:05} Aufnahme.mp3", i);
    text += fmt::format("{}\"{}\"", i == 0 ? "" : ",", name);
    write_file(stick / folder / name, "");
  }
  text += "]}";
  ASSERT_GT(text.size(), 1'000'000u);
  write_file(stick / kMark, text);
  write_file(stick / folder / "fremd.mp3", "vom Benutzer");
  const auto root = open(stick);

  const auto start = std::chrono::steady_clock::now();
  auto found = read_copy_marker(root);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(unfinished_names(*found, folder).size(), kMaxCopyFiles);
  EXPECT_EQ(unfinished_names(*found, ""), std::set<std::string>{kMark});
  auto cleared = clear_interrupted_copy(root);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(cleared && *cleared) << (cleared ? "" : cleared.error());
  EXPECT_FALSE((*cleared)->unusable);
  EXPECT_EQ((*cleared)->removed, kMaxCopyFiles);
  EXPECT_FALSE(fs::exists(stick / kMark));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(stick / folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"fremd.mp3"});
  EXPECT_EQ(read_file(stick / "Album/01.mp3"), "vom Benutzer");
  EXPECT_LT(took, korvendal::testing::kPatience)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

}  // namespace
}  // namespace korvendal::mounts

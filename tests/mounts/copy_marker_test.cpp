// The mark of an unfinished copy: what the listing leaves out, and what clearing an
// interrupted copy removes (only what the mark names, never through a link or out of the
// stick).
#include "mounts/copy_marker.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"

namespace korvendal::mounts {
namespace {

namespace fs = std::filesystem;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

const std::string kMark(kCopyMarkerName);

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
  ASSERT_TRUE(write_copy_marker(
      root, {"", up + "/empty", true, {"link/keep.mp3", up + "/victim/keep.mp3"}}));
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

}  // namespace
}  // namespace korvendal::mounts

// Walking, listing and deleting a folder's entries.
#include "fsops/entries.hpp"

#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fsops/fsops.hpp"
#include "own_mounts.hpp"
#include "path_forms.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using namespace korvendal::fsops;
using ::testing::ElementsAre;

namespace {

// Two links lead to the same outside folder, one met while Album is being emptied and one named
// directly, so both ways of reaching a link are covered.
TEST(DeleteEntries, RemovesFoldersFilesAndLinksWithoutFollowing) {
  TempDir dir;
  const fs::path root = dir / "stick";
  const fs::path outside = dir / "outside";
  write_file(outside / "keep.mp3", "keep");
  write_file(root / "Album/a.mp3", "a");
  write_file(root / "Album/sub/b.mp3", "b");
  fs::create_directory_symlink(outside, root / "Album/sub/link");
  write_file(root / "file.mp3", "f");
  fs::create_directory_symlink(outside, root / "toplink");

  std::vector<std::string> names = {"Album", "nothing", "file.mp3", "toplink"};
  auto removed = delete_entries(root, names);
  ASSERT_TRUE(removed) << failure_text(removed.error());
  // Four names give three: "nothing" does not exist and is passed over without an error, and Album
  // counts once however much it held.
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(fs::exists(root / "Album"));
  EXPECT_FALSE(fs::exists(root / "file.mp3"));
  // is_symlink looks at the link itself, so a link left dangling would still be noticed, where
  // exists would follow it and say false.
  EXPECT_FALSE(fs::is_symlink(root / "toplink"));
  EXPECT_EQ(read_file(outside / "keep.mp3"), "keep");
}

TEST(DeleteEntries, MissingNameCountsNothing) {
  TempDir dir;
  std::vector<std::string> names = {"nope"};
  EXPECT_EQ(delete_entries(dir.path(), names), 0u);
}

TEST(DeleteEntries, RefusesNamesThatLeaveTheRoot) {
  TempDir dir;
  write_file(dir / "root/x", "x");
  write_file(dir / "sibling", "s");
  // Each name goes in a call of its own, so the refusal can only come from that name. The empty
  // name and "." would mean the root itself.
  for (std::string bad : {"", ".", "..", "../sibling", "a/b"}) {
    std::vector<std::string> names = {bad};
    auto r = delete_entries(dir / "root", names);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::errc::invalid_argument);
  }
  EXPECT_TRUE(fs::exists(dir / "root/x"));
  EXPECT_TRUE(fs::exists(dir / "sibling"));
}

TEST(ListDir, FoldersFirstThenLowerCasedNames) {
  TempDir dir;
  write_file(dir / "b", "bb");
  fs::create_directories(dir / "A");
  write_file(dir / "a", "a");
  fs::create_directories(dir / "z-dir");
  fs::create_directory_symlink(dir / "A", dir / "Link");
  write_file(dir / "\xC3\x84rger", "x");
  write_file(dir / "bad\xFF", "x");
  auto items = list_dir(dir.path());
  ASSERT_TRUE(items);
  std::vector<std::string> names;
  for (const auto& i : *items) names.push_back(i.name);
  // The link to A is listed among the files. Names compare lower-cased, so "link" comes after
  // "bad" although 'L' is a smaller byte than 'b', and "Ärger" is last because its first UTF-8
  // byte is above ASCII. The invalid byte FF is shown as U+FFFD.
  EXPECT_THAT(names, ElementsAre("A", "z-dir", "a", "b", "bad\xEF\xBF\xBD", "Link", "Ärger"));
  EXPECT_EQ((*items)[0], (DirItem{"A", true, 0}));
  EXPECT_EQ((*items)[3], (DirItem{"b", false, 2}));
  EXPECT_FALSE((*items)[5].is_dir);
  EXPECT_FALSE(list_dir(dir / "missing"));
}

// The one tree walk under every removal, measure and clearing: its depth cap either fails the
// walk or leaves deeper folders unentered (but still left), and a file system mounted below is
// never entered nor left, whatever the walk's options.
TEST(TreeWalk, DepthCapIsTheWalksOptionAndAMountIsNeverEntered) {
  TempDir dir;
  const fs::path root = dir / "top";
  write_file(root / "a/f1", std::string(1, 'x'));
  write_file(root / "a/b/f2", std::string(2, 'x'));
  write_file(root / "a/b/c/f4", std::string(4, 'x'));
  fs::create_directories(root / "m");
  struct Case {
    std::size_t max_depth;
    bool too_deep_fails;
    const char* want;  // bytes seen, then the folders left
  };
  // The files hold 1, 2 and 4 bytes. With a cap of 2, a/b is still entered and f2 is seen (1 + 2 =
  // 3), while a/b/c is left without being entered, so its 4 bytes are missing.
  const Case cases[] = {
      {64, true, "7 a a/b a/b/c"},
      {2, false, "3 a a/b a/b/c"},
      {2, true, "too deep"},
  };
  auto text = korvendal::testing::with_small_fs(root / "m", 1024 * 1024, [&] {
    write_file(root / "m/f8", std::string(8, 'x'));
    std::string out;
    for (const Case& c : cases) {
      std::uint64_t bytes = 0;
      std::vector<std::string> left;
      TreeWalk walk;
      walk.max_depth = c.max_depth;
      walk.too_deep_fails = c.too_deep_fails;
      walk.entry = [&](const TreeEntry& e) -> std::expected<Visit, IoError> {
        auto st = e.stat();
        if (!st) return std::unexpected(st.error());
        if (S_ISREG((*st)->st_mode)) bytes += static_cast<std::uint64_t>((*st)->st_size);
        return Visit::Enter;
      };
      // A path that lies below one already left breaks the order and ends the walk with EDOM,
      // whose text matches no expected line. The added "/" keeps "a" from counting as the parent
      // of a name like "ab".
      walk.leave = [&](const TreeEntry& e) -> std::expected<void, IoError> {
        // A folder is left after everything below it.
        for (const std::string& l : left) {
          if (e.path.starts_with(l + "/")) return std::unexpected(error_of(EDOM));
        }
        left.emplace_back(e.path);
        return {};
      };
      auto walked = walk_tree(std::move(*ConfinedDir::open(root)).take_fd(), walk);
      // Folders are left deepest first; sorting turns that into the order the table is written in.
      std::sort(left.begin(), left.end());
      if (walked) {
        out += std::to_string(bytes);
        for (const std::string& l : left) out += " " + l;
      } else {
        out += is_too_deep_error(walked.error()) ? "too deep" : failure_text(walked.error());
      }
      out += "\n";
    }
    return out;
  });
  if (!text) GTEST_SKIP() << "no private mount namespace with tmpfs here";
  std::string want;
  for (const Case& c : cases) want += std::string(c.want) + "\n";
  // Had the mount been entered, its 8 bytes would be in the sums, and "m" would stand among the
  // folders if it had been left.
  EXPECT_EQ(*text, want);
}

}  // namespace

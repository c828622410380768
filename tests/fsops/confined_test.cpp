// Folders reached below a held descriptor, never through a link: paths split and joined,
// sizes measured, trees removed, and folders whose reading fails part way.
#include "fsops/confined.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "deep_tree.hpp"
#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "fsops/read_fault.hpp"
#include "path_forms.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using namespace korvendal::fsops;

namespace {

// Runs the path helpers and ConfinedDir against real folders built in a TempDir, and checks both
// the returned value or error and what is left on disk. Text paths are split or joined first. A
// ConfinedDir then opens a root once, and later calls name entries relative to it. Trees hold
// symbolic links to a folder beside the root, so a call that followed one would change or reveal
// files there. The remaining tests break a walk by depth or by a failing directory read and expect
// an error, not a partial answer.
TEST(SafeJoin, Table) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"a/./b", "/r/a/b"}, {"a//b/", "/r/a/b"},
      {"", "/r"},          {".", "/r"},
      {"./a", "/r/a"},     {"a/../b", {}},
      {"/etc", {}},        {"..", {}},
      {"a/..", {}},        {"a\\..\\b", "/r/a\\..\\b"},
  };
  // An empty want means the path must be refused. "a/.." is refused although it would only lead
  // back to "/r", so ".." is not resolved, while "." and doubled slashes are dropped. A backslash
  // is an ordinary character: "a\..\b" stays one name.
  for (auto [rel, want] : cases) {
    auto got = safe_join("/r", rel);
    if (want) {
      ASSERT_TRUE(got) << rel;
      EXPECT_EQ(got->string(), *want) << rel;
    } else {
      EXPECT_FALSE(got) << rel;
    }
  }
}

// The one splitter under the walker, the confined folder and safe_join.
TEST(PathComponents, Table) {
  using Parts = std::vector<std::string>;
  // Unlike safe_join, the splitter accepts a leading slash and simply drops it. The last path
  // needs its explicit length of 5, because a plain literal would end at the NUL; it also holds
  // "..", yet the NUL is the fault reported.
  const std::pair<std::string_view, std::expected<Parts, PathFault>> cases[] = {
      {"", Parts{}},
      {"a//./b/", Parts{"a", "b"}},
      {"/a", Parts{"a"}},
      {"a/..", std::unexpected(PathFault::DotDot)},
      {"../a", std::unexpected(PathFault::DotDot)},
      {"a..b/.c", Parts{"a..b", ".c"}},
      {std::string_view("a\0/..", 5), std::unexpected(PathFault::NulByte)},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(path_components(rel), want) << rel;
}

// The iterator has a descriptor of its own open while it lists, so the count includes it. That
// adds the same one to each count, and comparing two results stays valid.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A stick tree built 20,000 levels deep: measuring and removing stop at the depth cap with
// their own text (never EMFILE, never a made-up size) and leave no descriptor open; a tree
// just inside the cap is measured and removed as usual.
TEST(TreeDepth, AWalkStopsPlainlyAtTheCap) {
  TempDir dir;
  const fs::path root = dir / "stick";
  fs::create_directories(root);
  // An entry of the stick is level 1, so kMaxTreeDepth - 1 folders inside it are the most.
  kvtest::DeepTree inside(root / "flach", kMaxTreeDepth - 1, 5);
  // One folder more than the tree above, and so the smallest tree that must be refused.
  kvtest::DeepTree over(root / "knapp", kMaxTreeDepth, 5);
  kvtest::DeepTree deep(root / "tief", 20000, 7);
  ASSERT_TRUE(inside.made() && over.made() && deep.made());
  // The number in the text is written out, so a change of kMaxTreeDepth alone makes this test
  // fail.
  const std::string too_deep = "Ordner zu tief verschachtelt (mehr als 64 Ebenen)";
  auto stick = ConfinedDir::open(root);
  ASSERT_TRUE(stick);
  // Counted after the root is opened, so the held descriptor is in both this count and the later
  // one.
  const std::size_t fds = open_descriptors();
  EXPECT_EQ(stick->tree_size("flach"), 5u);
  for (const char* name : {"knapp", "tief"}) {
    SCOPED_TRACE(name);
    auto size = stick->tree_size(name);
    ASSERT_FALSE(size);
    EXPECT_TRUE(is_too_deep_error(size.error()));
    EXPECT_EQ(failure_text(size.error()), too_deep);
    const std::vector<std::string> names = {name};
    auto removed = delete_entries(root, names);
    ASSERT_FALSE(removed);
    EXPECT_EQ(failure_text(removed.error()), too_deep);
    // The first folder inside the tree is still there: a refused removal has not cleared the tree
    // away.
    EXPECT_TRUE(fs::is_directory(root / name / "d"));
  }
  // Measuring the parent fails as a whole, even though "flach" beside the deep trees could be
  // measured by itself.
  auto whole = path_size(root);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(is_too_deep_error(whole.error()));
  EXPECT_EQ(open_descriptors(), fds);

  const std::vector<std::string> names = {"flach"};
  // The result counts the names that were handed in and removed, here one, not the folders inside.
  EXPECT_EQ(delete_entries(root, names), 1u);
  EXPECT_FALSE(fs::exists(root / "flach"));
}

// Gives each test a root with three links that lead to "outside": a folder link and a file link at
// the top, and a folder link inside the real folder "real". Links are thus met as the first, a
// middle and the last part of a path. The member order matters, since root and outside are
// initialised from dir.
class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(outside / "file", "root's own");
    write_file(outside / "sub/x", "root's own too");
    write_file(root / "real/own.mp3", "own");
    fs::create_directory_symlink(outside, root / "dirlink");
    fs::create_symlink(outside / "file", root / "filelink");
    fs::create_directory_symlink(outside, root / "real/inner");
  }
  ConfinedDir open() {
    auto c = ConfinedDir::open(root);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  TempDir dir;
  fs::path root = dir / "stick";
  fs::path outside = dir / "outside";
};

TEST_F(ConfinedTest, NoOperationGoesThroughALink) {
  const ConfinedDir c = open();
  // Each case runs one operation and reduces its result to an IoError. remove_tree reports through
  // an optional error, so value_or supplies an empty IoError when there is none, and that fails
  // the link check below.
  const std::pair<const char*, std::function<IoError()>> cases[] = {
      {"dir of a link", [&] { return c.dir("dirlink").error(); }},
      {"dir below a link", [&] { return c.dir("dirlink/sub").error(); }},
      {"dir below an inner link", [&] { return c.dir("real/inner/sub").error(); }},
      {"make_dirs on a link", [&] { return c.make_dirs("dirlink").error(); }},
      {"make_dirs below a link", [&] { return c.make_dirs("real/inner/neu").error(); }},
      {"create a file link", [&] { return c.open_file("filelink", O_WRONLY | O_CREAT).error(); }},
      {"read a file link", [&] { return c.open_file("filelink", O_RDONLY).error(); }},
      {"create below a link",
       [&] { return c.open_file("dirlink/neu", O_WRONLY | O_CREAT, 0644).error(); }},
      {"lstat below a link", [&] { return c.lstat("dirlink/file").error(); }},
      {"remove below a link", [&] { return c.remove("dirlink/file").error(); }},
      {"remove_tree below a link",
       [&] { return c.remove_tree("real/inner/sub").error.value_or(IoError{}); }},
      {"tree_size below a link", [&] { return c.tree_size("dirlink/sub").error(); }},
  };
  for (const auto& [what, run] : cases) {
    const IoError e = run();
    EXPECT_TRUE(is_link_error(e)) << what << ": " << e.message();
  }
  // The error alone would not show that nothing happened first, so the targets are read again.
  // "neu" is the name that both make_dirs and open_file would have created behind the links.
  EXPECT_EQ(read_file(outside / "file"), "root's own");
  EXPECT_EQ(read_file(outside / "sub/x"), "root's own too");
  EXPECT_FALSE(fs::exists(outside / "neu"));
}

TEST_F(ConfinedTest, LinksAreSeenAndRemovedAsLinks) {
  const ConfinedDir c = open();
  auto st = c.lstat("dirlink");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(c.tree_size(""), 3u);  // own.mp3; links count nothing
  // The answer is the shortest leading part of the path that is a link; what follows it does not
  // matter. For a path without links it is nullopt.
  EXPECT_EQ(c.first_link("real/inner/sub/x"), "real/inner");
  EXPECT_EQ(c.first_link("dirlink"), "dirlink");
  EXPECT_EQ(c.first_link("real/own.mp3"), std::nullopt);
  // "real" contains the link "inner", which must go as an entry while its target stays. The second
  // call finds nothing and says so through found.
  EXPECT_TRUE(c.remove_tree("real").gone);
  EXPECT_FALSE(c.remove_tree("real").found);
  ASSERT_TRUE(c.remove("filelink"));
  EXPECT_TRUE(c.remove_tree("dirlink").gone);
  // "real", "filelink" and "dirlink" were the three entries of the root, so it is now empty.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(read_file(outside / "sub/x"), "root's own too");
  auto made = c.make_dirs("a/b/c");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
}

// The folder itself opened again reads from its start, however often it was read before.
TEST_F(ConfinedTest, TheSameFolderReadTwiceShowsTheSameEntries) {
  const ConfinedDir c = open();
  EXPECT_EQ(c.tree_size(""), 3u);
  EXPECT_EQ(c.tree_size(""), 3u);
  // An empty path opens the held folder a second time. Duplicated descriptors would share one read
  // position, so the folder is read through both, in turn, and must give 3 each time.
  auto again = c.dir("");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tree_size(""), 3u);
  EXPECT_EQ(c.tree_size(""), 3u);
}

TEST_F(ConfinedTest, PathsThatLeaveOrHideArePlainlyRefused) {
  const ConfinedDir c = open();
  // The last path is 11 bytes with a NUL after "real"; cut at the NUL it would look like a
  // harmless "real".
  for (const std::string& rel :
       std::vector<std::string>{"..", "real/../..", "/etc", std::string("real\0/../..", 11)}) {
    EXPECT_EQ(c.dir(rel).error(), std::errc::invalid_argument) << rel;
    EXPECT_EQ(c.remove_tree(rel).error.value_or(IoError{}), std::errc::invalid_argument) << rel;
  }
  // relative_below works on text and, unlike safe_join, resolves "..": "/m/s/a/../b" gives "b". An
  // empty string means the base itself and nullopt means not below it. "/m/sx" begins with the
  // same characters but is a different name, so whole components must be compared.
  const std::pair<std::pair<const char*, std::string>, std::optional<std::string>> cases[] = {
      {{"/m/s", "/m/s"}, ""},
      {{"/m/s", "/m/s/"}, ""},
      {{"/m/s", "/m/s/./a//b/"}, "a/b"},
      {{"/m/s", "/m/s/a/../b"}, "b"},
      {{"/m/s", "/m/s/.."}, std::nullopt},
      {{"/m/s", "/m/sx"}, std::nullopt},
      {{"/m/s", "/m"}, std::nullopt},
      {{"/m/s", std::string("/m/s\0/x", 7)}, std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ConfinedDir::relative_below(in.first, in.second), want) << in.second;
  }
}

// A whole path walked from "/" for root's own folders: a link anywhere on the way is refused,
// and nothing is created behind it.
TEST_F(ConfinedTest, AWholePathIsWalkedWithoutFollowingLinks) {
  for (const fs::path& p :
       {root / "dirlink", root / "dirlink/sub", root / "real/inner", root / "dirlink/new/deeper"}) {
    // The mode allows missing folders to be made, so "dirlink/new/deeper" would create "new" in
    // the outside folder if the link were followed.
    auto opened = ConfinedDir::open_no_follow(p, 0755);
    ASSERT_FALSE(opened.has_value()) << p;
    // Either answer is a refusal: a link that is not followed can also be reported as something
    // that is not a directory.
    EXPECT_TRUE(is_link_error(opened.error()) || opened.error() == std::errc::not_a_directory) << p;
  }
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(ConfinedDir::open_no_follow(root / "real").has_value());
  EXPECT_EQ(ConfinedDir::open_no_follow(root / "a/b").error(),
            std::errc::no_such_file_or_directory);  // missing folders only when asked
  // The umask belongs to the process and cuts the mode of new folders: 0755 under 077 would become
  // 0700. It is fixed at 022 for this one call and put back before any assertion can leave the
  // test.
  const mode_t old = ::umask(022);
  auto made = ConfinedDir::open_no_follow(root / "a/b", 0755);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(made->fd(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ConfinedDir::open_no_follow(root / "real/own.mp3").error(), std::errc::not_a_directory);
}

TEST(PathSize, SumsFilesAndSkipsLinks) {
  TempDir dir;
  write_file(dir / "t/a", std::string(10, 'a'));
  write_file(dir / "t/d/b", std::string(20, 'b'));
  write_file(dir / "big", std::string(1000, 'c'));
  fs::create_symlink(dir / "big", dir / "t/d/link");
  // 10 + 20 bytes; the 1000 behind the link are left out. A link given as the path itself measures
  // 0, while a missing path is an error.
  EXPECT_EQ(path_size(dir / "t"), 30u);
  EXPECT_EQ(path_size(dir / "t/a"), 10u);
  EXPECT_EQ(path_size(dir / "t/d/link"), 0u);
  EXPECT_FALSE(path_size(dir / "missing"));
}

// A folder whose reading fails part way is never taken for one with fewer entries: a listing
// or a measure fails, a removal stops and keeps what it did not see.
TEST(UnreadFolders, NoUserTakesAFolderNotReadWholeForASmallerOne) {
  TempDir dir;
  const fs::path root = dir / "stick";
  // Rebuilds the tree for each run, because the removal cases take parts of it away. The root is a
  // new folder each time, so it is also opened anew.
  const auto fixture = [&] {
    fs::remove_all(root);
    write_file(root / "A/x.mp3", std::string(10, 'x'));
    write_file(root / "A/B/z.mp3", std::string(30, 'z'));
    write_file(root / "config.json", "{}");
    write_file(root / ".config.json.tmp-0123abcd", "{");
    return *ConfinedDir::open(root);
  };
  // One caller to try: unread is the folder whose reading fails, relative to the root, and fails
  // returns true when the call reported an error.
  struct Case {
    const char* what;
    const char* unread;
    const char* kept;  // not seen, so still there
    std::function<bool(const ConfinedDir&)> fails;
  };
  const Case cases[] = {
      {"listing", "", "A",
       [&](const ConfinedDir&) {
         return !list_dir(std::move(*ConfinedDir::open(root)).take_fd());
       }},
      {"measure of the folder", "", "A", [](const ConfinedDir& d) { return !d.tree_size(""); }},
      {"measure below", "A/B", "A/B/z.mp3", [](const ConfinedDir& d) { return !d.tree_size("A"); }},
      {"removal", "A/B", "A/B/z.mp3",
       [](const ConfinedDir& d) { return d.remove_tree("A").error.has_value(); }},
      {"deletion", "A", "A/x.mp3",
       [](const ConfinedDir& d) {
         return delete_entries(d, std::vector<std::string>{"A"}).error.has_value();
       }},
      {"leftovers", "", ".config.json.tmp-0123abcd",
       [&](const ConfinedDir&) { return !remove_write_leftovers(root / "config.json"); }},
  };
  for (const Case& c : cases) {
    // The failure comes at the first read or after one, so a folder that has already given
    // something must not pass for complete either.
    for (const std::size_t after : {0u, 1u}) {
      const ConfinedDir stick = fixture();
      // Set up after the fixture, whose own work must not meet the fault, and gone at the end of
      // each pass before the next fixture clears the tree.
      const kvtest::ReadFault fault(root / c.unread, EIO, after);
      EXPECT_TRUE(c.fails(stick)) << c.what << " after " << after;
      // Directory order is not fixed, so with a later failure the entry may have been seen and
      // removed already. Only a failure at the very start settles that it stays.
      if (after == 0) {
        EXPECT_TRUE(fs::exists(root / c.kept)) << c.what;
      }
    }
  }
  // Read whole, the same calls succeed.
  const ConfinedDir stick = fixture();
  // x.mp3, z.mp3, the "{}" of config.json and the single "{" of the leftover: 43 bytes.
  EXPECT_EQ(stick.tree_size(""), 10u + 30u + 2u + 1u);
  EXPECT_EQ(remove_write_leftovers(root / "config.json"), 1u);
  EXPECT_TRUE(stick.remove_tree("A").gone);
  EXPECT_FALSE(fs::exists(root / "A"));
}

}  // namespace

// The one tree walk and what stands on it (removing, measuring, deleting names) with other
// file systems mounted inside the tree: a bind mount of a folder of the same file system
// (same device, only the mount tells it apart), a tmpfs, and a bind mount of a file. The
// program runs in a mount namespace of its own.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "fsops/read_fault.hpp"
#include "mount_toggler.hpp"
#include "private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using namespace korvendal::fsops;

namespace {

// Every file below `dir` with its content, folders as "dir".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out[rel] = it->is_directory() ? "dir" : read_file(it->path());
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A stick with an album, and beside it a "system" folder and file of the same file system
// that are bound into the album, and a tmpfs mounted there.
class MountsInside : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_NEED_PRIVATE_MOUNTS();
    write_file(root / "Album/a.mp3", std::string(10, 'a'));
    write_file(root / "Album/sub/b.mp3", std::string(20, 'b'));
    fs::create_directories(root / "Album/Bind");
    fs::create_directories(root / "Album/Tmp");
    write_file(root / "Album/datei.mp3", "");
    write_file(system / "passwd", "root:x:0:0");
    write_file(system / "deep/x", "x");
    write_file(system_file, "abc");
    ASSERT_NO_FATAL_FAILURE(add(Mount::bind(system, root / "Album/Bind")));
    ASSERT_NO_FATAL_FAILURE(add(Mount::tmpfs(root / "Album/Tmp")));
    write_file(root / "Album/Tmp/t.mp3", std::string(7, 't'));
  }
  void add(std::expected<kvtest::Mount, std::string> made) {
    ASSERT_TRUE(made) << made.error();
    mounts.push_back(std::move(*made));
  }
  void TearDown() override { mounts.clear(); }

  using Mount = kvtest::Mount;
  TempDir t;
  const fs::path root = t / "stick";
  const fs::path system = t / "system";
  const fs::path system_file = t / "system-file";
  std::vector<Mount> mounts;  // taken away before the folder goes
};

TEST_F(MountsInside, TheWalkNeverEntersAnotherMountAndTellsEachOne) {
  std::vector<std::string> seen;
  std::vector<std::string> skipped;
  std::vector<std::string> left;
  TreeWalk walk;
  walk.entry = [&](const TreeEntry& e) -> std::expected<Visit, IoError> {
    seen.emplace_back(e.path);
    return Visit::Enter;
  };
  walk.leave = [&](const TreeEntry& e) -> std::expected<void, IoError> {
    left.emplace_back(e.path);
    return {};
  };
  walk.skipped = [&](const TreeEntry& e, Skip why, const IoError&) -> std::expected<void, IoError> {
    EXPECT_EQ(why, Skip::OtherMount) << e.path;
    skipped.emplace_back(e.path);
    return {};
  };
  auto stick = ConfinedDir::open(root);
  ASSERT_TRUE(stick);
  ASSERT_TRUE(walk_tree(reopen(stick->fd()), walk));
  EXPECT_EQ(sorted(seen),
            (std::vector<std::string>{"Album", "Album/Bind", "Album/Tmp", "Album/a.mp3",
                                      "Album/datei.mp3", "Album/sub", "Album/sub/b.mp3"}));
  EXPECT_EQ(sorted(skipped), (std::vector<std::string>{"Album/Bind", "Album/Tmp"}));
  EXPECT_EQ(sorted(left), (std::vector<std::string>{"Album", "Album/sub"}));
  // Without a visitor for skips the walk passes them by, and still does not enter.
  walk.skipped = {};
  seen.clear();
  ASSERT_TRUE(walk_tree(reopen(stick->fd()), walk));
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& p) { return p.starts_with("Album/Bind/"); }),
            0);
}

TEST_F(MountsInside, ASizeCountsOnlyWhatLiesOnTheStick) {
  // A file bound over a file holds another file's bytes, as a folder mount does.
  ASSERT_NO_FATAL_FAILURE(add(Mount::bind(system_file, root / "Album/datei.mp3")));
  auto stick = ConfinedDir::open(root);
  ASSERT_TRUE(stick);
  EXPECT_EQ(stick->tree_size("Album/Bind"), 0u);
  EXPECT_EQ(stick->tree_size("Album/Tmp"), 0u);
  EXPECT_EQ(stick->tree_size("Album/datei.mp3"), 0u);
  EXPECT_EQ(stick->tree_size("Album"), 30u);
  EXPECT_EQ(stick->tree_size(""), 30u);
}

// The album goes as far as it is the stick's: every mount point in it stays with all it
// holds, is named, and what really went is counted.
TEST_F(MountsInside, ARemovalLeavesEveryMountPointWholeAndCountsWhatWent) {
  ASSERT_NO_FATAL_FAILURE(add(Mount::bind(system_file, root / "Album/datei.mp3")));
  const auto system_before = snapshot(system);
  auto stick = ConfinedDir::open(root);
  ASSERT_TRUE(stick);

  const TreeRemoval gone = stick->remove_tree("Album");
  EXPECT_TRUE(gone.found);
  EXPECT_FALSE(gone.gone);
  EXPECT_EQ(gone.removed, 3u);  // a.mp3, sub/b.mp3, sub
  EXPECT_EQ(gone.error, std::nullopt);
  EXPECT_EQ(sorted(gone.mount_points),
            (std::vector<std::string>{"Album/Bind", "Album/Tmp", "Album/datei.mp3"}));
  EXPECT_EQ(snapshot(system), system_before);
  EXPECT_EQ(read_file(system_file), "abc");
  EXPECT_EQ(read_file(root / "Album/Tmp/t.mp3"), std::string(7, 't'));
  EXPECT_EQ(snapshot(root / "Album").size(), 3u + system_before.size() + 1u);

  // A mount point named itself is left alone; by name, each counts nothing.
  for (const char* name : {"Album/Bind", "Album/Tmp", "Album/datei.mp3"}) {
    const TreeRemoval itself = stick->remove_tree(name);
    EXPECT_EQ(itself.mount_points, std::vector<std::string>{name});
    EXPECT_EQ(itself.removed, 0u) << name;
  }
  const std::vector<std::string> names = {"Album"};
  const Deletion deleted = delete_entries(*stick, names);
  EXPECT_EQ(deleted.removed, 0u);
  EXPECT_EQ(deleted.mount_points.size(), 3u);
  EXPECT_EQ(snapshot(system), system_before);

  // Once nothing is mounted there any more, the album goes whole and counts one.
  mounts.clear();
  const Deletion whole = delete_entries(*stick, names);
  EXPECT_EQ(whole.removed, 1u);
  EXPECT_TRUE(whole.mount_points.empty());
  EXPECT_FALSE(fs::exists(root / "Album"));
  EXPECT_EQ(snapshot(system), system_before);
}

// Below a folder reached through a mount point nothing is removed either.
TEST_F(MountsInside, NothingIsRemovedOnTheWayThroughAMountPoint) {
  const auto system_before = snapshot(system);
  auto stick = ConfinedDir::open(root);
  ASSERT_TRUE(stick);
  const TreeRemoval gone = stick->remove_tree("Album/Bind/deep");
  EXPECT_EQ(gone.mount_points, std::vector<std::string>{"Album/Bind"});
  EXPECT_EQ(gone.removed, 0u);
  EXPECT_EQ(stick->first_mount_point("Album/Bind/deep"), "Album/Bind");
  EXPECT_EQ(stick->first_mount_point("Album/sub"), std::nullopt);
  EXPECT_EQ(snapshot(system), system_before);
}

// Mounts that appear and go while a removal walks: folders of an album flip between a plain
// folder and a bind mount of a folder of the same file system or of a tmpfs. Whatever the walk
// meets, the removal judges what it opened: no file of the other file systems is lost, and every
// folder the removal left because a mount was there is named, and only those.
TEST(MountsComeAndGo, ADeletionNeverRemovesWhatAMountThatAppearedHolds) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir t;  // goes after the mounts
  const fs::path root = t / "stick";
  kvtest::Canaries canaries(t.path());
  if (auto why = canaries.make()) FAIL() << *why;
  const auto canary_files = canaries.files();
  std::vector<std::string> names;
  std::vector<fs::path> at;
  for (int i = 0; i < 12; ++i) {
    names.push_back("Album/d" + std::to_string(i));
    at.push_back(root / names.back());
  }
  kvtest::MountToggler toggler(canaries.places(at));
  std::size_t met = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root);
    write_file(root / "Album/a.mp3", "a");
    for (const std::string& n : names) {
      write_file(root / n / "x.mp3", "x");
      write_file(root / n / "s/y.mp3", "y");
    }
    toggler.start();
    auto held = ConfinedDir::open(root);
    ASSERT_TRUE(held);
    const Deletion deleted = delete_entries(*held, std::vector<std::string>{"Album"});
    toggler.stop();

    EXPECT_EQ(deleted.error, std::nullopt) << deleted.error->message();
    ASSERT_EQ(canaries.files(), canary_files);
    // What stayed of the album are the folders a mount held, each named once.
    std::vector<std::string> left;
    for (const std::string& n : names) {
      if (fs::exists(root / n)) left.push_back(n);
    }
    ASSERT_EQ(sorted(deleted.mount_points), sorted(left));
    met += left.size();
  }
  RecordProperty("mount_points_met", static_cast<int>(met));
}

// An overlay over layers on two file systems shows its files with the lower layer's device:
// they are still on the overlay's mount, measured and removed as usual.
TEST(OverlayFiles, AFileShownWithItsLayersDeviceIsNoMountPoint) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir t;  // goes after the mounts
  for (const char* d : {"lower", "upper", "ov"}) fs::create_directories(t / d);
  auto upper = kvtest::Mount::tmpfs(t / "upper");
  ASSERT_TRUE(upper) << upper.error();
  write_file(t / "lower/a.mp3", std::string(10, 'a'));
  write_file(t / "lower/Album/b.mp3", std::string(20, 'b'));
  fs::create_directories(t / "upper/u");
  fs::create_directories(t / "upper/w");
  const std::string options = "lowerdir=" + (t / "lower").string() +
                              ",upperdir=" + (t / "upper/u").string() +
                              ",workdir=" + (t / "upper/w").string();
  if (::mount("overlay", (t / "ov").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "no overlay file system here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } overlay{t / "ov"};
  struct stat top {
  }, file{};
  ASSERT_EQ(::stat((t / "ov").c_str(), &top), 0);
  ASSERT_EQ(::stat((t / "ov/a.mp3").c_str(), &file), 0);
  if (top.st_dev == file.st_dev) GTEST_SKIP() << "this overlay shows its files with its own device";
  auto stick = ConfinedDir::open(t / "ov");
  ASSERT_TRUE(stick);
  EXPECT_EQ(stick->tree_size(""), 30u);
  for (const char* name : {"a.mp3", "Album"}) {
    const TreeRemoval gone = stick->remove_tree(name);
    EXPECT_TRUE(gone.gone) << name;
    EXPECT_TRUE(gone.mount_points.empty()) << name;
  }
  EXPECT_TRUE(fs::is_empty(t / "ov"));
}

// A part that cannot be read stays, all of it, and the removal goes on with the rest and
// counts what it removed.
TEST(TreeRemoval, APartNotReadWholeStaysAndTheRestIsCounted) {
  TempDir t;
  const fs::path root = t / "stick";
  for (const std::size_t after : {0u, 1u}) {
    SCOPED_TRACE(after);
    fs::remove_all(root);
    write_file(root / "Album/a.mp3", "a");
    write_file(root / "Album/b.mp3", "b");
    write_file(root / "Album/unread/x.mp3", "x");
    write_file(root / "Album/unread/y.mp3", "y");
    write_file(root / "Album/zeta/z.mp3", "z");
    auto stick = ConfinedDir::open(root);
    ASSERT_TRUE(stick);
    const kvtest::ReadFault fault(root / "Album/unread", EIO, after);
    const std::vector<std::string> names = {"Album"};
    const Deletion deleted = delete_entries(*stick, names);
    EXPECT_EQ(deleted.removed, 4u);  // a.mp3, b.mp3, zeta/z.mp3, zeta
    ASSERT_TRUE(deleted.error.has_value());
    EXPECT_EQ(*deleted.error, std::errc::io_error);
    EXPECT_EQ(snapshot(root), (std::map<std::string, std::string>{{"Album", "dir"},
                                                                  {"Album/unread", "dir"},
                                                                  {"Album/unread/x.mp3", "x"},
                                                                  {"Album/unread/y.mp3", "y"}}));
  }
}

}  // namespace

KV_PRIVATE_MOUNTS_MAIN()

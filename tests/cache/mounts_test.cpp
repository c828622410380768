// The cache's clearings with other file systems mounted inside the cache folder: a bind
// mount of a system folder of the same file system and a tmpfs. They are never entered: what
// they hold stays, whatever its name, and each is named once. The program runs in a mount
// namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../fsops/private_mounts.hpp"
#include "cache/download.hpp"
#include "cache/folder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using kvtest::Mount;

namespace {

cache::Cleared sorted(cache::Cleared c) {
  std::sort(c.kept.begin(), c.kept.end());
  return c;
}

TEST(CacheMounts, TheClearingsLeaveEveryMountPointWholeAndNameIt) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir t;  // goes after the mounts
  const fs::path c = t / "cache";
  auto claimed = cache::create_cache_folder(c);
  ASSERT_TRUE(claimed) << claimed.error();
  write_file(c / "G/2024-03-10 e/a.mp3", "a");
  write_file(c / "G/2024-03-10 e/alt.mp3", "alt");
  write_file(c / "G/2024-03-10 e/.a.mp3.part-2", "p");
  fs::create_directories(c / "G/System");
  fs::create_directories(c / "G/Neu");
  const fs::path system = t / "system";
  write_file(system / ".x.mp3.part-1", "root's own");
  write_file(system / "fremd.mp3", "root's own");
  auto bound = Mount::bind(system, c / "G/System");
  ASSERT_TRUE(bound) << bound.error();
  auto tmpfs = Mount::tmpfs(c / "G/Neu");
  ASSERT_TRUE(tmpfs) << tmpfs.error();
  write_file(c / "G/Neu/.y.mp3.part-1", "t");
  write_file(c / "G/Neu/z.mp3", "t");
  const std::vector<std::string> named = {
      "„G/Neu“ ist der Einhängepunkt eines anderen Dateisystems – nicht gelöscht.",
      "„G/System“ ist der Einhängepunkt eines anderen Dateisystems – nicht gelöscht."};

  EXPECT_EQ(sorted(*cache::remove_partial_downloads(claimed->folder)), (cache::Cleared{1, named}));
  EXPECT_EQ(sorted(*cache::remove_unknown_files(claimed->folder, {"G/2024-03-10 e/a.mp3"})),
            (cache::Cleared{1, named}));
  EXPECT_EQ(sorted(*cache::tidy_cache_folder_at_start(c)), (cache::Cleared{0, named}));
  EXPECT_EQ(read_file(system / ".x.mp3.part-1"), "root's own");
  EXPECT_EQ(read_file(system / "fremd.mp3"), "root's own");
  EXPECT_EQ(read_file(c / "G/Neu/.y.mp3.part-1"), "t");
  EXPECT_EQ(read_file(c / "G/Neu/z.mp3"), "t");
  EXPECT_EQ(read_file(c / "G/2024-03-10 e/a.mp3"), "a");
  EXPECT_FALSE(fs::exists(c / "G/2024-03-10 e/alt.mp3"));
}

}  // namespace

KV_PRIVATE_MOUNTS_MAIN()

// The cache's clearings with other file systems mounted inside the cache folder: a bind
// mount of a system folder of the same file system and a tmpfs. They are never entered: what
// they hold stays, whatever its name, and each is named once. The program runs in a mount
// namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "../fsops/mount_toggler.hpp"
#include "../fsops/private_mounts.hpp"
#include "cache/download.hpp"
#include "cache/filler.hpp"
#include "cache/folder.hpp"
#include "cache/index.hpp"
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

// The text of a mount point a clearing or an eviction left.
std::string mount_text(const std::string& path) {
  return "„" + path + "“ ist der Einhängepunkt eines anderen Dateisystems – nicht gelöscht.";
}

// A cache whose event folder holds a file with another file bound over it, a system file of the
// same file system.
class BoundFile : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_NEED_PRIVATE_MOUNTS();
    ASSERT_TRUE(cache::create_cache_folder(c));
    write_file(system_file, "root's own");
    write_file(c / "G/2024-03-03/M.mp3", "mine");
    write_file(c / "G/2024-03-03/.N.mp3.part-1", "mine");
    write_file(c / "G/2024-03-03/O.mp3", "o");
    auto bound = Mount::bind(system_file, c / "G/2024-03-03/M.mp3");
    ASSERT_TRUE(bound) << bound.error();
    mounts.push_back(std::move(*bound));
    auto partial = Mount::bind(system_file, c / "G/2024-03-03/.N.mp3.part-1");
    ASSERT_TRUE(partial) << partial.error();
    mounts.push_back(std::move(*partial));
  }
  void TearDown() override { mounts.clear(); }

  // One fill without event types in the claimed cache; its log.
  std::vector<std::string> fill(const config::Config& cfg) {
    auto claimed = cache::claim_cache_folder(c);
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    std::vector<std::string> log;
    if (!claimed) return log;
    cache::FillPeers peers;
    peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
    cache::fill_in(*claimed, cfg, peers,
                   [&](cache::LogLevel, std::string line) { log.push_back(std::move(line)); });
    return log;
  }

  TempDir t;  // goes after the mounts
  const fs::path c = t / "cache";
  const fs::path system_file = t / "system-file";
  std::vector<Mount> mounts;
};

TEST_F(BoundFile, TheClearingsNameItAndLeaveIt) {
  auto folder = cache::open_cache_folder(c);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*cache::remove_partial_downloads(*folder),
            (cache::Cleared{0, {mount_text("G/2024-03-03/.N.mp3.part-1")}}));
  EXPECT_EQ(sorted(*cache::remove_unknown_files(*folder, {})),
            (cache::Cleared{
                1, {mount_text("G/2024-03-03/.N.mp3.part-1"), mount_text("G/2024-03-03/M.mp3")}}));
  EXPECT_EQ(read_file(system_file), "root's own");
  EXPECT_FALSE(fs::exists(c / "G/2024-03-03/O.mp3"));
  mounts.clear();
  EXPECT_EQ(read_file(c / "G/2024-03-03/M.mp3"), "mine");
}

// The clearing after a lost index says which file it left and why.
TEST_F(BoundFile, TheClearingAfterALostIndexNamesIt) {
  fs::remove(c / "index.json");
  config::Config cfg;
  cfg.cache.path = c.string();
  cfg.event_types.clear();
  const auto log = fill(cfg);
  EXPECT_THAT(log, ::testing::Contains("Cache: " + mount_text("G/2024-03-03/M.mp3")));
  EXPECT_THAT(log, ::testing::Contains("Cache: 1 Datei(en) ohne Index-Eintrag entfernt"));
  EXPECT_EQ(read_file(system_file), "root's own");
}

// An eviction takes the entry out of the index and leaves the file, and says so.
TEST_F(BoundFile, AnEvictionNamesItAndDropsItsEntry) {
  cache::CacheIndex seeded(c, {{"G/2024-03-03/M.mp3", 100, 1, 1, std::nullopt},
                               {"G/2024-03-03/O.mp3", 1, 1, 1, std::nullopt}});
  ASSERT_TRUE(seeded.save());
  config::Config cfg;
  cfg.cache.path = c.string();
  cfg.event_types.clear();
  cfg.cache.upper_limit_bytes = 50;
  cfg.cache.lower_limit_bytes = 10;
  const auto log = fill(cfg);
  EXPECT_THAT(log, ::testing::Contains("Cache: " + mount_text("G/2024-03-03/M.mp3")));
  EXPECT_THAT(log, ::testing::Contains(::testing::HasSubstr("; 1 verdrängt; 1 Einträge.")));
  EXPECT_EQ(read_file(system_file), "root's own");
  EXPECT_EQ(read_file(c / "G/2024-03-03/O.mp3"), "o");
  auto index = cache::CacheIndex::read(c);
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->entries().size(), 1u);
  EXPECT_EQ(index->entries()[0].key, "G/2024-03-03/O.mp3");
}

// Mounts that appear and go while the clearing after a lost index walks: event folders of a
// type folder flip between a plain folder and a bind mount of a folder of the same file system
// or of a tmpfs. No file of the other file systems is lost, and every folder the clearing left
// because a mount was there is named, and only those.
TEST(CacheMountsComeAndGo, TheClearingNeverRemovesWhatAMountThatAppearedHolds) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir t;  // goes after the mounts
  const fs::path c = t / "cache";
  auto claimed = cache::create_cache_folder(c);
  ASSERT_TRUE(claimed) << claimed.error();
  kvtest::Canaries canaries(t.path());
  if (auto why = canaries.make()) FAIL() << *why;
  const auto canary_files = canaries.files();
  std::vector<std::string> events;
  std::vector<fs::path> at;
  for (int i = 0; i < 12; ++i) {
    events.push_back("G/2024-03-" + std::to_string(10 + i) + " e");
    at.push_back(c / events.back());
  }
  kvtest::MountToggler toggler(canaries.places(at));
  const std::vector<std::string> keys = {"G/2024-01-01 bleibt/a.mp3"};
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(c / "G");
    write_file(c / keys[0], "a");
    for (const std::string& e : events) {
      write_file(c / e / "x.mp3", "x");
      write_file(c / e / "s/y.mp3", "y");
    }
    toggler.start();
    auto cleared = cache::remove_unknown_files(claimed->folder, keys);
    toggler.stop();

    ASSERT_TRUE(cleared) << cleared.error().message();
    ASSERT_EQ(canaries.files(), canary_files);
    EXPECT_EQ(read_file(c / keys[0]), "a");
    // What stayed of the events are the folders a mount held, each named once.
    std::vector<std::string> left;
    for (const std::string& e : events) {
      if (fs::exists(c / e)) left.push_back(mount_text(e));
    }
    std::sort(left.begin(), left.end());
    ASSERT_EQ(sorted(*cleared).kept, left);
  }
}

}  // namespace

KV_PRIVATE_MOUNTS_MAIN()

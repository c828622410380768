#include "cache/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../fsops/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using cache::CacheFolder;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;

namespace {

std::string why(const fs::path& dir, const std::string& reason) {
  return "Cache-Ordner " + dir.string() + " wird nicht verwendet: " + reason;
}

TEST(JudgeCacheFolder, UsableStates) {
  TempDir t;
  fs::create_directories(t / "empty");
  fs::create_directories(t / "disk/lost+found");  // a file system of its own
  write_file(t / "own/index.json", "[]");
  write_file(t / "own/Gottesdienste/2024-03-10 Abend/x.mp3", "x");
  EXPECT_EQ(cache::judge_cache_folder(t / "absent/deeper"), CacheFolder::Absent);
  EXPECT_EQ(cache::judge_cache_folder(t / "empty"), CacheFolder::Empty);
  EXPECT_EQ(cache::judge_cache_folder(t / "disk"), CacheFolder::Empty);
  EXPECT_EQ(cache::judge_cache_folder(t / "own"), CacheFolder::Own);
}

TEST(JudgeCacheFolder, RefusedStates) {
  TempDir t;
  write_file(t / "units/getty.service", "[Unit]\n");
  write_file(t / "file", "x");
  fs::create_directory_symlink(t / "units", t / "link");
  write_file(t / "lost/lost+found", "a file, not the file system's folder");
  struct Case {
    fs::path dir;
    std::string reason;
  };
  const Case cases[] = {
      {t / "units", "Er enthält fremde Dateien (z. B. „getty.service“), keinen Cache-Index."},
      {t / "lost", "Er enthält fremde Dateien (z. B. „lost+found“), keinen Cache-Index."},
      {t / "link", (t / "link").string() + " ist ein Verweis."},
      {t / "link/sub", (t / "link").string() + " ist ein Verweis."},
      {t / "file", (t / "file").string() + " ist kein Ordner."},
      {t / "file/sub", (t / "file").string() + " ist kein Ordner."},
      {"relative/cache", "Kein absoluter Pfad."},
      {t / "units/../own", "Der Pfad enthält „..“."},
      {"/", "Er enthält fremde Dateien (z. B. „"},
  };
  for (const Case& c : cases) {
    auto judged = cache::judge_cache_folder(c.dir);
    ASSERT_FALSE(judged.has_value()) << c.dir;
    EXPECT_TRUE(judged.error().starts_with(why(c.dir, c.reason))) << judged.error();
  }
}

TEST(JudgeCacheFolder, FoldersOthersMayChangeAreRefused) {
  TempDir t;
  fs::create_directories(t / "open/sub");
  fs::permissions(t / "open", fs::perms::all);  // 0777, no sticky bit
  fs::create_directories(t / "sticky/sub");
  fs::permissions(t / "sticky", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(t / "group");
  fs::permissions(t / "group", fs::perms::group_write, fs::perm_options::add);
  fs::create_directories(t / "nobody/sub");
  ASSERT_EQ(::chown((t / "nobody").c_str(), 65534, 65534), 0);
  EXPECT_EQ(cache::judge_cache_folder(t / "open/sub").error(),
            why(t / "open/sub", (t / "open").string() + " ist für andere Benutzer beschreibbar."));
  EXPECT_EQ(cache::judge_cache_folder(t / "sticky/sub"), CacheFolder::Empty);
  EXPECT_EQ(cache::judge_cache_folder(t / "group").error(),
            why(t / "group", "Er ist für Gruppe oder andere beschreibbar."));
  EXPECT_EQ(cache::judge_cache_folder(t / "nobody").error(),
            why(t / "nobody", "Er gehört einem anderen Benutzer."));
  EXPECT_EQ(cache::judge_cache_folder(t / "nobody/sub").error(),
            why(t / "nobody/sub", (t / "nobody").string() + " gehört einem anderen Benutzer."));
}

TEST(ClaimCacheFolder, CreatesAndMarksOnlyWhatMayBecomeTheCache) {
  TempDir t;
  const mode_t old = ::umask(022);
  ASSERT_TRUE(cache::claim_cache_folder(t / "a/b/cache"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat((t / "a/b/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(t / "a/b/cache/index.json"), "[]");
  EXPECT_EQ(cache::judge_cache_folder(t / "a/b/cache"), CacheFolder::Own);

  write_file(t / "own/index.json",
             "[{\"key\":\"k\",\"size\":1,\"last_access\":2,"
             "\"use_count\":3,\"modified\":null}]");
  const std::string before = read_file(t / "own/index.json");
  ASSERT_TRUE(cache::claim_cache_folder(t / "own"));
  EXPECT_EQ(read_file(t / "own/index.json"), before);  // an existing index is kept

  write_file(t / "units/getty.service", "[Unit]\n");
  EXPECT_FALSE(cache::claim_cache_folder(t / "units"));
  EXPECT_FALSE(fs::exists(t / "units/index.json"));
  fs::create_directory_symlink(t / "units", t / "link");
  EXPECT_FALSE(cache::claim_cache_folder(t / "link/new"));
  EXPECT_FALSE(fs::exists(t / "units/new"));
}

}  // namespace

#include "cache/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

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
  ASSERT_EQ(::lstat((t / "a/b/cache" / cache::kCacheMarkerName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(cache::judge_cache_folder(t / "a/b/cache"), CacheFolder::Own);

  write_file(t / "own/index.json",
             "[{\"key\":\"k\",\"size\":1,\"last_access\":2,"
             "\"use_count\":3,\"modified\":null}]");
  const std::string before = read_file(t / "own/index.json");
  auto own = cache::claim_cache_folder(t / "own");
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->index_lost);
  EXPECT_EQ(read_file(t / "own/index.json"), before);            // an existing index is kept
  EXPECT_TRUE(fs::exists(t / "own" / cache::kCacheMarkerName));  // and the marker added

  write_file(t / "units/getty.service", "[Unit]\n");
  EXPECT_FALSE(cache::claim_cache_folder(t / "units"));
  EXPECT_FALSE(fs::exists(t / "units/index.json"));
  fs::create_directory_symlink(t / "units", t / "link");
  EXPECT_FALSE(cache::claim_cache_folder(t / "link/new"));
  EXPECT_FALSE(fs::exists(t / "units/new"));
}

// A cache whose index was removed or cut short: with the marker it stays the service's own,
// without it a folder of such files is refused as before.
TEST(CacheMarker, KeepsACacheWithALostIndexTheServicesOwn) {
  const std::pair<const char*, std::optional<std::string>> damages[] = {
      {"removed", std::nullopt}, {"truncated", "[{\"key\":\"G/e/a.mp3\",\"si"}, {"empty", ""}};
  for (const auto& [what, index] : damages) {
    SCOPED_TRACE(what);
    TempDir t;
    ASSERT_TRUE(cache::claim_cache_folder(t / "cache"));
    write_file(t / "cache/G/2024-03-10 e/a.mp3", "a");
    if (index) {
      write_file(t / "cache/index.json", *index);
    } else {
      fs::remove(t / "cache/index.json");
    }
    EXPECT_EQ(cache::judge_cache_folder(t / "cache"), CacheFolder::Own);
    auto claimed = cache::claim_cache_folder(t / "cache");
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(claimed->index_lost);
    EXPECT_TRUE(cache::open_cache_source(t / "cache", t / "cache/G/2024-03-10 e"));

    // The same folder without its marker holds foreign files.
    fs::remove(t / "cache" / cache::kCacheMarkerName);
    auto judged = cache::judge_cache_folder(t / "cache");
    ASSERT_FALSE(judged);
    EXPECT_TRUE(judged.error().starts_with(why(t / "cache", "Er enthält fremde Dateien")))
        << judged.error();
  }
}

TEST(CacheMarker, OnlyTheServicesOwnMarkerCounts) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& marker)> spoil;
  };
  const Case cases[] = {
      {"another owner", [](const fs::path& m) { ASSERT_EQ(::chown(m.c_str(), 65534, 65534), 0); }},
      {"writable by others", [](const fs::path& m) { fs::permissions(m, fs::perms::all); }},
      {"other text", [](const fs::path& m) { write_file(m, "Signature: 8a477f597d28d172\n"); }},
      {"a link to a marker",
       [](const fs::path& m) {
         fs::rename(m, m.parent_path().parent_path() / "marker");
         fs::create_symlink(m.parent_path().parent_path() / "marker", m);
       }},
      {"a folder", [](const fs::path& m) { fs::remove(m), fs::create_directory(m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_TRUE(cache::claim_cache_folder(t / "cache"));
    fs::remove(t / "cache/index.json");
    write_file(t / "cache/x.mp3", "x");
    c.spoil(t / "cache" / cache::kCacheMarkerName);
    auto judged = cache::judge_cache_folder(t / "cache");
    ASSERT_FALSE(judged);
    EXPECT_TRUE(judged.error().starts_with(why(t / "cache", "Er enthält fremde Dateien")))
        << judged.error();
    EXPECT_FALSE(cache::claim_cache_folder(t / "cache"));
  }
}

// At start: an existing cache with a valid index gets the marker and loses the temporary
// files of cut-off downloads; a folder judged otherwise is not touched, also when the
// configured path reaches a cache only through a link.
TEST(TidyAtStart, MarksOldCachesAndRemovesPartialDownloadsOnlyInTheCache) {
  TempDir t;
  write_file(t / "old/index.json", "[]");
  write_file(t / "old/G/e/.a.mp3.part-1x", "p");
  write_file(t / "old/G/e/a.mp3", "a");
  EXPECT_EQ(cache::tidy_cache_folder_at_start(t / "old"), 1u);
  EXPECT_TRUE(fs::exists(t / "old" / cache::kCacheMarkerName));
  EXPECT_TRUE(fs::exists(t / "old/G/e/a.mp3"));
  EXPECT_FALSE(fs::exists(t / "old/G/e/.a.mp3.part-1x"));

  write_file(t / "real/index.json", "[]");
  write_file(t / "real/.x.part-1", "p");
  fs::create_directory_symlink(t / "real", t / "linked");
  write_file(t / "foreign/.y.part-1", "p");
  write_file(t / "foreign/units.service", "u");
  for (const char* dir : {"linked", "foreign", "absent"}) {
    EXPECT_EQ(cache::tidy_cache_folder_at_start(t / dir), 0u) << dir;
  }
  EXPECT_TRUE(fs::exists(t / "real/.x.part-1"));
  EXPECT_FALSE(fs::exists(t / "real" / cache::kCacheMarkerName));
  EXPECT_TRUE(fs::exists(t / "foreign/.y.part-1"));
  EXPECT_FALSE(fs::exists(t / "foreign" / cache::kCacheMarkerName));
}

TEST(RemoveUnknownFiles, KeepsWhatTheIndexKnowsAndTheCachesOwnEntries) {
  TempDir t;
  auto claimed = cache::claim_cache_folder(t / "cache");
  ASSERT_TRUE(claimed);
  const fs::path c = t / "cache";
  write_file(c / "G/2024-03-10 e/a.mp3", "a");
  write_file(c / "G/2024-03-10 e/alt.mp3", "x");
  write_file(c / "G/2023-01-01 weg/b.mp3", "b");
  write_file(c / "copy-staging/Album/a.mp3", "s");
  fs::create_directories(c / "lost+found");
  write_file(c / ".index.json.tmp-abc", "[");
  write_file(t / "outside/keep.mp3", "k");
  fs::create_directory_symlink(t / "outside", c / "G/link");
  const std::vector<std::string> keys = {"G/2024-03-10 e/a.mp3", "G//./2024-03-10 e/../x.mp3"};
  EXPECT_EQ(cache::remove_unknown_files(claimed->folder, keys), 4u);
  EXPECT_TRUE(fs::exists(c / "G/2024-03-10 e/a.mp3"));
  EXPECT_FALSE(fs::exists(c / "G/2024-03-10 e/alt.mp3"));
  EXPECT_FALSE(fs::exists(c / "G/2023-01-01 weg"));  // left empty, so it goes too
  EXPECT_FALSE(fs::is_symlink(c / "G/link"));        // removed as a link
  EXPECT_TRUE(fs::exists(t / "outside/keep.mp3"));
  EXPECT_FALSE(fs::exists(c / ".index.json.tmp-abc"));
  EXPECT_TRUE(fs::exists(c / "copy-staging/Album/a.mp3"));
  EXPECT_TRUE(fs::exists(c / "lost+found"));
  EXPECT_TRUE(fs::exists(c / "index.json"));
  EXPECT_TRUE(fs::exists(c / cache::kCacheMarkerName));
}

}  // namespace

#include "cache/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "cache/download.hpp"
#include "cache/index.hpp"
#include "fsops/entries.hpp"
#include "fsops/read_fault.hpp"
#include "support/temp_dir.hpp"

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
  EXPECT_EQ(cache::judge_cache_folder(t / "own"), CacheFolder::Indexed);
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

TEST(CreateCacheFolder, CreatesAndMarksOnlyWhatMayBecomeTheCache) {
  TempDir t;
  const mode_t old = ::umask(022);
  ASSERT_TRUE(cache::create_cache_folder(t / "a/b/cache"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat((t / "a/b/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(t / "a/b/cache/index.json"), "[]");
  ASSERT_EQ(::lstat((t / "a/b/cache" / cache::kCacheMarkerName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(cache::judge_cache_folder(t / "a/b/cache"), CacheFolder::Marked);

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
  EXPECT_FALSE(cache::create_cache_folder(t / "units"));
  EXPECT_FALSE(fs::exists(t / "units/index.json"));
  fs::create_directory_symlink(t / "units", t / "link");
  EXPECT_FALSE(cache::create_cache_folder(t / "link/new"));
  EXPECT_FALSE(fs::exists(t / "units/new"));
}

// A fill or a copy claims only a folder that is the cache already: one that has gone, or an
// empty one (the bare mount point of a disk that did not mount), is refused and nothing is
// made or written there.
TEST(ClaimCacheFolder, MakesNothingWhereTheCacheHasGone) {
  TempDir t;
  fs::create_directories(t / "empty");
  const std::pair<fs::path, std::string> cases[] = {
      {t / "gone/cache", " fehlt (ist sein Datenträger nicht eingehängt?)"},
      {t / "empty", " ist leer und trägt nicht die Markierung des Dienstes"},
  };
  for (const auto& [dir, why] : cases) {
    auto claimed = cache::claim_cache_folder(dir);
    ASSERT_FALSE(claimed) << dir;
    EXPECT_TRUE(claimed.error().starts_with("Cache-Ordner " + dir.string() + why))
        << claimed.error();
    EXPECT_EQ(cache::cache_folder_gone(dir), claimed.error());
  }
  EXPECT_FALSE(fs::exists(t / "gone"));
  EXPECT_TRUE(fs::is_empty(t / "empty"));
  // The folder made at the start is claimed, with the index it read.
  write_file(t / "own/index.json",
             R"([{"key":"G/e/a.mp3","size":1,"last_access":2,"use_count":3,"modified":null}])");
  auto own = cache::claim_cache_folder(t / "own");
  ASSERT_TRUE(own) << own.error();
  ASSERT_EQ(own->entries.size(), 1u);
  EXPECT_EQ(own->entries[0].key, "G/e/a.mp3");
  EXPECT_EQ(cache::cache_folder_gone(t / "own"), std::nullopt);
}

// A cache whose index was removed or cut short: with the marker it stays the service's own,
// without it a folder of such files is refused as before.
TEST(CacheMarker, KeepsACacheWithALostIndexTheServicesOwn) {
  const std::pair<const char*, std::optional<std::string>> damages[] = {
      {"removed", std::nullopt}, {"truncated", "[{\"key\":\"G/e/a.mp3\",\"si"}, {"empty", ""}};
  for (const auto& [what, index] : damages) {
    SCOPED_TRACE(what);
    TempDir t;
    ASSERT_TRUE(cache::create_cache_folder(t / "cache"));
    write_file(t / "cache/G/2024-03-10 e/a.mp3", "a");
    if (index) {
      write_file(t / "cache/index.json", *index);
    } else {
      fs::remove(t / "cache/index.json");
    }
    EXPECT_EQ(cache::judge_cache_folder(t / "cache"), CacheFolder::Marked);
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
    ASSERT_TRUE(cache::create_cache_folder(t / "cache"));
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
  EXPECT_EQ(cache::tidy_cache_folder_at_start(t / "old"), (cache::Cleared{1, {}}));
  EXPECT_TRUE(fs::exists(t / "old" / cache::kCacheMarkerName));
  EXPECT_TRUE(fs::exists(t / "old/G/e/a.mp3"));
  EXPECT_FALSE(fs::exists(t / "old/G/e/.a.mp3.part-1x"));

  write_file(t / "real/index.json", "[]");
  write_file(t / "real/.x.part-1", "p");
  fs::create_directory_symlink(t / "real", t / "linked");
  write_file(t / "foreign/.y.part-1", "p");
  write_file(t / "foreign/units.service", "u");
  EXPECT_EQ(cache::tidy_cache_folder_at_start(t / "absent"), cache::Cleared{});
  EXPECT_EQ(cache::tidy_cache_folder_at_start(t / "linked"),
            std::unexpected(why(t / "linked", (t / "linked").string() + " ist ein Verweis.")));
  const auto foreign = cache::tidy_cache_folder_at_start(t / "foreign");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with(why(t / "foreign", "Er enthält fremde Dateien")))
      << foreign.error();
  EXPECT_TRUE(fs::exists(t / "real/.x.part-1"));
  EXPECT_FALSE(fs::exists(t / "real" / cache::kCacheMarkerName));
  EXPECT_TRUE(fs::exists(t / "foreign/.y.part-1"));
  EXPECT_FALSE(fs::exists(t / "foreign" / cache::kCacheMarkerName));
}

// Sticks show every file as root's, so a member could copy the marker there; and a stick
// pulled out leaves its bare mount point behind on /run. Below the folders sticks are mounted
// under, and on a file system the mount table names as a stick's (there is no vfat in this
// kernel to mount), no folder is the cache: not judged one, not claimed, not created, not
// tidied, whatever it holds.
TEST(StickPlaces, NoCacheOnAStickOrBelowTheStickMountRoots) {
  TempDir t;
  cache::StickPlaces places;
  places.prefixes = {(t / "run/media").string() + "/"};
  places.mount_table = (t / "mounts").string();
  write_file(t / "mounts",
             "/dev/vda1 / ext4 rw 0 0\n"
             "/dev/sdz1 " +
                 (t / "vfat").string() +
                 " vfat rw,nosuid,nodev 0 0\n"
                 "/dev/sdy1 " +
                 (t / "exfat").string() +
                 " exfat rw 0 0\n"
                 "/dev/sdx1 " +
                 (t / "ntfs").string() +
                 " ntfs3 rw 0 0\n"
                 "/dev/sdw1 " +
                 (t / "fuse").string() +
                 " fuseblk rw 0 0\n"
                 "/dev/vdb1 " +
                 (t / "disk").string() + " ext4 rw 0 0\n");
  // A stick pulled out: its mount point is left as a bare folder.
  fs::create_directories(t / "run/media/korvendal/sdb1");
  // Caches with the marker a member copied there (every file on FAT shows as root's).
  for (const char* dir : {"vfat/cache", "exfat/cache", "ntfs/cache", "fuse/c", "disk/cache",
                          "run/media/korvendal/sdc1/cache"}) {
    ASSERT_TRUE(cache::create_cache_folder(t / dir)) << dir;
    write_file(t / dir / "Stick-Datei.mp3", "vom Stick");
  }
  const std::string below = "Er liegt unter " + (t / "run/media").string() +
                            ", wo USB-Sticks eingebunden werden; er muss auf einem festen "
                            "Datenträger liegen.";
  auto ownerless = [](std::string_view type) {
    return "Er liegt auf einem Wechseldatenträger oder einem Dateisystem ohne Eigentümer (" +
           std::string(type) + "); dort scheint jede Datei root zu gehören.";
  };
  struct Case {
    fs::path dir;
    std::string reason;
  };
  const Case cases[] = {
      {t / "run/media/korvendal/sdb1/cache", below},
      {t / "run/media/korvendal/sdc1/cache", below},
      {t / "run/media", below},
      {t / "vfat/cache", ownerless("vfat")},
      {t / "vfat/new/cache", ownerless("vfat")},
      {t / "exfat/cache", ownerless("exfat")},
      {t / "ntfs/cache", ownerless("ntfs3")},
      {t / "fuse/c", ownerless("fuseblk")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const std::string text = why(c.dir, c.reason);
    EXPECT_EQ(cache::judge_cache_folder(c.dir, places), std::unexpected(text));
    auto claimed = cache::claim_cache_folder(c.dir, places);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), text);
    EXPECT_EQ(cache::tidy_cache_folder_at_start(c.dir, places), std::unexpected(text));
  }
  EXPECT_FALSE(fs::exists(t / "run/media/korvendal/sdb1/cache"));
  EXPECT_TRUE(fs::is_empty(t / "run/media/korvendal/sdb1"));
  EXPECT_FALSE(fs::exists(t / "vfat/new"));
  EXPECT_EQ(read_file(t / "vfat/cache/Stick-Datei.mp3"), "vom Stick");
  // A disk of its own (ext4) holds a cache as before.
  EXPECT_EQ(cache::judge_cache_folder(t / "disk/cache", places), CacheFolder::Marked);
  EXPECT_TRUE(cache::create_cache_folder(t / "disk/new", places));
}

// The file system a folder is on, told by statfs: no kernel here mounts FAT or a fuse file
// system in a test, so the magic is handed in for the folders of one tree (the mount table
// does not name it). A cache there, or below it, is refused and nothing is made there.
TEST(StickPlaces, NoCacheOnAFileSystemStatfsCallsOwnerless) {
  TempDir t;
  fs::create_directories(t / "fuse/cache");
  fs::create_directories(t / "disk");
  auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t fuse_folders[] = {inode(t / "fuse"), inode(t / "fuse/cache")};
  write_file(t / "mounts", "/dev/vda1 / ext4 rw 0 0\n");
  cache::StickPlaces places;
  places.prefixes = {(t / "run/media").string() + "/"};
  places.mount_table = (t / "mounts").string();
  // The folders of t/fuse are on a file system with fuse's magic, the rest on ext4.
  places.fs_magic = [&](int fd) -> std::optional<long> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const bool fuse = std::ranges::find(fuse_folders, st.st_ino) != std::end(fuse_folders);
    return fuse ? 0x65735546L : 0xef53L;
  };
  const std::string text =
      "Er liegt auf einem Wechseldatenträger oder einem Dateisystem ohne Eigentümer (fuse); dort "
      "scheint jede Datei root zu gehören.";
  for (const fs::path& dir : {t / "fuse/cache", t / "fuse/new/cache", t / "fuse"}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(cache::judge_cache_folder(dir, places), std::unexpected(why(dir, text)));
    EXPECT_EQ(cache::create_cache_folder(dir, places).error(), why(dir, text));
  }
  EXPECT_FALSE(fs::exists(t / "fuse/new"));
  EXPECT_TRUE(fs::is_empty(t / "fuse/cache"));
  EXPECT_TRUE(cache::create_cache_folder(t / "disk/cache", places));
}

// Only a missing or unparsable index is lost. One that is there but cannot be read (a
// folder in its place, no access for the service's user, no descriptor left) refuses the
// run and leaves every file where it is.
TEST(CacheIndexRead, AnIndexThatCannotBeReadIsNotLost) {
  const std::string unreadable = "Cache-Index index.json kann nicht gelesen werden: ";
  {
    TempDir t;
    ASSERT_TRUE(cache::create_cache_folder(t / "cache"));
    write_file(t / "cache/G/e/a.mp3", "a");
    fs::remove(t / "cache/index.json");
    fs::create_directory(t / "cache/index.json");
    const std::string text = why(t / "cache", unreadable + "ist ein Ordner");
    EXPECT_EQ(cache::judge_cache_folder(t / "cache"), std::unexpected(text));
    auto claimed = cache::claim_cache_folder(t / "cache");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), text);
    EXPECT_EQ(read_file(t / "cache/G/e/a.mp3"), "a");
  }
  // As another user (the service's user in this child) whose index is 0000.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the cache to another user";
  TempDir t;
  fs::permissions(t.path(), fs::perms(0755));
  ASSERT_TRUE(cache::create_cache_folder(t / "cache"));
  write_file(t / "cache/G/e/a.mp3", "a");
  for (const auto& e : fs::recursive_directory_iterator(t / "cache")) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown((t / "cache").c_str(), 65534, 65534), 0);
  fs::permissions(t / "cache/index.json", fs::perms::none);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    auto claimed = cache::claim_cache_folder(t / "cache");
    const std::string text = claimed ? std::string("claimed") : claimed.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, why(t / "cache", unreadable + "Zugriff verweigert"));
  EXPECT_EQ(read_file(t / "cache/G/e/a.mp3"), "a");
}

TEST(RemoveUnknownFiles, KeepsWhatTheIndexKnowsAndTheCachesOwnEntries) {
  TempDir t;
  auto claimed = cache::create_cache_folder(t / "cache");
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
  EXPECT_EQ(cache::remove_unknown_files(claimed->folder, keys), (cache::Cleared{4, {}}));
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

// A folder whose reading fails part way is not judged on what was read: a cache whose index
// was not seen would be taken as empty and get a new empty index over the old one, and a
// foreign folder whose foreign files were not seen would become the cache.
TEST(UnreadFolders, AJudgementOnAFolderNotReadWholeFails) {
  TempDir t;
  ASSERT_TRUE(cache::create_cache_folder(t / "own"));
  const std::string index =
      "[{\"key\":\"G/e/a.mp3\",\"size\":1,\"last_access\":2,\"use_count\":3,"
      "\"modified\":null}]";
  write_file(t / "own/index.json", index);
  write_file(t / "own/G/e/a.mp3", "a");
  write_file(t / "units/getty.service", "[Unit]\n");
  for (const fs::path& dir : {t / "own", t / "units"}) {
    for (const std::size_t after : {0u, 1u}) {
      const kvtest::ReadFault fault(dir, EIO, after);
      const std::string at = dir.string() + " after " + std::to_string(after);
      auto judged = cache::judge_cache_folder(dir);
      ASSERT_FALSE(judged) << at;
      EXPECT_TRUE(judged.error().starts_with(why(dir, ""))) << judged.error();
      EXPECT_FALSE(cache::claim_cache_folder(dir)) << at;
      EXPECT_FALSE(cache::create_cache_folder(dir)) << at;
      EXPECT_FALSE(cache::tidy_cache_folder_at_start(dir)) << at;
      EXPECT_EQ(cache::cache_folder_gone(dir), std::nullopt) << at;
    }
  }
  EXPECT_EQ(read_file(t / "own/index.json"), index);
  EXPECT_FALSE(fs::exists(t / "units/index.json"));
  EXPECT_FALSE(fs::exists(t / "units" / cache::kCacheMarkerName));
  EXPECT_EQ(cache::judge_cache_folder(t / "own"), CacheFolder::Marked);
}

// A clearing cannot judge a folder it could not read whole: all of it stays, also what was
// read before the failure, and the clearing names it once and clears the rest. Only the cache
// folder itself not read whole stops it.
TEST(UnreadFolders, AClearingKeepsAFolderNotReadWholeAndNamesIt) {
  TempDir t;
  auto claimed = cache::create_cache_folder(t / "cache");
  ASSERT_TRUE(claimed);
  const fs::path c = t / "cache";
  write_file(c / "G/unread/x.mp3", "x");
  write_file(c / "G/unread/.x.mp3.part-1", "p");
  write_file(c / "G/read/y.mp3", "y");
  write_file(c / "G/read/.y.mp3.part-1", "p");
  const std::vector<std::string> kept = {
      "„G/unread“ nicht lesbar (Lese- oder Schreibfehler des Datenträgers) – nichts darin "
      "gelöscht."};
  {
    const kvtest::ReadFault fault(c / "G/unread", EIO, 1);
    EXPECT_EQ(cache::remove_partial_downloads(claimed->folder), (cache::Cleared{1, kept}));
    EXPECT_EQ(cache::remove_unknown_files(claimed->folder, {}), (cache::Cleared{1, kept}));
    EXPECT_EQ(cache::tidy_cache_folder_at_start(c), (cache::Cleared{0, kept}));
  }
  EXPECT_TRUE(fs::exists(c / "G/unread/x.mp3"));
  EXPECT_TRUE(fs::exists(c / "G/unread/.x.mp3.part-1"));
  EXPECT_FALSE(fs::exists(c / "G/read"));
  {
    const kvtest::ReadFault fault(c, EIO, 1);
    auto removed = cache::remove_unknown_files(claimed->folder, {});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), std::errc::io_error);
    auto tidied = cache::tidy_cache_folder_at_start(c);
    ASSERT_FALSE(tidied);
    EXPECT_TRUE(tidied.error().starts_with("Cache-Ordner " + c.string())) << tidied.error();
  }
  EXPECT_TRUE(fs::exists(c / "G/unread/x.mp3"));
  // Read whole, the same clearings do their work.
  EXPECT_EQ(cache::remove_partial_downloads(claimed->folder), (cache::Cleared{1, {}}));
  EXPECT_EQ(cache::remove_unknown_files(claimed->folder, {}), (cache::Cleared{1, {}}));
  EXPECT_FALSE(fs::exists(c / "G"));
}

}  // namespace

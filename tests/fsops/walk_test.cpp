/*
 * Builds real folder trees in temporary directories, walks them and checks which folders are
 * reached and what code and reason a refusal carries. A reached folder is recognised by its inode
 * number, which links the descriptor a walk returns to the path that was asked for. The stick
 * rules take their mount type and file system number from lambdas, so plain folders can play the
 * part of sticks. The tests go from refusals of absolute paths, through making missing folders, to
 * walks that start at an open folder.
 */
#include "fsops/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using namespace korvendal::fsops;

namespace {

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// lstat does not follow a link in the last place, so a link gives its own number and not that of
// its target.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a refused walk should report. An empty code means that one of the project's own owner or
// stick errors is expected, an empty reason that the text is not compared.
struct Refused {
  IoError code;
  std::string reason;
};

// Each rule on its own, in a tree under /tmp (a sticky folder on the way, which passes).
TEST(WalkFolder, EachRuleRefusesWithItsReason) {
  TempDir t;
  fs::create_directories(t / "ok/sub");
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "link");
  write_file(t / "file", "x");
  fs::create_directories(t / "open/sub");
  // Sets exactly 0777, without the sticky bit that lets /tmp pass.
  fs::permissions(t / "open", fs::perms::all);
  fs::create_directories(t / "group");
  fs::permissions(t / "group", fs::perms::group_write, fs::perm_options::add);
  fs::create_directories(t / "nobody/sub");
  // Giving a folder away normally needs root on Linux; without that right the test stops here and
  // the table is never run.
  ASSERT_EQ(::chown((t / "nobody").c_str(), 65534, 65534), 0);
  fs::create_directories(t / "media/sdb1/upd");
  fs::create_directories(t / "vfat/upd");
  fs::create_directories(t / "fuse/upd");
  // fs_magic gets only a descriptor, so the two folders are known by their inode numbers, read
  // before the walk.
  const std::set<ino_t> fuse = {inode_of(t / "fuse"), inode_of(t / "fuse/upd")};

  WalkRules safe;
  safe.safe_owners = true;
  safe.no_sticks = StickRule{};
  safe.no_sticks->roots = {(t / "media").string() + "/"};
  const std::string vfat_mount = (t / "vfat").string();
  safe.no_sticks->mount_type = [vfat_mount](const std::string& path) -> std::optional<std::string> {
    // The slash keeps neighbours out: "vfat/upd" matches, a folder named "vfat2" would not.
    if (path == vfat_mount || path.starts_with(vfat_mount + "/")) return "vfat";
    return "ext4";
  };
  safe.no_sticks->fs_magic = [fuse](int fd) -> std::optional<long> {
    return fuse.contains(inode_of(fd)) ? 0x65735546L : 0xef53L;
  };
  const std::string t_ = t.path().string();
  const IoError loop{ELOOP, std::system_category()};
  const IoError notdir{ENOTDIR, std::system_category()};
  const IoError missing{ENOENT, std::system_category()};
  // The reason names the root without the trailing slash that the entry in roots carries.
  const std::string on_stick_below = "Er liegt unter " + t_ +
                                     "/media, wo USB-Sticks eingebunden werden; er muss auf einem "
                                     "festen Datenträger liegen.";
  auto ownerless = [](const char* type) {
    return std::string(
               "Er liegt auf einem Wechseldatenträger oder einem Dateisystem ohne "
               "Eigentümer (") +
           type + "); dort scheint jede Datei root zu gehören.";
  };
  struct Case {
    fs::path path;
    std::optional<Refused> refused;  // none: the walk reaches it
  };
  // For owner and write access the reason starts with "Er" when the asked folder itself fails
  // ("group") and with the path when an earlier step does ("open/sub" names "open"). Links and
  // plain files are named by path even in last place.
  const Case cases[] = {
      {t / "ok/sub", std::nullopt},
      {t / "link", Refused{loop, t_ + "/link ist ein Verweis."}},
      {t / "link/x", Refused{loop, t_ + "/link ist ein Verweis."}},
      {t / "file", Refused{notdir, t_ + "/file ist kein Ordner."}},
      {t / "absent/x", Refused{missing, ""}},
      {t / "open/sub", Refused{{}, t_ + "/open ist für andere Benutzer beschreibbar."}},
      {t / "group", Refused{{}, "Er ist für Gruppe oder andere beschreibbar."}},
      {t / "nobody", Refused{{}, "Er gehört einem anderen Benutzer."}},
      {t / "nobody/sub", Refused{{}, t_ + "/nobody gehört einem anderen Benutzer."}},
      {t / "media/sdb1/upd", Refused{{}, on_stick_below}},
      {t / "media", Refused{{}, on_stick_below}},
      {t / "vfat/upd", Refused{{}, ownerless("vfat")}},
      {t / "fuse/upd", Refused{{}, ownerless("fuse")}},
      {t / "fuse", Refused{{}, ownerless("fuse")}},
      {t / "ok/../ok", Refused{{EINVAL, std::system_category()}, "Der Pfad enthält „..“."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto walked = walk_folder(c.path, safe);
    if (!c.refused) {
      ASSERT_TRUE(walked) << walked.error().reason;
      EXPECT_EQ(inode_of(walked->get()), inode_of(c.path));
      continue;
    }
    ASSERT_FALSE(walked);
    // A system error must match in value and category. Without one, either project error will do,
    // and the reason text tells the rules apart.
    if (c.refused->code) {
      EXPECT_EQ(walked.error().code, c.refused->code);
    } else {
      EXPECT_TRUE(is_unsafe_owner_error(walked.error().code) ||
                  is_on_stick_error(walked.error().code))
          << walked.error().code.message();
    }
    if (!c.refused->reason.empty()) {
      EXPECT_EQ(walked.error().reason, c.refused->reason);
    }
  }
  // Without the rules the same folders are reached; a link never is.
  for (const char* p : {"open/sub", "nobody/sub", "media/sdb1/upd", "vfat/upd", "fuse/upd"}) {
    EXPECT_TRUE(walk_folder(t / p)) << p;
  }
  EXPECT_EQ(walk_folder(t / "link").error().code, loop);
}

// Missing folders are made only when asked, with the mode, and never behind a refused step: a
// link, a folder others may change, a stick.
TEST(WalkFolder, CreatesOnlyWhereTheWayWasJudged) {
  TempDir t;
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "link");
  fs::create_directories(t / "open");
  fs::permissions(t / "open", fs::perms::all);
  fs::create_directories(t / "fuse");
  const ino_t fuse = inode_of(t / "fuse");
  WalkRules rules;
  rules.safe_owners = true;
  rules.no_sticks = StickRule{};
  rules.no_sticks->fs_magic = [fuse](int fd) -> std::optional<long> {
    return inode_of(fd) == fuse ? 0x4d44L : 0xef53L;
  };
  rules.create = 0750;
  // In each path the first step already exists and is refused, so "new" must not appear behind it.
  for (const char* p : {"link/new", "open/new", "fuse/new/deeper"}) {
    EXPECT_FALSE(walk_folder(t / p, rules)) << p;
  }
  // "link" points to "real", so a folder made through the link would show up there.
  EXPECT_TRUE(fs::is_empty(t / "real"));
  EXPECT_TRUE(fs::is_empty(t / "open"));
  EXPECT_TRUE(fs::is_empty(t / "fuse"));

  // The umask takes bits from newly made folders: 022 leaves 0750 whole, while 077 would cut a
  // plain mkdir to 0700. It holds for the whole process, so it is put back before the assertion
  // that may leave the test.
  const mode_t old = ::umask(022);
  auto made = walk_folder(t / "a/b/c", rules);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().reason;
  EXPECT_EQ(inode_of(made->get()), inode_of(t / "a/b/c"));
  // The mode holds for the folders made on the way too, not just for the last one.
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(fs::status(t / p).permissions(), fs::perms(0750)) << p;
  }
}

// From a held folder: the part below it, "" for itself (opened afresh, its own read position);
// a path that leaves it is refused; the depth cap counts components.
TEST(WalkFolderAt, BelowAHeldFolderWithADepthCap) {
  TempDir t;
  fs::create_directories(t / "top/a/b");
  fs::create_directory_symlink(t / "top/a", t / "top/l");
  korvendal::util::Fd top(::open((t / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  auto itself = walk_folder_at(top.get(), "");
  ASSERT_TRUE(itself);
  EXPECT_NE(itself->get(), top.get());
  EXPECT_EQ(inode_of(itself->get()), inode_of(t / "top"));
  // Doubled slashes and "." are skipped, so this is the same walk as "a/b".
  EXPECT_EQ(inode_of(walk_folder_at(top.get(), "a//./b")->get()), inode_of(t / "top/a/b"));
  // The link is refused although its target "top/a" lies inside the held folder.
  EXPECT_EQ(walk_folder_at(top.get(), "l/b").error().code,
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(walk_folder_at(top.get(), "a/../..").error().code, std::errc::invalid_argument);
  EXPECT_EQ(walk_folder_at(top.get(), "/etc").error().code, std::errc::invalid_argument);

  WalkRules capped;
  // With a cap of 1, "a" has one component and passes; "a/b" has two and is too deep.
  capped.max_depth = 1;
  EXPECT_TRUE(walk_folder_at(top.get(), "a", capped));
  EXPECT_TRUE(is_too_deep_error(walk_folder_at(top.get(), "a/b", capped).error().code));
}

}  // namespace

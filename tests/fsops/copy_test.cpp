// Hashing, the copy loop, its checks and the staging step.
#include "fsops/fsops.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "own_mounts.hpp"
#include "page_cache.hpp"
#include "path_forms.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using namespace korvendal::fsops;
using korvendal::testing::no_disk_below;
using korvendal::testing::unwritten_pages;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Drives the copy functions, the size and checksum checks and the staging step on real files in
// temporary folders. A list of CopyPair names a source and a target relative to two roots; a copy
// loop works through it and returns a report with counts, source digests and one message per
// failed pair. The same list then goes to the checks, which look at the files again. The tests
// keep apart a pair that fails, which becomes a text in the report, and a call that fails, which
// returns an error. Links, FIFOs and folders are placed where regular files are expected, to show
// they are neither followed nor waited for.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Records every progress call in order. The function from fn() holds a pointer to this object, so
// the log must stay in place for as long as the copy may call it.
struct ProgressLog {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> calls;
  CopyProgress fn() {
    return [this](std::uint64_t d, std::uint64_t t, const std::string& c) {
      calls.emplace_back(d, t, c);
    };
  }
};

TEST(Sha256File, KnownVectorsAndErrors) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = sha256_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(failure_text(missing.error()), "nicht vorhanden");
}

// Only the paths are set here; neither folder is created. Tests rely on that when they check that
// dst does not exist afterwards. dir comes first because src and dst are built from it.
class CopyTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src";
  fs::path dst = dir / "dst";
  std::atomic<bool> cancel{false};
  ProgressLog log;
};

TEST_F(CopyTest, CopiesIntoNewFoldersAndReportsProgress) {
  // The odd 17 bytes make the size no multiple of a usual buffer, so the last read is a short one.
  // The pattern (0, 131, 11, ...) repeats every 251 bytes, which fits no power-of-two block, so a
  // block lost, doubled or moved changes the content.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(src / "a.mp3", "hello");
  write_file(src / "b.mp3", big);
  std::vector<CopyPair> pairs = {{"a.mp3", "Album/a.mp3"}, {"b.mp3", "Album/sub/b.mp3"}};
  auto report = copy_files(pairs, src, dst, cancel, log.fn());
  ASSERT_TRUE(report);
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_EQ(report->copied, 2u);
  // 5 + 3145745 bytes, the sizes of the two sources together.
  EXPECT_EQ(report->bytes, 5u + big.size());
  EXPECT_EQ(read_file(dst / "Album/a.mp3"), "hello");
  EXPECT_EQ(read_file(dst / "Album/sub/b.mp3"), big);
  ASSERT_EQ(report->source_sha256.size(), 2u);
  // The digests stand in the order of the pairs, which lets verify_checksums take them by position
  // later.
  EXPECT_EQ(report->source_sha256[0], *sha256_file(src / "a.mp3"));
  EXPECT_EQ(report->source_sha256[1], *sha256_file(src / "b.mp3"));
  // Each pair is told once, with its own number counted from 1 and the source name, so the last
  // call reads 2 of 2.
  EXPECT_THAT(log.calls, ElementsAre(std::make_tuple(1u, 2u, "Kopiere a.mp3"),
                                     std::make_tuple(2u, 2u, "Kopiere b.mp3")));
}

TEST_F(CopyTest, ReplacesAnExistingLongerTarget) {
  write_file(src / "a", "new");
  write_file(dst / "a", "old content that is longer");
  std::vector<CopyPair> pairs = {{"a", "a"}};
  // Three bytes go over 26. If the old end were not cut off, the file would read "new content that
  // is longer".
  auto report = copy_files(pairs, src, dst, cancel, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(read_file(dst / "a"), "new");
}

TEST_F(CopyTest, EmptyListLeavesStatusAlone) {
  // Neither root exists here and the call still succeeds: with no pairs there is nothing to open
  // or to report.
  auto report = copy_files({}, src, dst, cancel, log.fn());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->copied, 0u);
  EXPECT_THAT(log.calls, IsEmpty());
}

TEST_F(CopyTest, CancelBeforeFirstPairCopiesNothing) {
  write_file(src / "a", "x");
  cancel = true;
  std::vector<CopyPair> pairs = {{"a", "A/a"}};
  // A cancelled copy is a success with a smaller count, not an error, so callers must compare
  // copied with the number of pairs. The flag is seen before any folder is made.
  auto report = copy_files(pairs, src, dst, cancel, log.fn());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->copied, 0u);
  EXPECT_EQ(report->bytes, 0u);
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_THAT(log.calls, IsEmpty());
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(CopyTest, CancelBetweenPairsStops) {
  write_file(src / "a", "x");
  write_file(src / "b", "y");
  std::vector<CopyPair> pairs = {{"a", "a"}, {"b", "b"}};
  // The progress function raises the flag while the first pair is being handled. That pair is
  // still finished and counted, and the second is not begun.
  auto report =
      copy_files(pairs, src, dst, cancel,
                 [&](std::uint64_t, std::uint64_t, const std::string&) { cancel = true; });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->copied, 1u);
  EXPECT_TRUE(fs::exists(dst / "a"));
  EXPECT_FALSE(fs::exists(dst / "b"));
}

TEST_F(CopyTest, PerPairFailuresDoNotStopTheLoop) {
  write_file(src / "ok", "1");
  // Three pairs fail, each for another reason: the source is missing, the source path climbs out,
  // the target path is absolute. The good pair comes last to show that the loop got past them.
  std::vector<CopyPair> pairs = {
      {"missing.mp3", "A/missing.mp3"}, {"../etc", "A/x"}, {"ok", "/abs"}, {"ok", "A/ok"}};
  // This loop takes no cancel flag, and it reports the bare source name without "Kopiere". Failed
  // pairs are told as well, so the count still reaches 4 of 4.
  auto report = copy_listed_files(pairs, src, dst, log.fn());
  ASSERT_TRUE(report);
  EXPECT_THAT(report->errors, ElementsAre("missing.mp3: Quelldatei fehlt – nicht kopiert.",
                                          "../etc: unzulässiger Pfad", "ok: unzulässiger Pfad"));
  EXPECT_EQ(report->copied, 1u);
  EXPECT_EQ(report->bytes, 1u);
  EXPECT_THAT(log.calls,
              ElementsAre(std::make_tuple(1u, 4u, "missing.mp3"), std::make_tuple(2u, 4u, "../etc"),
                          std::make_tuple(3u, 4u, "ok"), std::make_tuple(4u, 4u, "ok")));
}

TEST_F(CopyTest, TargetFolderThatCannotBeCreatedFailsTheWholeCall) {
  write_file(src / "a", "x");
  // A regular file stands where the target's parent folder is needed. Unlike a bad single file,
  // this ends the call with an error instead of adding a line to the report.
  write_file(dst / "blocker", "a file where a folder should be");
  std::vector<CopyPair> pairs = {{"a", "blocker/a"}};
  auto report = copy_files(pairs, src, dst, cancel, log.fn());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), std::errc::not_a_directory);
}

TEST_F(CopyTest, CopyOntoItselfKeepsTheFile) {
  write_file(src / "a", "precious");
  // "b" is a second name for the same inode, so comparing paths would not be enough: opening it
  // with truncation would empty the source before it is read. Both pairs count as copied, 8 bytes
  // each.
  fs::create_hard_link(src / "a", src / "b");
  std::vector<CopyPair> pairs = {{"a", "a"}, {"a", "b"}};
  auto report = copy_files(pairs, src, src, cancel, {});
  ASSERT_TRUE(report);
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_EQ(report->bytes, 16u);
  EXPECT_EQ(read_file(src / "a"), "precious");
}

TEST_F(CopyTest, ALinkWhereACopyWritesIsAnErrorForThatFileAndNeverFollowed) {
  const fs::path outside = dir / "outside";
  write_file(outside / "a.mp3", "root's own");
  write_file(src / "a.mp3", "new");
  write_file(src / "b.mp3", "new");
  fs::create_directories(dst / "Album");
  fs::create_symlink(outside / "a.mp3", dst / "Album/a.mp3");
  fs::create_directory_symlink(outside, dst / "Linked");
  // A FIFO without a reader would hold a blocking open for ever.
  ASSERT_EQ(::mkfifo((dst / "Album/fifo.mp3").c_str(), 0600), 0);
  // A link as the target file, a link as its folder, a link further up and a FIFO, then one
  // ordinary target. For "Linked/sub/b.mp3" the message names "Linked", the part that is the link,
  // not the whole path.
  std::vector<CopyPair> pairs = {{"a.mp3", "Album/a.mp3"},
                                 {"b.mp3", "Linked/b.mp3"},
                                 {"b.mp3", "Linked/sub/b.mp3"},
                                 {"b.mp3", "Album/fifo.mp3"},
                                 {"b.mp3", "Album/b.mp3"}};
  auto report = copy_files(pairs, src, dst, cancel, {});
  ASSERT_TRUE(report);
  EXPECT_THAT(
      report->errors,
      ElementsAre("a.mp3: Album/a.mp3 ist ein Verweis – nicht überschrieben.",
                  "b.mp3: Linked ist ein Verweis – nicht überschrieben.",
                  "b.mp3: Linked ist ein Verweis – nicht überschrieben.",
                  "b.mp3: Album/fifo.mp3 ist keine gewöhnliche Datei – nicht überschrieben."));
  EXPECT_EQ(report->copied, 1u);
  EXPECT_EQ(read_file(outside / "a.mp3"), "root's own");
  // Still the one file: neither b.mp3 nor a folder "sub" was made through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // What was checked and hashed on the stick is never what a link points to.
  EXPECT_THAT(check_sizes(std::span(pairs).first(1), src, dst),
              ElementsAre("Album/a.mp3: Zieldatei fehlt"));
  EXPECT_THAT(verify_checksums(std::span(pairs).first(1), src, dst),
              ElementsAre("Album/a.mp3: für Prüfsumme nicht lesbar"));
}

// The source folder held open: a link in it, as a file or on the way, is never read through,
// by the copy or by either check; a FIFO does not hold the copy.
TEST_F(CopyTest, SourcesAreReadThroughTheHeldFolderWithoutFollowingLinks) {
  const fs::path outside = dir / "etc";
  write_file(outside / "shadow", "root:secret");
  write_file(src / "ok.mp3", "ok");
  fs::create_symlink(outside / "shadow", src / "shadow");
  fs::create_directory_symlink(outside, src / "sub");
  ASSERT_EQ(::mkfifo((src / "fifo.mp3").c_str(), 0600), 0);
  auto source = ConfinedDir::open(src);
  ASSERT_TRUE(source);
  fs::create_directories(dst);
  auto target = ConfinedDir::open(dst);
  ASSERT_TRUE(target);
  // A link as the file, a link on the way to it, and a FIFO, whose blocking open would wait for a
  // writer. The messages end in "nicht gelesen" because here the source is the refused side.
  std::vector<CopyPair> pairs = {{"shadow", "A/shadow"},
                                 {"sub/shadow", "A/x"},
                                 {"fifo.mp3", "A/fifo.mp3"},
                                 {"ok.mp3", "A/ok"}};
  auto report = copy_listed_files(pairs, *source, *target, {});
  ASSERT_TRUE(report);
  EXPECT_THAT(report->errors,
              ElementsAre("shadow: shadow ist ein Verweis – nicht gelesen.",
                          "sub/shadow: sub ist ein Verweis – nicht gelesen.",
                          "fifo.mp3: fifo.mp3 ist keine gewöhnliche Datei – nicht gelesen."));
  EXPECT_EQ(report->copied, 1u);
  EXPECT_FALSE(fs::exists(dst / "A/shadow"));
  EXPECT_FALSE(fs::exists(dst / "A/x"));

  // The target holds the secret's bytes now (as if written before): the checks still read
  // the source only through the held folder.
  write_file(dst / "A/shadow", "root:secret");
  // Source link and target now lead to the same 11 bytes. A check that followed the link would
  // find equal sizes and digests and stay silent, so a message proves that it did not.
  const std::vector<CopyPair> checked = {{"shadow", "A/shadow"}};
  EXPECT_THAT(check_sizes(checked, *source, *target), ElementsAre("shadow: Quelle nicht lesbar"));
  EXPECT_THAT(verify_checksums(checked, *source, *target),
              ElementsAre("A/shadow: für Prüfsumme nicht lesbar"));

  // Staging links the file that was opened; a link is not staged.
  ASSERT_TRUE(stage_file(*source, "ok.mp3", *target, "staging/ok.mp3"));
  // The same inode shows a hard link rather than a second copy; both folders lie in one TempDir
  // and so on one file system.
  EXPECT_EQ(inode(dst / "staging/ok.mp3"), inode(src / "ok.mp3"));
  auto staged = stage_file(*source, "shadow", *target, "staging/shadow");
  ASSERT_FALSE(staged);
  EXPECT_TRUE(is_link_error(staged.error()));
  EXPECT_FALSE(fs::exists(dst / "staging/shadow"));
}

TEST(CheckSizes, Messages) {
  TempDir dir;
  const fs::path src = dir / "s";
  const fs::path dst = dir / "t";
  write_file(src / "same", std::string(1000, 'x'));
  write_file(dst / "A/same", std::string(1000, 'y'));
  write_file(src / "short", std::string(1000, 'x'));
  write_file(dst / "A/short", std::string(999, 'x'));
  write_file(dst / "A/nosrc", "x");
  std::vector<CopyPair> pairs = {
      {"same", "A/same"},   {"short", "A/short"},  {"gone", "A/gone"},
      {"nosrc", "A/nosrc"}, {"same", "../escape"},
  };
  // "same" differs in content but passes, because only sizes are compared. "gone" is missing on
  // both sides and is reported for its target, so a missing target takes precedence over an
  // unreadable source. A target path that climbs out is treated as missing.
  EXPECT_THAT(check_sizes(pairs, src, dst),
              ElementsAre("A/short: Größe 999 statt 1000 Bytes", "A/gone: Zieldatei fehlt",
                          "nosrc: Quelle nicht lesbar", "../escape: Zieldatei fehlt"));
}

TEST(VerifyChecksums, CatchesAByteFlippedOnTheTargetAfterTheCopy) {
  TempDir dir;
  const fs::path src = dir / "s";
  const fs::path dst = dir / "t";
  std::string content(2 * 1024 * 1024, 'a');
  write_file(src / "x.mp3", content);
  write_file(src / "y.mp3", content);
  std::vector<CopyPair> pairs = {{"x.mp3", "A/x.mp3"}, {"y.mp3", "A/y.mp3"}};
  std::atomic<bool> cancel{false};
  auto report = copy_files(pairs, src, dst, cancel, {});
  ASSERT_TRUE(report);
  ASSERT_THAT(report->errors, IsEmpty());

  // Flip one byte of the first target through a descriptor of its own.
  int fd = ::open((dst / "A/x.mp3").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The offset lies past the first MiB of a 2 MiB file, so a check that reads only the beginning
  // would miss it. The length does not change, which is why check_sizes below finds nothing.
  ASSERT_EQ(::pwrite(fd, "b", 1, 1234567), 1);
  ::close(fd);

  EXPECT_THAT(check_sizes(pairs, src, dst), IsEmpty());
  // Checked once against the digests taken during the copy and once without any handed in. Both
  // ways must single out x.mp3, although y.mp3 started with the same content.
  EXPECT_THAT(verify_checksums(pairs, src, dst, report->source_sha256),
              ElementsAre("A/x.mp3: Prüfsumme weicht ab"));
  EXPECT_THAT(verify_checksums(pairs, src, dst), ElementsAre("A/x.mp3: Prüfsumme weicht ab"));
}

TEST(VerifyChecksums, ManyFilesReadAheadEachToldInItsPlace) {
  TempDir dir;
  const fs::path src = dir / "s";
  const fs::path dst = dir / "t";
  std::vector<CopyPair> pairs;
  for (int i = 0; i < 80; ++i) {
    const std::string name = fmt::format("{:02}.mp3", i);
    // No two files are alike, so a digest credited to the wrong file is noticed: files 0 and 26
    // both consist of 'a', but one is 26 bytes longer.
    write_file(src / name, std::string(16 * 1024 + i, static_cast<char>('a' + i % 26)));
    pairs.push_back({name, "A/" + name});
  }
  std::atomic<bool> cancel{false};
  auto report = copy_files(pairs, src, dst, cancel, {});
  ASSERT_TRUE(report);
  ASSERT_THAT(report->errors, IsEmpty());
  // The first, one well past the files read ahead, and the last.
  for (const int i : {0, 47, 79}) {
    int fd = ::open((dst / pairs[i].target).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // '#' occurs in none of the files, so the write surely changes the content, and offset 100 is
    // inside the shortest of them.
    ASSERT_EQ(::pwrite(fd, "#", 1, 100), 1);
    ::close(fd);
  }
  // An unreadable file among readable ones must not shift the results of those after it.
  fs::remove(dst / pairs[60].target);
  auto source = ConfinedDir::open(src);
  auto target = ConfinedDir::open(dst);
  ASSERT_TRUE(source && target);
  // The result has one entry per pair at the pair's own index, and an empty text means the file
  // matches. verify_checksums, further down, returns only the filled entries in the same order.
  const std::vector<std::string> each =
      verify_each_checksum(pairs, *source, *target, report->source_sha256);
  ASSERT_EQ(each.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string expected = i == 0 || i == 47 || i == 79
                                     ? pairs[i].target + ": Prüfsumme weicht ab"
                                 : i == 60 ? pairs[i].target + ": für Prüfsumme nicht lesbar"
                                           : "";
    EXPECT_EQ(each[i], expected) << i;
  }
  EXPECT_THAT(verify_checksums(pairs, *source, *target),
              ElementsAre("A/00.mp3: Prüfsumme weicht ab", "A/47.mp3: Prüfsumme weicht ab",
                          "A/60.mp3: für Prüfsumme nicht lesbar", "A/79.mp3: Prüfsumme weicht ab"));
}

TEST(VerifyChecksums, UnreadableSides) {
  TempDir dir;
  const fs::path src = dir / "s";
  const fs::path dst = dir / "t";
  write_file(src / "ok", "1");
  write_file(dst / "ok", "1");
  write_file(dst / "nosrc", "1");
  fs::create_directories(dst / "dir");
  write_file(src / "dir", "1");
  // One good pair, then a missing source, a missing target, a folder as the target and a target
  // path that climbs out. All four failures get the same text, which names the target, so the
  // caller is not told which side could not be read.
  std::vector<CopyPair> pairs = {
      {"ok", "ok"}, {"nosrc", "nosrc"}, {"ok", "missing"}, {"dir", "dir"}, {"ok", "../x"}};
  EXPECT_THAT(
      verify_checksums(pairs, src, dst),
      ElementsAre("nosrc: für Prüfsumme nicht lesbar", "missing: für Prüfsumme nicht lesbar",
                  "dir: für Prüfsumme nicht lesbar", "../x: für Prüfsumme nicht lesbar"));
}

// The staging step reaches every file by its name from the folders it holds: what it stages is
// a hard link to a regular file of the cache, never a link, a FIFO or a folder; a name staged
// before stays, anything else under it goes; a folder the cache did not hold when asked is found
// once it is there (a download makes it).
TEST(Stager, StagesOnlyRegularFilesReachedFromTheHeldFolders) {
  TempDir dir;
  const fs::path cache = dir / "cache";
  const fs::path staging = dir / "staging";
  write_file(cache / "Event/a.mp3", "aaa");
  write_file(cache / "Event/Teil2/b.mp3", "bb");
  write_file(dir / "secret", "root:secret");
  fs::create_symlink(dir / "secret", cache / "Event/link.mp3");
  ASSERT_EQ(::mkfifo((cache / "Event/fifo.mp3").c_str(), 0600), 0);
  fs::create_directories(cache / "Event/folder.mp3");
  // Left by an earlier copy under the name this one stages b.mp3 as.
  write_file(staging / "b.mp3", "alt");
  auto from = ConfinedDir::open(cache);
  auto to = ConfinedDir::open(staging);
  ASSERT_TRUE(from && to);
  // Works on the two folders opened above, so both must be open before it is made and are used for
  // every stage call below.
  Stager stager(*from, *to);
  struct Case {
    const char* source;
    const char* name;
    // Held as a condition rather than a code, so it can be compared with std::errc values as well
    // as with the error made by not_regular_error().
    std::optional<std::error_condition> error;  // none: staged
  };
  const Case cases[] = {
      {"Event/a.mp3", "a.mp3", {}},
      {"Event/a.mp3", "a.mp3", {}},  // staged before: left as it is
      {"Event/Teil2/b.mp3", "b.mp3", {}},
      {"Event/link.mp3", "link.mp3", std::errc::too_many_symbolic_link_levels},
      {"Event/fifo.mp3", "fifo.mp3", not_regular_error().default_error_condition()},
      {"Event/folder.mp3", "folder.mp3", std::errc::is_a_directory},
      {"Event/fehlt.mp3", "fehlt.mp3", std::errc::no_such_file_or_directory},
      {"Neu/c.mp3", "c.mp3", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // On success the result is the file's stat data. Inode and size are compared with the cache
    // file, and the staged name must lead to that same inode.
    auto staged = stager.stage(c.source, c.name);
    if (!c.error) {
      ASSERT_TRUE(staged) << failure_text(staged.error());
      EXPECT_EQ(staged->st_ino, inode(cache / c.source));
      EXPECT_EQ(staged->st_size, static_cast<off_t>(fs::file_size(cache / c.source)));
      EXPECT_EQ(inode(staging / c.name), inode(cache / c.source));
      continue;
    }
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error() == *c.error) << failure_text(staged.error());
    // symlink_status looks at the name itself. A plain exists() would follow a link, and would
    // miss one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / c.name)));
  }
  // The old "alt" was another inode under the wanted name, so it was replaced; the file behind the
  // refused link is untouched.
  EXPECT_EQ(read_file(staging / "b.mp3"), "bb");
  EXPECT_EQ(read_file(dir / "secret"), "root:secret");
  write_file(cache / "Neu/c.mp3", "c");
  // The same request failed in the table above. One Stager must answer it now, so it may not
  // remember a folder as missing.
  auto later = stager.stage("Neu/c.mp3", "c.mp3");
  ASSERT_TRUE(later) << failure_text(later.error());
  EXPECT_EQ(inode(staging / "c.mp3"), inode(cache / "Neu/c.mp3"));
}

TEST(LinkOrCopy, LinksReplacesAndKeepsSameInode) {
  TempDir dir;
  const fs::path cached = dir / "cache/Event/a.mp3";
  write_file(cached, "cached content");
  const fs::path staged = dir / "staging/Album/a.mp3";

  // The staging folders do not exist yet and are made on the way. The second call finds the same
  // inode already there and must succeed as well.
  ASSERT_TRUE(link_or_copy(cached, staged));
  EXPECT_EQ(inode(staged), inode(cached));
  ASSERT_TRUE(link_or_copy(cached, staged));
  EXPECT_EQ(inode(staged), inode(cached));

  // A staged file of equal size but other content is replaced (same inode only counts).
  fs::remove(staged);
  write_file(staged, "CACHED CONTENT");
  ASSERT_TRUE(link_or_copy(cached, staged));
  EXPECT_EQ(read_file(staged), "cached content");
  EXPECT_EQ(inode(staged), inode(cached));
}

TEST(LinkOrCopy, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir disk;
  TempDir shm("/dev/shm");
  write_file(disk / "a", "content");
  // A hard link cannot cross file systems, so the content has to be copied. The new inode checked
  // below shows that it was.
  ASSERT_TRUE(link_or_copy(disk / "a", shm / "x/a"));
  EXPECT_EQ(read_file(shm / "x/a"), "content");
  EXPECT_NE(inode(shm / "x/a"), inode(disk / "a"));
  EXPECT_FALSE(link_or_copy(disk / "missing", shm / "y"));
}

TEST_F(CopyTest, EveryCopiedFileIsOnTheDeviceWhenTheLoopReturns) {
  // The count of unwritten pages means something only with a real device underneath, so the test
  // is skipped with the reason given.
  if (auto why = no_disk_below(dir.path())) GTEST_SKIP() << *why;
  // More files than one flush takes, so that the batches flushed behind the loop are seen too:
  // a batch takes an eighth of the descriptors the process may open.
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit fewer = was;
  // With 400 descriptors a batch is 50 files, so the 150 below need three. A limit that is already
  // lower is kept. Only the soft limit changes, which an ordinary process may raise again up to
  // the hard one.
  fewer.rlim_cur = std::min<rlim_t>(was.rlim_cur, 400);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fewer), 0);
  // Puts the limit back in its destructor, because a failing ASSERT returns from the middle of the
  // test and later tests need their descriptors.
  struct Restore {
    struct rlimit was;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &was); }
  } restore{was};
  std::vector<CopyPair> pairs;
  const std::string content(64 * 1024, 'k');
  for (int i = 0; i < 150; ++i) {
    const std::string name = fmt::format("{:03}.mp3", i);
    write_file(src / name, content);
    pairs.push_back({name, "Album/" + name});
  }
  using Loop = std::function<std::expected<CopyReport, IoError>(const fs::path&)>;
  const std::pair<const char*, Loop> loops[] = {
      {"copy_files",
       [&](const fs::path& to) { return copy_files(pairs, src, to, cancel, log.fn()); }},
      {"copy_listed_files",
       [&](const fs::path& to) { return copy_listed_files(pairs, src, to, log.fn()); }},
  };
  for (const auto& [name, loop] : loops) {
    SCOPED_TRACE(name);
    // Each loop writes into a folder of its own, so the second cannot profit from files the first
    // has already flushed.
    const fs::path to = dst / name;
    auto report = loop(to);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->copied, pairs.size());
    std::uint64_t unwritten = 0;
    for (const CopyPair& p : pairs) {
      // Asked right after the loop returns, with no sync made here. A page still waiting would
      // mean that the report counted a file the device does not have yet.
      auto pages = unwritten_pages(to / p.target);
      ASSERT_TRUE(pages) << p.target;
      unwritten += *pages;
    }
    EXPECT_EQ(unwritten, 0u) << "pages of copied files still owed to the device";
  }
}

TEST_F(CopyTest, AFileTheStickCannotTakeIsAWriteErrorNamedByItsFileAndNotCounted) {
  write_file(src / "a.mp3", std::string(64 * 1024, 'a'));
  // On the 1 MiB file system below, the first file fits and this one of 4 MiB cannot, so the copy
  // breaks off in the middle of writing.
  write_file(src / "big.mp3", std::string(4 * 1024 * 1024, 'b'));
  fs::create_directories(dst);
  std::vector<CopyPair> pairs = {{"a.mp3", "a.mp3"}, {"big.mp3", "big.mp3"}};
  // The function packs what it saw into one string, which is compared outside, so a loop that
  // fails as a whole shows up as a different text. The 65536 bytes are a.mp3 alone: the part of
  // big.mp3 that was written is not counted.
  auto text = korvendal::testing::with_small_fs(dst, 1024 * 1024, [&] {
    auto report = copy_listed_files(pairs, src, dst, {});
    if (!report) return "loop failed: " + failure_text(report.error());
    std::string out = fmt::format("copied {} bytes {}\n", report->copied, report->bytes);
    for (const std::string& e : report->errors) out += e + "\n";
    return out;
  });
  if (!text) GTEST_SKIP() << "no private mount namespace with tmpfs here";
  EXPECT_EQ(*text,
            "copied 1 bytes 65536\n"
            "big.mp3: Schreibfehler auf dem USB-Stick (kein Platz mehr) – nicht kopiert.\n");
}

TEST_F(CopyTest, ANameTooLongForTheStickIsToldInWords) {
  // 252 + 4 = 256 bytes, one more than the 255 that Linux file systems usually allow for a name.
  // The source name is short, so only the target can fail.
  const std::string long_name = std::string(252, 'n') + ".mp3";
  write_file(src / "a.mp3", "x");
  std::vector<CopyPair> pairs = {{"a.mp3", "Album/" + long_name}};
  auto report = copy_listed_files(pairs, src, dst, {});
  ASSERT_TRUE(report);
  // The message opens with the long target name, where the other messages of this loop open with
  // the source.
  EXPECT_THAT(
      report->errors,
      ElementsAre(fmt::format("„{}“: Name zu lang für den USB-Stick – nicht kopiert.", long_name)));
  EXPECT_EQ(report->copied, 0u);
}

}  // namespace

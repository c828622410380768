/*
 * Runs the file operations against real temporary folders and compares results, error texts and
 * what is left on disk; the pure helpers are checked by tables. Copy tests build a source tree,
 * pass source and target pairs to a copy loop, and then give the same pairs, sometimes with the
 * hashes from the copy's report, to the size and checksum checks. Tests on links keep a folder
 * outside the tree and check that its content stays as it was. Where a small or separate file
 * system is needed, a forked child mounts one for itself and sends its findings back as text, and
 * the test is skipped if that is not possible.
 */
#include "fsops/fsops.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "deep_tree.hpp"
#include "fsops/entries.hpp"
#include "page_cache.hpp"
#include "path_forms.hpp"
#include "temp_dir.hpp"
#include "util/unicode.hpp"

namespace fs = std::filesystem;
using korvendal::testing::no_disk_below;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::unwritten_pages;
using korvendal::testing::write_file;
using korvendal::testing::write_script;
using namespace korvendal::fsops;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Follows links, as stat does. When stat fails, the expectation marks the test as failed and the
// zeroed struct makes the result 0, so two failures would compare equal but not pass unnoticed.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Records the progress calls in order as done, total and text. The callback from fn() holds a
// pointer to this object, so the log must stay in place and outlive the copy that uses it.
struct ProgressLog {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> calls;
  CopyProgress fn() {
    return [this](std::uint64_t d, std::uint64_t t, const std::string& c) {
      calls.emplace_back(d, t, c);
    };
  }
};

// ---------------------------------------------------------------------------
// Texts and names

TEST(HumanSize, Table) {
  // The unit is chosen before rounding: 1024 * 1024 - 1 bytes are still below a megabyte, and
  // 1023.999 KB rounds to "1024.0 KB". GB is the largest unit, so 5 << 40 stays at 5120 GB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25 exactly: tie goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},  // 1.75 exactly: tie goes to the even digit
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1.0 MB"},
      {1024ull * 1024 * 1024, "1.0 GB"},
      {15ull << 30, "15.0 GB"},
      {5ull << 40, "5120.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

TEST(LowSpaceWarning, OnlyWhenStrictlyShort) {
  // The arguments are the cache's size, its minimum and the free space. 1 + 14 GiB just reaches
  // the minimum of 15 and gives no warning, while 1 + 13 falls short by one. A cache already at or
  // above the minimum needs no free space at all.
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_EQ(low_space_warning(15 * GiB, 15 * GiB, 0), std::nullopt);
  EXPECT_EQ(low_space_warning(1 * GiB, 15 * GiB, 14 * GiB), std::nullopt);
  EXPECT_EQ(low_space_warning(1 * GiB, 15 * GiB, 13 * GiB),
            "Wenig Speicher: Cache 1.0 GB (unter Mindestgröße 15.0 GB), nur 13.0 GB frei.");
  EXPECT_EQ(low_space_warning(20 * GiB, 15 * GiB, 0), std::nullopt);
}

TEST(SafeJoin, Table) {
  // An empty optional means refused. ".." is refused wherever it stands, even in "a/../b", which
  // would stay below the root, while "." and doubled slashes are dropped. A backslash is an
  // ordinary character here, so "a\..\b" is a single name.
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"a/./b", "/r/a/b"}, {"a//b/", "/r/a/b"},
      {"", "/r"},          {".", "/r"},
      {"./a", "/r/a"},     {"a/../b", {}},
      {"/etc", {}},        {"..", {}},
      {"a/..", {}},        {"a\\..\\b", "/r/a\\..\\b"},
  };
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
  // A leading slash is simply dropped here, so refusing absolute paths is up to the caller, as
  // safe_join does with "/etc". The last input needs its length of 5, or the view would end at the
  // NUL and read as a plain "a". It also holds "..", and the NUL is what gets reported.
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

TEST(DfOutput, Table) {
  // The number is the fourth field of the last line. A plus sign and CRLF line ends are accepted;
  // too few fields or a minus sign give nothing. The two 20-digit rows mark the limit: the largest
  // 64-bit value is read, one more does not fit and is refused rather than wrapped.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"Filesystem 1-blocks Used Available Capacity Mounted on\n"
       "/dev/vda 100 40 60 40% /\n",
       60},
      {"Filesystem 1-blocks Used Available Capacity Mounted on\r\n/dev/sdb1 9 1 +8 12% /m\r\n", 8},
      {"Filesystem 1-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"", std::nullopt},
      {"h\n/dev/x 1 2\n", std::nullopt},
      {"h\n/dev/x 1 2 -3 4% /\n", std::nullopt},
      {"h\n/dev/x 1 2 18446744073709551615 4% /\n", UINT64_MAX},
      {"h\n/dev/x 1 2 18446744073709551616 4% /\n", std::nullopt},
      {"h\n/dev/x 1 2 5 4% /\n\n", std::nullopt},  // the last line is empty
  };
  for (auto [out, want] : cases) EXPECT_EQ(parse_df_output(out), want) << out;
}

// What a copy takes on a stick that allocates whole clusters: the sum of the listed sizes
// is far too little for many small files.
TEST(RoomNeeded, WholeClustersAndTheFoldersEntries) {
  constexpr std::uint64_t k32 = 32 << 10;
  std::vector<std::string> names;
  for (int i = 1; i <= 2000; ++i) names.push_back(fmt::format("Album/{:04} Aufnahme.mp3", i));
  std::vector<PlannedFile> small;
  for (const std::string& n : names) small.push_back({n, 1024});
  struct Case {
    const char* name;
    std::vector<PlannedFile> files;
    std::uint64_t unit;
    std::uint64_t needed;
  };
  // For the first row, the album's entries are 2000 * 96 + 64 = 192,064 bytes, a little under 6
  // clusters of 32,768. The root has no "." and ".." of its own, which is why the 14-unit name
  // costs 96 bytes and nothing more. With unit 1 nothing is rounded, so the sums show the entry
  // sizes directly.
  const std::vector<Case> cases = {
      // 2,000 × 1 KiB: 2,000 clusters of data; the album's entries (3 of 32 bytes per
      // 17-unit name, "." and "..") fill 6 clusters, its entry in the root one more.
      {"2,000 small files in 32 KiB clusters", small, k32, 2000 * k32 + 6 * k32 + k32},
      {"a file of whole clusters takes no more", {{"a.mp3", 2 * k32}}, k32, 2 * k32 + k32},
      {"one byte more takes a cluster more", {{"a.mp3", 2 * k32 + 1}}, k32, 3 * k32 + k32},
      {"an empty file takes no cluster", {{"a.mp3", 0}}, k32, k32},
      // Unit 1: the bytes themselves, and 32 bytes per entry (two for a name up to 13 units).
      {"no allocation unit", {{"A/a.mp3", 10}, {"A/b.mp3", 20}}, 1, 30 + (64 + 64 + 64) + 64},
      {"a name of 14 units takes one entry more", {{"abcdefghij.mp3", 5}}, 1, 5 + 96},
      {"nested folders each take their entries",
       {{"A/B/c.mp3", 1}},
       512,
       512 /* file */ + 512 /* B: c, ., .. */ + 512 /* A: B, ., .. */ + 512 /* root: A */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(room_needed(c.files, c.unit), c.needed);
  }
  // The issue's stick: 20 MiB free do not hold 2.0 MB listed.
  EXPECT_GT(room_needed(small, k32), std::uint64_t{20} << 20);
}

TEST(AllocationUnit, OfARealFolderAndOfNone) {
  TempDir dir;
  EXPECT_GE(allocation_unit(dir.path()), 512u);
  // A folder that cannot be asked gives 1 instead of an error; with that unit room_needed counts
  // plain bytes without rounding up to clusters.
  EXPECT_EQ(allocation_unit(dir / "fehlt"), 1u);
}

TEST(DiskFree, RealDf) {
  TempDir dir;
  auto free = disk_free(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

TEST(DiskFree, FakeDfFailureForms) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The folder to look for df in is passed as an argument, so the fake is found without changing
  // PATH for the test process.
  const std::string search = bin.string();

  // The fake writes its arguments next to itself, one per line. That shows the path with a blank
  // arriving as one argument, and after "--", so that a path starting with a dash could not be
  // read as an option.
  write_script(bin / "df",
               "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
               "echo 'Filesystem 1-blocks Used Available Capacity Mounted on'\n"
               "echo '/dev/sdb1 1000 10 990 1% /run/media/korvendal/sdb1'\n");
  EXPECT_EQ(disk_free("/some path/-x", search), 990u);
  EXPECT_EQ(read_file(bin / "args"), "-P\n-B1\n--\n/some path/-x\n");

  write_script(bin / "df", "echo 'Filesystem 1-blocks Used Available Capacity Mounted on'\n");
  EXPECT_EQ(disk_free("/x", search), std::nullopt);

  // The table is well formed and would give 5, but the exit status of 1 makes the whole answer
  // void.
  write_script(bin / "df", "echo 'h'; echo '/dev/x 1 1 5 1% /'; exit 1\n");
  EXPECT_EQ(disk_free("/x", search), std::nullopt);

  fs::remove(bin / "df");
  // With df gone from the given folder the result is empty; the system's own df is not used in its
  // place.
  EXPECT_EQ(disk_free("/x", search), std::nullopt);
}

// ---------------------------------------------------------------------------
// Hashing, copying, verification

TEST(Sha256File, KnownVectorsAndErrors) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file is an error with its own text, not the hash of no bytes that the empty file
  // gives above.
  auto missing = sha256_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(failure_text(missing.error()), "nicht vorhanden");
}

// Gives each test its own temp folder and clean flag and log. src and dst are paths only:
// write_file makes the folders it needs, and a test can therefore check that dst was never
// created. dir must be declared before them, as members are initialised in order of declaration.
class CopyTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src";
  fs::path dst = dir / "dst";
  std::atomic<bool> cancel{false};
  ProgressLog log;
};

TEST_F(CopyTest, CopiesIntoNewFoldersAndReportsProgress) {
  // The odd 17 bytes leave a last block that is not full. The pattern repeats after 251 bytes, a
  // prime, so a block written twice or at the wrong offset would not match what belongs there.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(src / "a.mp3", "hello");
  write_file(src / "b.mp3", big);
  std::vector<CopyPair> pairs = {{"a.mp3", "Album/a.mp3"}, {"b.mp3", "Album/sub/b.mp3"}};
  auto report = copy_files(pairs, src, dst, cancel, log.fn());
  ASSERT_TRUE(report);
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_EQ(report->copied, 2u);
  EXPECT_EQ(report->bytes, 5u + big.size());
  EXPECT_EQ(read_file(dst / "Album/a.mp3"), "hello");
  EXPECT_EQ(read_file(dst / "Album/sub/b.mp3"), big);
  // The hashes stand in the order of the pairs, which is what lets a later checksum run take them
  // by index instead of reading the sources again.
  ASSERT_EQ(report->source_sha256.size(), 2u);
  EXPECT_EQ(report->source_sha256[0], *sha256_file(src / "a.mp3"));
  EXPECT_EQ(report->source_sha256[1], *sha256_file(src / "b.mp3"));
  EXPECT_THAT(log.calls, ElementsAre(std::make_tuple(1u, 2u, "Kopiere a.mp3"),
                                     std::make_tuple(2u, 2u, "Kopiere b.mp3")));
}

TEST_F(CopyTest, ReplacesAnExistingLongerTarget) {
  write_file(src / "a", "new");
  // The old content is longer on purpose: if the target were overwritten without being cut, its
  // tail would remain behind "new".
  write_file(dst / "a", "old content that is longer");
  std::vector<CopyPair> pairs = {{"a", "a"}};
  auto report = copy_files(pairs, src, dst, cancel, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(read_file(dst / "a"), "new");
}

TEST_F(CopyTest, EmptyListLeavesStatusAlone) {
  auto report = copy_files({}, src, dst, cancel, log.fn());
  ASSERT_TRUE(report);
  // Nothing to do is a success with zero counts, and the progress callback is not called, so a
  // status text shown before stays as it is.
  EXPECT_EQ(report->copied, 0u);
  EXPECT_THAT(log.calls, IsEmpty());
}

TEST_F(CopyTest, CancelBeforeFirstPairCopiesNothing) {
  write_file(src / "a", "x");
  cancel = true;
  std::vector<CopyPair> pairs = {{"a", "A/a"}};
  auto report = copy_files(pairs, src, dst, cancel, log.fn());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->copied, 0u);
  EXPECT_EQ(report->bytes, 0u);
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_THAT(log.calls, IsEmpty());
  // The flag is looked at before anything is created, so not even the target folder exists
  // afterwards. A cancelled copy is a normal report, not an error.
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(CopyTest, CancelBetweenPairsStops) {
  write_file(src / "a", "x");
  write_file(src / "b", "y");
  std::vector<CopyPair> pairs = {{"a", "a"}, {"b", "b"}};
  // The callback sets the flag during the first pair's progress call. That pair is still finished
  // and counted, and the loop ends before it touches the second.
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
  // One pair for each way to fail and a good one last: missing source, a source that leaves its
  // folder, an absolute target. The messages begin with the source name even when the target is at
  // fault.
  std::vector<CopyPair> pairs = {
      {"missing.mp3", "A/missing.mp3"}, {"../etc", "A/x"}, {"ok", "/abs"}, {"ok", "A/ok"}};
  auto report = copy_listed_files(pairs, src, dst, log.fn());
  ASSERT_TRUE(report);
  EXPECT_THAT(report->errors, ElementsAre("missing.mp3: Quelldatei fehlt – nicht kopiert.",
                                          "../etc: unzulässiger Pfad", "ok: unzulässiger Pfad"));
  EXPECT_EQ(report->copied, 1u);
  EXPECT_EQ(report->bytes, 1u);
  // Progress counts pairs handled, failed ones included, so it reaches 4 of 4 with one file
  // copied. Unlike copy_files, this loop passes the bare source name as the text.
  EXPECT_THAT(log.calls,
              ElementsAre(std::make_tuple(1u, 4u, "missing.mp3"), std::make_tuple(2u, 4u, "../etc"),
                          std::make_tuple(3u, 4u, "ok"), std::make_tuple(4u, 4u, "ok")));
}

TEST_F(CopyTest, TargetFolderThatCannotBeCreatedFailsTheWholeCall) {
  write_file(src / "a", "x");
  write_file(dst / "blocker", "a file where a folder should be");
  std::vector<CopyPair> pairs = {{"a", "blocker/a"}};
  auto report = copy_files(pairs, src, dst, cancel, log.fn());
  // A plain file in place of the folder ends the whole call with an error, where a missing source
  // only adds a line to the report.
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), std::errc::not_a_directory);
}

TEST_F(CopyTest, CopyOntoItselfKeepsTheFile) {
  write_file(src / "a", "precious");
  // The second name is a hard link: its path differs but it is the same file, so comparing paths
  // would not notice it. Opening such a target with truncation would empty the source before it is
  // read.
  fs::create_hard_link(src / "a", src / "b");
  std::vector<CopyPair> pairs = {{"a", "a"}, {"a", "b"}};
  auto report = copy_files(pairs, src, src, cancel, {});
  ASSERT_TRUE(report);
  EXPECT_THAT(report->errors, IsEmpty());
  // Both pairs count as copied in full, 8 bytes each, though source and target are one file.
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
  // The bad targets are a link as the file, a link as the parent folder, a link further up and a
  // FIFO. The good pair stands last, so it is copied only if none of the others stopped the loop
  // or blocked it.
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
  // Still one entry: neither b.mp3 nor the folder sub was created behind the link.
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
  // The second pair has its link on the way and not at the end; the message then names "sub", the
  // component that is the link, and not the whole path.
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
  // A refused source leaves no target behind, not even an empty file.
  EXPECT_FALSE(fs::exists(dst / "A/shadow"));
  EXPECT_FALSE(fs::exists(dst / "A/x"));

  // The target holds the secret's bytes now (as if written before): the checks still read
  // the source only through the held folder.
  write_file(dst / "A/shadow", "root:secret");
  // Both sides would now have the same size and hash if the source link were followed, and both
  // checks would return an empty list. The messages therefore prove that the link was not read
  // through.
  const std::vector<CopyPair> checked = {{"shadow", "A/shadow"}};
  EXPECT_THAT(check_sizes(checked, *source, *target), ElementsAre("shadow: Quelle nicht lesbar"));
  EXPECT_THAT(verify_checksums(checked, *source, *target),
              ElementsAre("A/shadow: für Prüfsumme nicht lesbar"));

  // Staging links the file that was opened; a link is not staged.
  ASSERT_TRUE(stage_file(*source, "ok.mp3", *target, "staging/ok.mp3"));
  // An equal inode number shows that staging made a hard link and took no extra space for the
  // content.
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
  // "same" holds different bytes of equal length and gives no message, since sizes are all that is
  // compared. For "gone" both sides are missing and the target is the one reported. A target that
  // leaves the folder is reported like a missing one.
  std::vector<CopyPair> pairs = {
      {"same", "A/same"},   {"short", "A/short"},  {"gone", "A/gone"},
      {"nosrc", "A/nosrc"}, {"same", "../escape"},
  };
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
  // Overwriting one byte in the middle leaves the length at 2 MiB, so the size check below finds
  // nothing and the hash has to.
  ASSERT_EQ(::pwrite(fd, "b", 1, 1234567), 1);
  ::close(fd);

  EXPECT_THAT(check_sizes(pairs, src, dst), IsEmpty());
  // Once with the hashes taken during the copy and once without them; both must name the changed
  // file and leave y.mp3 out.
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
    // Length and letter both change with i, so no two files are alike and a result put in the
    // wrong place would show up as a mismatch.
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
    // '#' is not among the letters 'a' to 'z' that fill the files, so this write is sure to change
    // the content.
    ASSERT_EQ(::pwrite(fd, "#", 1, 100), 1);
    ::close(fd);
  }
  fs::remove(dst / pairs[60].target);
  auto source = ConfinedDir::open(src);
  auto target = ConfinedDir::open(dst);
  ASSERT_TRUE(source && target);
  // One text per pair, empty for a good file, so a caller can match results to pairs by index.
  // verify_checksums below keeps just the failures, in the same order.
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
  // The texts name the target, even for "nosrc", where it is the source that is missing. A folder
  // in place of the target file and a path that leaves the folder end in the same message as a
  // missing file.
  std::vector<CopyPair> pairs = {
      {"ok", "ok"}, {"nosrc", "nosrc"}, {"ok", "missing"}, {"dir", "dir"}, {"ok", "../x"}};
  EXPECT_THAT(
      verify_checksums(pairs, src, dst),
      ElementsAre("nosrc: für Prüfsumme nicht lesbar", "missing: für Prüfsumme nicht lesbar",
                  "dir: für Prüfsumme nicht lesbar", "../x: für Prüfsumme nicht lesbar"));
}

// ---------------------------------------------------------------------------
// Trees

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

  // The list mixes a full folder, a name that is absent, a file and a link. The absent one must
  // neither stop the loop nor be counted.
  std::vector<std::string> names = {"Album", "nothing", "file.mp3", "toplink"};
  auto removed = delete_entries(root, names);
  ASSERT_TRUE(removed) << failure_text(removed.error());
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(fs::exists(root / "Album"));
  EXPECT_FALSE(fs::exists(root / "file.mp3"));
  EXPECT_FALSE(fs::is_symlink(root / "toplink"));
  // The outside folder was linked from two places in the tree; its file survives because both
  // links were unlinked and not entered.
  EXPECT_EQ(read_file(outside / "keep.mp3"), "keep");
}

TEST(DeleteEntries, MissingNameCountsNothing) {
  TempDir dir;
  std::vector<std::string> names = {"nope"};
  // The expected value is a success holding 0, not an error: deleting what is already gone is
  // fine.
  EXPECT_EQ(delete_entries(dir.path(), names), 0u);
}

TEST(DeleteEntries, RefusesNamesThatLeaveTheRoot) {
  TempDir dir;
  write_file(dir / "root/x", "x");
  write_file(dir / "sibling", "s");
  // "a/b" stays below the root and is refused all the same: a name must be a single entry of the
  // root, not a path.
  for (std::string bad : {"", ".", "..", "../sibling", "a/b"}) {
    std::vector<std::string> names = {bad};
    auto r = delete_entries(dir / "root", names);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::errc::invalid_argument);
  }
  EXPECT_TRUE(fs::exists(dir / "root/x"));
  EXPECT_TRUE(fs::exists(dir / "sibling"));
}

// Reading the folder opens a descriptor that is counted too. It adds the same one to each call, so
// comparing two results is still exact.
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
  // One folder more than "flach" is enough to pass the cap. These trees are declared after dir and
  // so are destroyed before it, which lets their own remover take them down level by level before
  // the temp folder goes.
  kvtest::DeepTree over(root / "knapp", kMaxTreeDepth, 5);
  kvtest::DeepTree deep(root / "tief", 20000, 7);
  ASSERT_TRUE(inside.made() && over.made() && deep.made());
  const std::string too_deep = "Ordner zu tief verschachtelt (mehr als 64 Ebenen)";
  auto stick = ConfinedDir::open(root);
  ASSERT_TRUE(stick);
  // Taken after stick was opened, so its descriptor is in both counts and any difference comes
  // from the walks in between.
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
    // The chain still starts where it did: the failed removal did not take the top of the tree
    // away.
    EXPECT_TRUE(fs::is_directory(root / name / "d"));
  }
  // Measuring the parent meets the deep trees as well, and one of them is enough to fail the whole
  // sum.
  auto whole = path_size(root);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(is_too_deep_error(whole.error()));
  EXPECT_EQ(open_descriptors(), fds);

  const std::vector<std::string> names = {"flach"};
  EXPECT_EQ(delete_entries(root, names), 1u);
  EXPECT_FALSE(fs::exists(root / "flach"));
}

// ---------------------------------------------------------------------------
// Confined folders

class ConfinedTest : public ::testing::Test {
 protected:
  // Three links lead outside: a folder link and a file link at the top, and a folder link inside a
  // real folder. The last one catches code that checks just the first component of a path.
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
  // remove_tree reports through an optional error in its result, so a run without one is turned
  // into an empty IoError, which is not a link error and fails the check below.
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
  EXPECT_EQ(read_file(outside / "file"), "root's own");
  EXPECT_EQ(read_file(outside / "sub/x"), "root's own too");
  // "neu" is the name used both by make_dirs through the inner link and by open_file through the
  // outer one; either would have ended up here.
  EXPECT_FALSE(fs::exists(outside / "neu"));
}

TEST_F(ConfinedTest, LinksAreSeenAndRemovedAsLinks) {
  const ConfinedDir c = open();
  auto st = c.lstat("dirlink");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(c.tree_size(""), 3u);  // own.mp3; links count nothing
  // The result is the path up to and including the first link; what follows it is not looked at. A
  // path without links gives nothing.
  EXPECT_EQ(c.first_link("real/inner/sub/x"), "real/inner");
  EXPECT_EQ(c.first_link("dirlink"), "dirlink");
  EXPECT_EQ(c.first_link("real/own.mp3"), std::nullopt);
  // The tree holds a link to the outside folder; it goes as an entry of its own, and the last file
  // check shows that its target was not emptied.
  EXPECT_TRUE(c.remove_tree("real").gone);
  // Removing what no longer exists is told apart by found being false.
  EXPECT_FALSE(c.remove_tree("real").found);
  ASSERT_TRUE(c.remove("filelink"));
  EXPECT_TRUE(c.remove_tree("dirlink").gone);
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(read_file(outside / "sub/x"), "root's own too");
  auto made = c.make_dirs("a/b/c");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
}

// The folder itself opened again reads from its start, however often it was read before.
TEST_F(ConfinedTest, TheSameFolderReadTwiceShowsTheSameEntries) {
  // Duplicated descriptors share one read position. A second measure on such a copy would start at
  // the end of the folder and return 0 instead of 3, so this repeats the measure both on the same
  // object and on one opened from it.
  const ConfinedDir c = open();
  EXPECT_EQ(c.tree_size(""), 3u);
  EXPECT_EQ(c.tree_size(""), 3u);
  auto again = c.dir("");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tree_size(""), 3u);
  EXPECT_EQ(c.tree_size(""), 3u);
}

TEST_F(ConfinedTest, PathsThatLeaveOrHideArePlainlyRefused) {
  const ConfinedDir c = open();
  // The explicit length of 11 keeps the part after the NUL. A C string would end at "real", a
  // folder that exists, and the hidden ".." would go unseen.
  for (const std::string& rel :
       std::vector<std::string>{"..", "real/../..", "/etc", std::string("real\0/../..", 11)}) {
    EXPECT_EQ(c.dir(rel).error(), std::errc::invalid_argument) << rel;
    EXPECT_EQ(c.remove_tree(rel).error.value_or(IoError{}), std::errc::invalid_argument) << rel;
  }
  // Here ".." is resolved as text, so "/m/s/a/../b" gives "b", whereas dir() refuses it. The
  // comparison is by whole components: "/m/sx" begins with "/m/s" but is not below it. The folder
  // itself gives an empty path, which is different from no result.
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
    // The mode asks for missing folders to be created, which makes this the stricter test:
    // "dirlink/new/deeper" would otherwise create "new" in the outside folder.
    auto opened = ConfinedDir::open_no_follow(p, 0755);
    ASSERT_FALSE(opened.has_value()) << p;
    // Opening a link as a folder without following it can fail as a link or as something that is
    // not a folder, so either error counts as a refusal.
    EXPECT_TRUE(is_link_error(opened.error()) || opened.error() == std::errc::not_a_directory) << p;
  }
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(ConfinedDir::open_no_follow(root / "real").has_value());
  EXPECT_EQ(ConfinedDir::open_no_follow(root / "a/b").error(),
            std::errc::no_such_file_or_directory);  // missing folders only when asked
  // The umask is taken off the mode of new folders; with 077, for example, 0755 would become 0700.
  // It belongs to the whole process, so it is put back before the first assertion that could leave
  // the test.
  const mode_t old = ::umask(022);
  auto made = ConfinedDir::open_no_follow(root / "a/b", 0755);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(made->fd(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // st_mode also holds the file type, so the mask keeps the permission and special bits alone.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ConfinedDir::open_no_follow(root / "real/own.mp3").error(), std::errc::not_a_directory);
}

TEST(PathSize, SumsFilesAndSkipsLinks) {
  TempDir dir;
  write_file(dir / "t/a", std::string(10, 'a'));
  write_file(dir / "t/d/b", std::string(20, 'b'));
  write_file(dir / "big", std::string(1000, 'c'));
  fs::create_symlink(dir / "big", dir / "t/d/link");
  // 10 + 20 bytes. The link in t/d points to a file of 1000 bytes, which would show at once in the
  // sum. A link measured directly is 0, while a missing path is an error and not 0.
  EXPECT_EQ(path_size(dir / "t"), 30u);
  EXPECT_EQ(path_size(dir / "t/a"), 10u);
  EXPECT_EQ(path_size(dir / "t/d/link"), 0u);
  EXPECT_FALSE(path_size(dir / "missing"));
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
  // The order is by lower-cased name within each group, and the link to a folder belongs to the
  // files, as its is_dir below confirms. The byte FF is not valid UTF-8 and is replaced, so this
  // listed name no longer equals the one on disk.
  EXPECT_THAT(names, ElementsAre("A", "z-dir", "a", "b", "bad\xEF\xBF\xBD", "Link", "Ärger"));
  EXPECT_EQ((*items)[0], (DirItem{"A", true, 0}));
  EXPECT_EQ((*items)[3], (DirItem{"b", false, 2}));
  EXPECT_FALSE((*items)[5].is_dir);
  EXPECT_FALSE(list_dir(dir / "missing"));
}

// A folder whose reading fails part way is never taken for one with fewer entries: a listing
// or a measure fails, a removal stops and keeps what it did not see.
TEST(UnreadFolders, NoUserTakesAFolderNotReadWholeForASmallerOne) {
  TempDir dir;
  const fs::path root = dir / "stick";
  // Some cases delete parts of the tree, so it is built anew for each run. The folder is opened
  // after the rebuild, because a descriptor from before would still refer to the removed one.
  const auto fixture = [&] {
    fs::remove_all(root);
    write_file(root / "A/x.mp3", std::string(10, 'x'));
    write_file(root / "A/B/z.mp3", std::string(30, 'z'));
    write_file(root / "config.json", "{}");
    write_file(root / ".config.json.tmp-0123abcd", "{");
    return *ConfinedDir::open(root);
  };
  struct Case {
    const char* what;
    const char* unread;
    const char* kept;  // not seen, so still there
    std::function<bool(const ConfinedDir&)> fails;
  };
  // An empty unread path puts the fault on the root itself. The listing and the leftovers cases
  // ignore the folder passed in: one needs a descriptor it can give away, the other takes a path.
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
    for (const std::size_t after : {0u, 1u}) {
      const ConfinedDir stick = fixture();
      // The fault lasts as long as this object, that is for one run; the calls after the loops
      // read the folders whole again.
      const ReadFaultForTests fault(root / c.unread, EIO, after);
      EXPECT_TRUE(c.fails(stick)) << c.what << " after " << after;
      // What is kept can be named for certain only when the fault comes first. With after at 1
      // something may already have been seen and removed, and the order in which a folder lists
      // its entries is not fixed.
      if (after == 0) EXPECT_TRUE(fs::exists(root / c.kept)) << c.what;
    }
  }
  // Read whole, the same calls succeed.
  const ConfinedDir stick = fixture();
  // x.mp3, z.mp3, the two bytes "{}" and the one byte of the leftover file, 43 in all.
  EXPECT_EQ(stick.tree_size(""), 10u + 30u + 2u + 1u);
  EXPECT_EQ(remove_write_leftovers(root / "config.json"), 1u);
  EXPECT_TRUE(stick.remove_tree("A").gone);
  EXPECT_FALSE(fs::exists(root / "A"));
}

TEST(LinkOrCopy, LinksReplacesAndKeepsSameInode) {
  TempDir dir;
  const fs::path cached = dir / "cache/Event/a.mp3";
  write_file(cached, "cached content");
  const fs::path staged = dir / "staging/Album/a.mp3";

  ASSERT_TRUE(link_or_copy(cached, staged));
  EXPECT_EQ(inode(staged), inode(cached));
  // The target now exists and is already the same file. A plain link call would fail with EEXIST
  // here, so this has to be recognised as done.
  ASSERT_TRUE(link_or_copy(cached, staged));
  EXPECT_EQ(inode(staged), inode(cached));

  // A staged file of equal size but other content is replaced (same inode only counts).
  fs::remove(staged);
  // The old link was removed first because it shares its inode with the cached file: writing
  // through it would have changed the cache. Both texts are 14 bytes long, so a comparison by size
  // would wrongly keep this one.
  write_file(staged, "CACHED CONTENT");
  ASSERT_TRUE(link_or_copy(cached, staged));
  EXPECT_EQ(read_file(staged), "cached content");
  EXPECT_EQ(inode(staged), inode(cached));
}

TEST(LinkOrCopy, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir disk;
  // /dev/shm is a mount of its own, and a hard link cannot cross from one file system to another,
  // so the call has to fall back to copying.
  TempDir shm("/dev/shm");
  write_file(disk / "a", "content");
  ASSERT_TRUE(link_or_copy(disk / "a", shm / "x/a"));
  EXPECT_EQ(read_file(shm / "x/a"), "content");
  EXPECT_NE(inode(shm / "x/a"), inode(disk / "a"));
  EXPECT_FALSE(link_or_copy(disk / "missing", shm / "y"));
}

}  // namespace

// ---------------------------------------------------------------------------
// Files on the device, write errors and their words

TEST_F(CopyTest, EveryCopiedFileIsOnTheDeviceWhenTheLoopReturns) {
  if (auto why = no_disk_below(dir.path())) GTEST_SKIP() << *why;
  // More files than one flush takes, so that the batches in between are seen too.
  std::vector<CopyPair> pairs;
  // 150 files of 64 KiB make a little over 9 MiB, few enough that without a flush the kernel could
  // well keep them in memory past the end of the loop.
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
    // Each loop writes to a folder of its own, so the second is not judged by files that the first
    // has already brought to the device.
    const fs::path to = dst / name;
    auto report = loop(to);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->copied, pairs.size());
    std::uint64_t unwritten = 0;
    for (const CopyPair& p : pairs) {
      auto pages = unwritten_pages(to / p.target);
      ASSERT_TRUE(pages) << p.target;
      unwritten += *pages;
    }
    EXPECT_EQ(unwritten, 0u) << "pages of copied files still owed to the device";
  }
}

namespace {

// Runs `body` in a child in a mount namespace of its own, with a tmpfs of `size` bytes at
// `at` (seen by the child only); what the child prints comes back. None: no namespace here.
std::optional<std::string> with_small_fs(const fs::path& at, std::size_t size,
                                         const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string text;
    // The new namespace at first shares its mounts with the parent's, so they are made private
    // before the tmpfs is mounted; otherwise the mount could spread back to the system. These
    // steps need privileges, and without them the child reports failure.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) != 0) {
      // A single byte 1 stands for "could not mount", so a body must not return exactly that text.
      text = "\x01";
    } else {
      // The body works on the child's copy of memory: what it changes in captured variables is
      // lost, and a failed expectation in it would not reach the parent's test. It has to return
      // what it saw as text. The child then leaves by _exit, so the destructors of the copied temp
      // folders do not run.
      text = body();
    }
    (void)::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its own writing end before this. While it stayed open, read would never
  // report the end and the loop below would hang.
  std::string text;
  char buf[4096];
  // Reading goes before waiting: a child whose text is larger than the pipe's buffer can finish
  // only while someone empties it.
  for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, r);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text == "\x01") return std::nullopt;
  return text;
}

}  // namespace

TEST_F(CopyTest, AFileTheStickCannotTakeIsAWriteErrorNamedByItsFileAndNotCounted) {
  write_file(src / "a.mp3", std::string(64 * 1024, 'a'));
  write_file(src / "big.mp3", std::string(4 * 1024 * 1024, 'b'));
  // A file system can be mounted only on a folder that exists. The sources stay outside it, so the
  // limit of 1 MiB applies to the targets alone.
  fs::create_directories(dst);
  std::vector<CopyPair> pairs = {{"a.mp3", "a.mp3"}, {"big.mp3", "big.mp3"}};
  auto text = with_small_fs(dst, 1024 * 1024, [&] {
    auto report = copy_listed_files(pairs, src, dst, {});
    if (!report) return "loop failed: " + failure_text(report.error());
    // The numbers leave the child as text. 65536 is a.mp3 alone; the part of big.mp3 that still
    // fitted before the space ran out is not counted.
    std::string out = fmt::format("copied {} bytes {}\n", report->copied, report->bytes);
    for (const std::string& e : report->errors) out += e + "\n";
    return out;
  });
  if (!text) GTEST_SKIP() << "no private mount namespace with tmpfs here";
  EXPECT_EQ(*text,
            "copied 1 bytes 65536\n"
            "big.mp3: Schreibfehler auf dem USB-Stick (kein Platz mehr) – nicht kopiert.\n");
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
    // Folders count from 1 below the root, so a/b/c is at level 3. A cap of 2 lets the walk read
    // a/b, files included, and stop before a/b/c.
    std::size_t max_depth;
    bool too_deep_fails;
    const char* want;  // bytes seen, then the folders left
  };
  const Case cases[] = {
      {64, true, "7 a a/b a/b/c"},
      {2, false, "3 a a/b a/b/c"},
      {2, true, "too deep"},
  };
  auto text = with_small_fs(root / "m", 1024 * 1024, [&] {
    write_file(root / "m/f8", std::string(8, 'x'));
    std::string out;
    // The three walks run in one child over the same mount, and each adds its own line, so a
    // difference shows which row failed.
    for (const Case& c : cases) {
      std::uint64_t bytes = 0;
      std::vector<std::string> left;
      TreeWalk walk;
      walk.max_depth = c.max_depth;
      walk.too_deep_fails = c.too_deep_fails;
      // Enter is returned for files and for the mount point too; it allows the walk to go in but
      // cannot make it cross into the mounted file system.
      walk.entry = [&](const TreeEntry& e) -> std::expected<Visit, IoError> {
        auto st = e.stat();
        if (!st) return std::unexpected(st.error());
        if (S_ISREG((*st)->st_mode)) bytes += static_cast<std::uint64_t>((*st)->st_size);
        return Visit::Enter;
      };
      // Returning an error from here ends the walk, which is how a wrong order gets into the text
      // compared at the end.
      walk.leave = [&](const TreeEntry& e) -> std::expected<void, IoError> {
        // A folder is left after everything below it.
        for (const std::string& l : left) {
          if (e.path.starts_with(l + "/")) return std::unexpected(error_of(EDOM));
        }
        left.emplace_back(e.path);
        return {};
      };
      // The descriptor is handed over to the walk, so the folder is opened again for each case.
      auto walked = walk_tree(std::move(*ConfinedDir::open(root)).take_fd(), walk);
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
  EXPECT_EQ(*text, want);
}

TEST_F(CopyTest, ANameTooLongForTheStickIsToldInWords) {
  // 252 + 4 = 256 bytes, one more than the 255 that Linux file systems commonly allow for a name.
  const std::string long_name = std::string(252, 'n') + ".mp3";
  write_file(src / "a.mp3", "x");
  std::vector<CopyPair> pairs = {{"a.mp3", "Album/" + long_name}};
  auto report = copy_listed_files(pairs, src, dst, {});
  ASSERT_TRUE(report);
  // The error belongs to this file and does not end the call. The text names the target, as that
  // is the name that was too long, without its folder.
  EXPECT_THAT(
      report->errors,
      ElementsAre(fmt::format("„{}“: Name zu lang für den USB-Stick – nicht kopiert.", long_name)));
  EXPECT_EQ(report->copied, 0u);
}

TEST(Failures, EachErrorIsReadByItsKind) {
  // ENXIO is what Linux returns when a FIFO without a reader is opened for writing without
  // blocking, which is why it is read as "not a regular file" like the project's own error.
  const std::pair<IoError, Failure> cases[] = {
      {error_of(ENOSPC), Failure::NoSpace},
      {error_of(EDQUOT), Failure::NoSpace},
      {error_of(EINVAL), Failure::NameRefused},
      {error_of(EILSEQ), Failure::NameRefused},
      {error_of(ENAMETOOLONG), Failure::NameTooLong},
      {error_of(EFBIG), Failure::FileTooLarge},
      {error_of(EIO), Failure::DeviceGone},
      {error_of(ENODEV), Failure::DeviceGone},
      {error_of(ENOMEDIUM), Failure::DeviceGone},
      {error_of(EROFS), Failure::ReadOnly},
      {error_of(ENXIO), Failure::NotRegular},
      {not_regular_error(), Failure::NotRegular},
      {error_of(ENOENT), Failure::Other},
      {too_deep_error(), Failure::Other},
  };
  for (const auto& [ec, kind] : cases) {
    EXPECT_EQ(classify(ec), kind) << ec.message();
    const std::string text = failure_text(ec);
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
    // The category tells which errors have a system text that could slip through; the project's
    // own errors are not held to this.
    if (ec.category() == std::system_category()) {
      EXPECT_EQ(text.find(ec.message()), std::string::npos) << "the system's English: " << text;
    }
  }
}

TEST(Failures, ANameFatRefusesNamesTheCharactersItHolds) {
  // Repeated characters are named once, and the third row shows the fixed order: its name has |
  // first, but the list starts with the quote.
  const std::pair<std::string_view, std::string_view> chars[] = {
      {"plain name.mp3", ""},
      {"Predigt: Teil 1?.mp3", ": ?"},
      {"a|b\\c*d\"e<f>g.mp3", "\" * < > | \\"},
      {"::??", ": ?"},
  };
  for (const auto& [name, expected] : chars) EXPECT_EQ(fat_refused_chars(name), expected) << name;
  // The advice on replacing characters appears only when the name holds some; "Predigt.mp3" gets
  // the general text for the same error.
  EXPECT_EQ(name_failure("Predigt: Teil 1?.mp3", error_of(EINVAL)),
            "„Predigt: Teil 1?.mp3“ enthält Zeichen, die ein FAT-Stick nicht erlaubt (: ?) – "
            "nicht kopiert. „Für Autoradio optimieren“ ersetzt sie.");
  EXPECT_EQ(name_failure("Predigt.mp3", error_of(EINVAL)),
            "„Predigt.mp3“: Name vom Dateisystem des USB-Sticks nicht angenommen – nicht kopiert.");
  // An empty text tells the caller that the name is not the cause, so the error has to be
  // described in another way, even though this name does hold a colon.
  EXPECT_EQ(name_failure("a:b.mp3", error_of(ENOSPC)), "") << "not a name's fault";
}

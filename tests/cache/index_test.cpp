/*
 * Tests the cache index stored as index.json: how a key becomes a path, how the index is read,
 * saved, queried and updated, and which entries are evicted. The tests that need files use a
 * temporary folder, build or read an index there, change it in memory, and then compare the saved
 * bytes or read them back. Entry order is part of what is checked, so expected entries are often
 * addressed by position. Eviction is tested in two layers: first the choice alone, on plain
 * numbers, then its effect on files and entries through the index.
 */
#include "cache/index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace korvendal::cache;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

StoredEntry entry(std::string key, std::uint64_t size, std::uint64_t last_access = 100,
                  std::uint32_t use_count = 1, std::optional<std::string> modified = {}) {
  return StoredEntry{std::move(key), size, last_access, use_count, std::move(modified)};
}

// Returns the same time on every call, so tests can compare last_access exactly instead of
// allowing for a running clock.
Clock fixed_clock(std::uint64_t t) {
  return [t] { return t; };
}

TEST(EntryPath, DropsEmptyDotAndDotDotComponents) {
  CacheIndex index("/c", {});
  // Components of ".." are dropped, not resolved: "a/../b/c" gives /c/a/b/c, not /c/b/c. That way
  // no key can climb out of the cache folder, and a leading slash does not replace it either.
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c", "/c/a/b/c"},
      {"/a/b/c", "/c/a/b/c"},
      {"a/../b/c", "/c/a/b/c"},
      {"x/./y", "/c/x/y"},
      {"x//y", "/c/x/y"},
      {"../x/y", "/c/x/y"},
      {"", "/c"},
      {"..", "/c"},
      {"/", "/c"},
      {"a/b/", "/c/a/b"},
      {"G/2024-03-03 Predigt/01 Predigt.mp3", "/c/G/2024-03-03 Predigt/01 Predigt.mp3"},
  };
  for (auto [key, want] : cases) EXPECT_EQ(index.entry_path(key).string(), want) << key;
}

TEST(Load, FaultyFilesGiveAnEmptyIndexAndSaveWritesBrackets) {
  // nullptr stands for no file at all, "" for a file of no length. The fourth body is valid JSON
  // whose only entry lacks "size", and "\xFF" is not valid UTF-8.
  const char* bodies[] = {
      nullptr,      "",    "{}",      "[{\"key\":\"a\",\"last_access\":1,\"use_count\":1}]",
      "[\"\xFF\"]", "[1,", "not json"};
  for (const char* body : bodies) {
    TempDir dir;
    if (body) write_file(dir / "index.json", body);
    // value() throws if read() returned an error, so this also checks that a missing or unparsable
    // index counts as empty, not as a failure.
    CacheIndex index = CacheIndex::read(dir.path()).value();
    EXPECT_THAT(index.entries(), IsEmpty()) << (body ? body : "(missing)");
    ASSERT_TRUE(index.save());
    EXPECT_EQ(read_file(dir / "index.json"), "[]");
  }
}

// An index that is there but cannot be read is no empty index: saved over, it would drop
// every entry of the real one.
TEST(Read, AnIndexThatCannotBeReadIsAnErrorNotAnEmptyIndex) {
  TempDir dir;
  // A folder in the file's place exists but cannot be read as an index, unlike the missing file in
  // the test above.
  fs::create_directories(dir / "index.json");
  EXPECT_EQ(CacheIndex::read(dir.path()),
            std::unexpected("Cache-Index index.json kann nicht gelesen werden: ist ein Ordner"));
  // A missing index.json in an existing folder reads as empty, but a missing cache folder is an
  // error.
  EXPECT_FALSE(CacheIndex::read(dir / "absent"));
}

TEST(Load, MissingModifiedReadsAbsentAndIsWrittenAsNull) {
  TempDir dir;
  write_file(dir / "index.json",
             R"([{"key":"a/b.mp3","size":5,"last_access":7,"use_count":2,"extra":[1,{"x":2}]}])");
  CacheIndex index = CacheIndex::read(dir.path()).value();
  ASSERT_EQ(index.entries().size(), 1u);
  EXPECT_EQ(index.entries()[0], entry("a/b.mp3", 5, 7, 2));
  ASSERT_TRUE(index.save());
  // The unknown field "extra" is skipped on reading and does not come back on saving. The
  // comparison is byte for byte, so indentation, field order and the lack of a final newline are
  // all fixed here.
  EXPECT_EQ(read_file(dir / "index.json"),
            "[\n  {\n    \"key\": \"a/b.mp3\",\n    \"size\": 5,\n    \"last_access\": 7,\n"
            "    \"use_count\": 2,\n    \"modified\": null\n  }\n]");
}

TEST(Save, RoundTripsAndKeepsOrder) {
  TempDir dir;
  fs::create_directories(dir / "sub/cache");
  CacheIndex index(dir / "sub/cache", {entry("z", 1), entry("ä/ö", 2, 3, 4, "Sun, 03 Mar 2024")},
                   fixed_clock(50));
  // A key not yet in the index is appended with the clock's time, 50, and a use count of 1.
  index.record("m", 9, "x");
  ASSERT_TRUE(index.save());
  CacheIndex back = CacheIndex::read(dir / "sub/cache").value();
  EXPECT_EQ(back.entries(), index.entries());
  EXPECT_EQ(back.entries()[2], entry("m", 9, 50, 1, "x"));
  EXPECT_NE(read_file(dir / "sub/cache/index.json").find("\"ä/ö\""), std::string::npos);
}

TEST(Save, FailureLeavesThePreviousFile) {
  TempDir dir;
  // A regular file as parent means that the cache folder below it cannot exist.
  write_file(dir / "blocker", "file");
  CacheIndex under_file(dir / "blocker/cache", {entry("a", 1)});
  auto r = under_file.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cache-Ordner " + (dir / "blocker/cache").string() + " fehlt.");

  // A cache folder that went away meanwhile is not made again by the save.
  fs::create_directories(dir / "gone/cache");
  write_file(dir / "gone/cache/index.json", "[]");
  // The index is read while the folder still exists; only then is the folder removed, so the save
  // is what meets the loss.
  CacheIndex gone = CacheIndex::read(dir / "gone/cache").value();
  gone.record("a", 1, std::nullopt);
  fs::remove_all(dir / "gone");
  EXPECT_FALSE(gone.save());
  EXPECT_FALSE(fs::exists(dir / "gone"));

  fs::create_directories(dir / "c/index.json");  // a folder where the file should be
  CacheIndex blocked(dir / "c", {entry("a", 1)});
  EXPECT_FALSE(blocked.save());
  EXPECT_TRUE(fs::is_directory(dir / "c/index.json"));
  // A failed save leaves the entries in memory as they were.
  EXPECT_THAT(blocked.entries(), ElementsAre(entry("a", 1)));
}

TEST(IsCurrent, Table) {
  TempDir dir;
  // An entry is current only if key, size and modified all match and its file exists. "gone" has a
  // matching entry but no file, and "d" has two entries, of which the second must also be found.
  CacheIndex index(dir.path(), {entry("a", 10, 1, 1, "M1"), entry("n", 10), entry("gone", 10),
                                entry("d", 3), entry("d", 4, 1, 1, "M2")});
  write_file(dir / "a", "0123456789");
  write_file(dir / "n", "short");  // the file's own size is not compared
  write_file(dir / "d", "xyz");
  struct Case {
    const char* key;
    std::uint64_t size;
    std::optional<std::string> modified;
    bool want;
  };
  const Case cases[] = {
      {"a", 10, "M1", true},
      {"a", 10, std::nullopt, false},
      {"a", 11, "M1", false},
      {"a", 10, "M1 ", false},
      {"n", 10, std::nullopt, true},
      {"n", 10, "M", false},
      {"gone", 10, std::nullopt, false},
      {"x", 10, std::nullopt, false},
      {"d", 4, "M2", true},  // a later entry of the same key counts too
      {"./a", 10, "M1", false},
  };
  // Keys are compared as text: "./a" is not found, although entry_path would lead it to the same
  // file as "a".
  for (const auto& c : cases) {
    EXPECT_EQ(index.is_current(c.key, c.size, c.modified), c.want) << c.key << " " << c.size;
  }
  EXPECT_TRUE(index.has_file("a"));
  EXPECT_TRUE(index.has_file("d"));
  EXPECT_FALSE(index.has_file("gone"));
  EXPECT_FALSE(index.has_file("x"));
  fs::create_directories(dir / "dirkey");
  // The entry matches in key, size and modified, so only the folder standing where a file should
  // be makes both checks fail.
  index.record("dirkey", 0, {});
  EXPECT_FALSE(index.has_file("dirkey"));
  EXPECT_FALSE(index.is_current("dirkey", 0, {}));
}

TEST(TouchAndRecord, CountersSaturateAndFieldsFollowThePart) {
  CacheIndex index(
      "/c", {entry("max", 5, 1, UINT32_MAX, "M"), entry("dup", 1, 1, 1), entry("dup", 2, 1, 1)},
      fixed_clock(1000));
  // The use count stays at UINT32_MAX instead of wrapping to 0, which would make a much used file
  // look unused.
  index.touch("max");
  EXPECT_EQ(index.entries()[0], entry("max", 5, 1000, UINT32_MAX, "M"));
  // Recording a known key updates its entry in place: size and modified are replaced, here
  // clearing "M", and the count stays at the maximum.
  index.record("max", 6, std::nullopt);
  EXPECT_EQ(index.entries()[0], entry("max", 6, 1000, UINT32_MAX));
  // With two entries of one key, only the first is touched.
  index.touch("dup");
  EXPECT_EQ(index.entries()[1], entry("dup", 1, 1000, 2));
  EXPECT_EQ(index.entries()[2], entry("dup", 2, 1, 1));
  // Touching an unknown key adds nothing, hence four entries below: the three given and "new".
  index.touch("none");
  index.record("new", 7, "N");
  EXPECT_EQ(index.entries().size(), 4u);
  EXPECT_EQ(index.entries()[3], entry("new", 7, 1000, 1, "N"));
  EXPECT_EQ(index.total_size(), 6u + 1 + 2 + 7);
}

TEST(TotalSize, StopsAtTheMaximum) {
  // Plain addition would wrap to 4 and make an overfull cache look almost empty.
  CacheIndex index("/c", {entry("a", UINT64_MAX), entry("b", 5)});
  EXPECT_EQ(index.total_size(), UINT64_MAX);
  CacheIndex empty("/c", {});
  EXPECT_EQ(empty.total_size(), 0u);
}

// ---------------------------------------------------------------------------
// Eviction

EvictionCandidate cand(std::string key, std::uint64_t size, std::uint64_t last_access,
                       std::uint32_t use_count, bool is_protected = false) {
  return {std::move(key), size, last_access, use_count, is_protected};
}

std::vector<std::string> keys_of(const std::vector<EvictionCandidate>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.key);
  return out;
}

struct PlanCase {
  const char* name;
  std::vector<EvictionCandidate> candidates;
  std::uint64_t total, upper, lower;
  std::uint8_t wa, wu;
  std::vector<std::string> want;
};

TEST(PlanEviction, Table) {
  // Eviction starts only above the upper limit and goes on while the total is above the lower one.
  // In "usage only", 150 falls to 140 with "b" and to 130 with "c"; 130 is not above the lower
  // limit, so "a" stays. In "total stops at 0", taking 500 from 101 must give 0, since a wrapped
  // total would evict "small" too.
  const PlanCase cases[] = {
      {"at the upper limit: nothing", {cand("a", 100, 1, 1)}, 100, 100, 50, 50, 50, {}},
      {"one above: eviction starts",
       {cand("a", 60, 1, 1), cand("b", 40, 2, 1)},
       101,
       100,
       50,
       50,
       50,
       {"a"}},
      {"all three go while above lower",
       {cand("p", 30, 1, 1, true), cand("x", 30, 1, 1), cand("y", 30, 2, 1), cand("z", 30, 3, 1)},
       120,
       100,
       50,
       50,
       50,
       {"x", "y", "z"}},
      {"weights 0/0: plain mean",
       {cand("new-seldom", 10, 2000, 1), cand("old-often", 10, 1000, 9),
        cand("old-seldom", 10, 1000, 1)},
       130,
       100,
       115,
       0,
       0,
       {"old-seldom", "old-often"}},
      {"recency only; equal access: smaller key first",
       {cand("b", 10, 5, 1), cand("a", 10, 5, 9), cand("ab", 10, 5, 3), cand("c", 10, 9, 1)},
       140,
       100,
       0,
       100,
       0,
       {"a", "ab", "b", "c"}},
      {"equal scores: the older goes first",
       {cand("y", 10, 2000, 1), cand("x", 10, 1000, 5)},
       101,
       100,
       95,
       50,
       50,
       {"x"}},
      {"all protected: nothing",
       {cand("a", 100, 1, 1, true), cand("b", 100, 1, 1, true)},
       200,
       100,
       50,
       50,
       50,
       {}},
      {"usage only",
       {cand("a", 10, 1, 3), cand("b", 10, 2, 1), cand("c", 10, 3, 2)},
       150,
       100,
       130,
       0,
       100,
       {"b", "c"}},
      {"total stops at 0 instead of wrapping",
       {cand("big", 500, 1, 1), cand("small", 1, 2, 1)},
       101,
       100,
       0,
       50,
       50,
       {"big"}},
      {"no candidates", {}, 200, 100, 0, 50, 50, {}},
  };
  for (const auto& c : cases) {
    auto got = plan_eviction(c.candidates, c.total, c.upper, c.lower, c.wa, c.wu);
    EXPECT_EQ(keys_of(got), c.want) << c.name;
  }
}

TEST(Evict, RemovesFilesAndEveryEntryOfTheKey) {
  TempDir dir;
  write_file(dir / "E/old.mp3", "o");
  write_file(dir / "E/new.mp3", "n");
  write_file(dir / "E/keep.mp3", "k");
  // The sizes add up to 161, above the limit of 100. Removing 40, 1, 40 and 40 leaves the 40 of
  // the protected entry, which ties with the first in access time and use count and would
  // otherwise be a candidate as well.
  CacheIndex index(dir.path(), {entry("E/old.mp3", 40, 1, 1), entry("E/keep.mp3", 40, 1, 1),
                                entry("E/missing.mp3", 40, 2, 1), entry("E/new.mp3", 40, 9, 9),
                                entry("E/old.mp3", 1, 1, 1)});
  KeySet prot{"E/keep.mp3"};
  auto keys = index.evict(100, 50, 50, 50, prot);
  // Each chosen candidate names its key, so a key with two entries appears twice.
  EXPECT_THAT(keys, ElementsAre("E/old.mp3", "E/old.mp3", "E/missing.mp3", "E/new.mp3"));
  EXPECT_FALSE(fs::exists(dir / "E/old.mp3"));
  EXPECT_FALSE(fs::exists(dir / "E/new.mp3"));
  EXPECT_TRUE(fs::exists(dir / "E/keep.mp3"));
  // The entry without a file is dropped like the others; a file already gone does not keep its
  // entry alive.
  EXPECT_THAT(index.entries(), ElementsAre(entry("E/keep.mp3", 40, 1, 1)));
  EXPECT_EQ(index.total_size(), 40u);
  EXPECT_TRUE(index.has_file("E/keep.mp3"));
  EXPECT_FALSE(index.has_file("E/old.mp3"));
}

TEST(Evict, WithinTheLimitNothingHappens) {
  TempDir dir;
  write_file(dir / "a", "a");
  CacheIndex index(dir.path(), {entry("a", 100)});
  // A total of exactly 100 is not above the limit, so neither the file nor its entry is touched.
  EXPECT_THAT(index.evict(100, 0, 50, 50, {}), IsEmpty());
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_EQ(index.entries().size(), 1u);
}

}  // namespace

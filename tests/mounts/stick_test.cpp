/*
 * Checks the listing of a stick's top-level entries and the plan that picks which of them to
 * delete to free space. A listing gives each entry a name, a size (summed over the tree for a
 * folder), a date read from the start of the name and a copy time taken from the modification
 * time. The plan sorts those entries by one of two strategies and takes them from the front until
 * their sizes cover the need. The listing tests run on real files in a temporary folder, while the
 * plan tests build their entries by hand.
 */
#include "mounts/stick.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fsops/deep_tree.hpp"
#include "fsops/entries.hpp"
#include "fsops/read_fault.hpp"
#include "mounts/fixture.hpp"

namespace fs = std::filesystem;
using namespace korvendal::mounts;
using korvendal::event::Date;
using korvendal::records::FreeItem;
using kvtest::write_file;

namespace {

// Sets access and modification time alike, and on a link itself, not its target. A failed ASSERT
// in a helper leaves the helper but not the calling test.
void set_mtime(const fs::path& p, long long secs) {
  timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The pointer leads into the given vector and is null when the name is missing, so the vector must
// stay alive and unchanged while it is used.
const StickEntry* by_name(const std::vector<StickEntry>& v, const std::string& name) {
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.name == name; });
  return it == v.end() ? nullptr : &*it;
}

std::vector<std::string> names(const std::vector<const StickEntry*>& v) {
  std::vector<std::string> out;
  for (const auto* e : v) out.push_back(e->name);
  return out;
}

// An empty stick is a successful listing with no entries, not an error. Its plan is then empty
// too, although 1000 bytes were asked for: a plan can fall short of the need.
TEST(ListStick, EmptyStick) {
  kvtest::TempDir dir;
  auto r = list_stick(dir.str());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(plan_free_space(*r, 1000, FreeStrategy::OldestEvent).empty());
  EXPECT_TRUE(plan_free_space(*r, 1000, FreeStrategy::EarliestCopied).empty());
}

// The plan to free space is built on the listing: a stick not read whole, or an album not
// measured whole, fails it rather than count what was missed as free. The held folder is read
// through a description of its own, so a second listing through it sees the same.
TEST(ListStick, AStickNotReadWholeIsNoListing) {
  kvtest::TempDir dir;
  write_file(dir / "2024-03-10 Abend" / "01.mp3", std::string(1000, 'a'));
  write_file(dir / "2024-03-10 Abend" / "sub" / "02.mp3", std::string(234, 'b'));
  write_file(dir / "notiz.txt", "n");
  auto stick = korvendal::fsops::ConfinedDir::open(dir.path());
  ASSERT_TRUE(stick);
  for (const fs::path& unread : {dir.path(), dir / "2024-03-10 Abend/sub"}) {
    for (const std::size_t after : {0u, 1u}) {
      // The fault lives for one pass of the loop, so the listings after the loop read the same
      // held folder without it.
      const kvtest::ReadFault fault(unread, EIO, after);
      EXPECT_FALSE(list_stick(*stick)) << unread << " after " << after;
    }
  }
  for (int i = 0; i < 2; ++i) {
    auto listed = list_stick(*stick);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u) << i;
    ASSERT_NE(by_name(*listed, "2024-03-10 Abend"), nullptr);
    // 1000 bytes in the folder and 234 in its subfolder.
    EXPECT_EQ(by_name(*listed, "2024-03-10 Abend")->size, 1234u);
  }
}

TEST(ListStick, SizesDatesAndTimes) {
  kvtest::TempDir dir;
  write_file(dir / "2024-03-10 Abend" / "01 Lied.mp3", std::string(1000, 'a'));
  write_file(dir / "2024-03-10 Abend" / "sub" / "02.mp3", std::string(234, 'b'));
  write_file(dir / "01.02.2023 Gottesdienst" / "a.mp3", std::string(10, 'c'));
  write_file(dir / ".hidden", "xyz");
  write_file(dir / "notiz.txt", std::string(77, 'n'));
  write_file(dir.path().parent_path() / (dir.path().filename().string() + "-outside") / "big",
             std::string(5000, 'o'));
  // Links count as themselves: a link to a big file outside and a link to a folder.
  const std::string target = "../" + dir.path().filename().string() + "-outside/big";
  fs::create_symlink(target, dir / "link");
  fs::create_directory_symlink("2024-03-10 Abend", dir / "dirlink");
  fs::create_directories(dir / "leer");
  // A link inside a folder is not followed either.
  fs::create_symlink("/", dir / "2024-03-10 Abend" / "root");
  // The time is set after the content is written, because writing would change it again.
  set_mtime(dir / "notiz.txt", 1700000000);

  auto r = list_stick(dir.str());
  // This folder lies beside the temporary one, so it is removed by hand, and before the first
  // ASSERT, which could leave the test early.
  fs::remove_all(dir.path().parent_path() / (dir.path().filename().string() + "-outside"));
  ASSERT_TRUE(r) << r.error();
  // Two dated folders, the empty one, two files and two links. The hidden file counts like the
  // others.
  EXPECT_EQ(r->size(), 7u);
  const auto* abend = by_name(*r, "2024-03-10 Abend");
  ASSERT_NE(abend, nullptr);
  // 1000 + 234: the link inside the folder adds nothing, not even the one byte of its target text.
  EXPECT_EQ(abend->size, 1234u);
  EXPECT_EQ(abend->date, (Date{2024, 3, 10}));
  const auto* gd = by_name(*r, "01.02.2023 Gottesdienst");
  ASSERT_NE(gd, nullptr);
  EXPECT_EQ(gd->size, 10u);
  EXPECT_EQ(gd->date, (Date{2023, 2, 1}));
  EXPECT_EQ(by_name(*r, ".hidden")->size, 3u);
  // A link directly on the stick has the length of its target text as its size, not the 5000 bytes
  // it points to.
  EXPECT_EQ(by_name(*r, "link")->size, target.size());
  EXPECT_EQ(by_name(*r, "dirlink")->size, std::string("2024-03-10 Abend").size());
  EXPECT_EQ(by_name(*r, "leer")->size, 0u);
  EXPECT_FALSE(by_name(*r, "leer")->date);
  EXPECT_EQ(by_name(*r, "notiz.txt")->copied_at, 1700000000u);
}

// Zero is a valid time and must stay distinct from an absent one: the epoch gives 0, and a day
// earlier gives no value.
TEST(ListStick, TimesBefore1970AreAbsent) {
  kvtest::TempDir dir;
  write_file(dir / "alt", "x");
  set_mtime(dir / "alt", -86400);
  write_file(dir / "epoch", "x");
  set_mtime(dir / "epoch", 0);
  auto r = list_stick(dir.str());
  ASSERT_TRUE(r);
  EXPECT_FALSE(by_name(*r, "alt")->copied_at);
  EXPECT_EQ(by_name(*r, "epoch")->copied_at, 0u);
}

// Each of the two invalid bytes becomes its own U+FFFD. The literals are split before the "e"
// because it would otherwise be read as part of the hex escape.
TEST(ListStick, NamesThatAreNotUtf8AreReplaced) {
  kvtest::TempDir dir;
  write_file(dir /
                 "Gr\xFC\xDF"
                 "e",
             "x");
  auto r = list_stick(dir.str());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name,
            "Gr\xEF\xBF\xBD\xEF\xBF\xBD"
            "e");
}

// The year-first form has fixed widths, so 2024-3-10 fails, while the day-first form takes 1.2 as
// well as 007.1. Text may follow the date, but not a further dot. Month 13, month 0 and day 0 are
// refused; a day is not held against the length of its month, so 2024-02-31 gives day 31. The date
// has to start at the first character, with not even a space before it.
TEST(ListStick, DatesAtTheStartOfNames) {
  kvtest::TempDir dir;
  const std::vector<std::pair<std::string, std::optional<Date>>> cases = {
      {"2024-03-10 Abend", Date{2024, 3, 10}},
      {"10.3.2024 Gottesdienst", Date{2024, 3, 10}},
      {"31.12.2024", Date{2024, 12, 31}},
      {"1.2.2024.", std::nullopt},
      {"2024-02-31x", Date{2024, 2, 31}},
      {"2024-3-10x", std::nullopt},
      {"+202-03-10", Date{202, 3, 10}},
      {"1.1.24", std::nullopt},
      {"0.1.2024", std::nullopt},
      {"1.0.2024", std::nullopt},
      {"01.02.2024abc", Date{2024, 2, 1}},
      {"007.1.2024", Date{2024, 1, 7}},
      {"2024-13-01", std::nullopt},
      {" 2024-03-10", std::nullopt},
      {"Konzert 2024-03-10", std::nullopt},
  };
  // These are plain files: a date is read from the name whatever kind of entry it is.
  for (const auto& [name, _] : cases) write_file(dir / name, "");
  auto r = list_stick(dir.str());
  ASSERT_TRUE(r);
  for (const auto& [name, date] : cases) {
    const auto* e = by_name(*r, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->date, date) << name;
  }
}

TEST(ListStick, FailuresAreToldInWords) {
  kvtest::TempDir dir;
  auto missing = list_stick((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "nicht vorhanden");
  write_file(dir / "file", "x");
  auto file = list_stick((dir / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "kein Ordner");
}

// A folder whose size cannot be measured fails the listing with its name: a size of 0 would
// tell the free-space plan that deleting it frees nothing, and the window that it is empty.
TEST(ListStick, AFolderTooDeepToMeasureFailsTheListing) {
  kvtest::TempDir dir;
  // One folder that can be measured does not save the listing: the other fails it as a whole.
  write_file(dir / "2024-03-10 Abend" / "01 Lied.mp3", "abc");
  kvtest::DeepTree deep(dir / "Tief", 20000, 9);
  ASSERT_TRUE(deep.made());
  auto r = list_stick(dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tief: Ordner zu tief verschachtelt (mehr als 64 Ebenen)");
}

StickEntry entry(std::string name, std::uint64_t size, std::optional<Date> date,
                 std::optional<std::uint64_t> copied) {
  return StickEntry{std::move(name), size, date, copied};
}

// Entries lacking the sort key come last under either strategy. Ties are not settled by the other
// key: "2024-03-10 b" stays ahead of "c" although c was copied earlier, and "ohne Datum" (copied
// at 1) stays ahead of "ohne 2" (copied at 0).
TEST(FreePlan, OldestEventOrder) {
  const std::vector<StickEntry> entries = {
      entry("ohne Datum", 1, std::nullopt, 1),
      entry("2024-03-10 b", 1, Date{2024, 3, 10}, 5),
      entry("01.02.2023 a", 1, Date{2023, 2, 1}, 9),
      entry("ohne 2", 1, std::nullopt, 0),
      entry("2024-03-10 c", 1, Date{2024, 3, 10}, 2),
      entry("2023-12-31", 1, Date{2023, 12, 31}, std::nullopt),
  };
  EXPECT_EQ(names(sort_free_candidates(entries, FreeStrategy::OldestEvent)),
            (std::vector<std::string>{"01.02.2023 a", "2023-12-31", "2024-03-10 b", "2024-03-10 c",
                                      "ohne Datum", "ohne 2"}));
  EXPECT_EQ(names(sort_free_candidates(entries, FreeStrategy::EarliestCopied)),
            (std::vector<std::string>{"ohne 2", "ohne Datum", "2024-03-10 c", "2024-03-10 b",
                                      "01.02.2023 a", "2023-12-31"}));
}

// The order b, a, c shows that the sort is stable and does not fall back on names. An unstable
// sort could change the plan between equal entries.
TEST(FreePlan, EqualKeysKeepListingOrder) {
  const std::vector<StickEntry> entries = {
      entry("b", 1, Date{2024, 1, 1}, 7),
      entry("a", 1, Date{2024, 1, 1}, 7),
      entry("c", 1, Date{2024, 1, 1}, 7),
  };
  for (auto s : {FreeStrategy::OldestEvent, FreeStrategy::EarliestCopied}) {
    EXPECT_EQ(names(sort_free_candidates(entries, s)), (std::vector<std::string>{"b", "a", "c"}));
  }
}

// Entries are added while the sum is below the need. For 301, x gives 300 and is one short, so y
// makes it 800; for 801 z is added as well, giving 1200. A need of 2000 cannot be met and still
// returns everything, so a full plan does not prove that enough will be freed.
TEST(FreePlan, TakesWholeEntriesUntilEnough) {
  const std::vector<StickEntry> entries = {
      entry("x", 300, Date{2020, 1, 1}, 1),
      entry("y", 500, Date{2021, 1, 1}, 2),
      entry("z", 400, Date{2022, 1, 1}, 3),
  };
  struct Case {
    std::uint64_t needed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {"x"}},
      {300, {"x"}},
      {301, {"x", "y"}},
      {600, {"x", "y"}},
      {800, {"x", "y"}},
      {801, {"x", "y", "z"}},
      {2000, {"x", "y", "z"}},
      {UINT64_MAX, {"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(plan_free_space(entries, c.needed, FreeStrategy::OldestEvent)), c.want)
        << c.needed;
  }
  EXPECT_EQ(to_free_items(plan_free_space(entries, 600, FreeStrategy::EarliestCopied)),
            (std::vector<FreeItem>{{"x", 300}, {"y", 500}}));
  EXPECT_TRUE(to_free_items({}).empty());
}

// The first entry alone meets the need, so the second must not be added: the sum of both would
// wrap round to 1 in 64 bits and look far too small.
TEST(FreePlan, HugeSizesDoNotWrapAround) {
  const std::vector<StickEntry> entries = {
      entry("a", UINT64_MAX, Date{2020, 1, 1}, 1),
      entry("b", 2, Date{2021, 1, 1}, 2),
  };
  EXPECT_EQ(names(plan_free_space(entries, UINT64_MAX, FreeStrategy::OldestEvent)),
            (std::vector<std::string>{"a"}));
}

}  // namespace

// Free space: df's answer, the allocation unit, the room a copy takes on a stick, and sizes
// in words.
#include "fsops/fsops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using namespace korvendal::fsops;
using korvendal::testing::write_script;

namespace {

TEST(HumanSize, Table) {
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
  constexpr std::uint64_t GiB = 1ull << 30;
  EXPECT_EQ(low_space_warning(15 * GiB, 15 * GiB, 0), std::nullopt);
  EXPECT_EQ(low_space_warning(1 * GiB, 15 * GiB, 14 * GiB), std::nullopt);
  EXPECT_EQ(low_space_warning(1 * GiB, 15 * GiB, 13 * GiB),
            "Wenig Speicher: Cache 1.0 GB (unter Mindestgröße 15.0 GB), nur 13.0 GB frei.");
  EXPECT_EQ(low_space_warning(20 * GiB, 15 * GiB, 0), std::nullopt);
}

TEST(DfOutput, Table) {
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
  // The stick: 20 MiB free do not hold 2.0 MB listed.
  EXPECT_GT(room_needed(small, k32), std::uint64_t{20} << 20);
}

TEST(AllocationUnit, OfARealFolderAndOfNone) {
  TempDir dir;
  EXPECT_GE(allocation_unit(dir.path()), 512u);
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
  const std::string search = bin.string();

  write_script(bin / "df",
               "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
               "echo 'Filesystem 1-blocks Used Available Capacity Mounted on'\n"
               "echo '/dev/sdb1 1000 10 990 1% /run/media/korvendal/sdb1'\n");
  EXPECT_EQ(disk_free("/some path/-x", search), 990u);
  EXPECT_EQ(read_file(bin / "args"), "-P\n-B1\n--\n/some path/-x\n");

  write_script(bin / "df", "echo 'Filesystem 1-blocks Used Available Capacity Mounted on'\n");
  EXPECT_EQ(disk_free("/x", search), std::nullopt);

  write_script(bin / "df", "echo 'h'; echo '/dev/x 1 1 5 1% /'; exit 1\n");
  EXPECT_EQ(disk_free("/x", search), std::nullopt);

  fs::remove(bin / "df");
  EXPECT_EQ(disk_free("/x", search), std::nullopt);
}

}  // namespace

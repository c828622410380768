#include "update/fetch_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "temp_dir.hpp"

namespace korvendal::update {
namespace {

using test::mode_of;
using test::TempDir;
using ::testing::HasSubstr;

// Root's folder for fetched builds: made when missing, narrowed to its owner when looser, and
// refused when it is a link or another user's.
TEST(FetchFolder, IsMadeNarrowedOrRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> before;
    std::string refusal;  // empty: prepared
  };
  const std::vector<Case> cases = {
      {"missing with its parents", [](const auto&) {}, ""},
      {"readable by all",
       [](const auto& f) {
         std::filesystem::create_directories(f);
         ::chmod(f.c_str(), 0755);
       },
       ""},
      {"a link",
       [](const auto& f) {
         std::filesystem::create_directories(f.parent_path() / "elsewhere");
         std::filesystem::create_directory_symlink("elsewhere", f);
       },
       "ist ein symbolischer Link"},
      {"another user's",
       [](const auto& f) {
         std::filesystem::create_directories(f);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "(Eigentümer 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;
    TempDir dir;
    const auto folder = dir / "lib" / "korvendal" / "update";
    c.before(folder);
    auto r = prepare_fetch_folder(folder, FolderPolicy{::geteuid()});
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(mode_of(folder), 0700u);
      EXPECT_EQ(mode_of(folder.parent_path()), 0755u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error(), HasSubstr(c.refusal));
      EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "elsewhere" / "korvendal"));
    }
  }
}

// What a killed run left half written goes; every other entry stays.
TEST(FetchFolder, PartialFilesOfAKilledRunAreRemoved) {
  TempDir dir;
  const auto folder = dir / "update";
  std::filesystem::create_directory(folder);
  const std::vector<std::string> partial = {".korvendal.4242.tmp", ".manifest.json.7.tmp",
                                            ".manifest.json.tmp-0a1b2c3d"};
  // A download kept under its build's SHA-256 is resumed by the next fetch, not cleared.
  const std::vector<std::string> kept = {
      "korvendal",       "manifest.json",
      ".korvendal.tmp",  ".korvendal.12a.tmp",
      ".other.1.tmp",    ".korvendal.tmp-0a1b2c3d",
      "korvendal.1.tmp", kept_download_name(std::string(64, 'a'))};
  for (const auto& name : partial) test::write_file(folder / name, "half");
  for (const auto& name : kept) test::write_file(folder / name, "whole");
  auto r = prepare_fetch_folder(folder, FolderPolicy{::geteuid()});
  ASSERT_TRUE(r.has_value()) << r.error();
  for (const auto& name : partial) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

// Only a name the fetch itself gives names a kept download: its sum is the one the manifest
// named, 64 lower-case hexadecimal digits, and nothing else (no path) can hide in it.
TEST(FetchFolder, KeptDownloadsAreNamedByTheirSum) {
  const std::string sum(64, 'c');
  EXPECT_EQ(kept_download_name(sum), ".korvendal." + sum + ".part");
  EXPECT_EQ(kept_download_sum(kept_download_name(sum)), sum);
  for (const std::string& entry : std::vector<std::string>{
           ".korvendal." + std::string(63, 'c') + ".part",
           ".korvendal." + std::string(64, 'C') + ".part",
           ".korvendal." + std::string(62, 'c') + "/..part", ".manifest.json." + sum + ".part",
           ".korvendal." + sum + ".tmp", "korvendal"}) {
    EXPECT_EQ(kept_download_sum(entry), std::nullopt) << entry;
  }
}

}  // namespace
}  // namespace korvendal::update

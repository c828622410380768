#include "util/no_follow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace korvendal::util {
namespace {

namespace fs = std::filesystem;

class NoFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-nofollow-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(NoFollow, LinkAnywhereOnTheWayIsRefused) {
  fs::create_directories(dir_ / "real/sub");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  fs::create_directory_symlink(dir_ / "real/sub", dir_ / "real/sublink");
  for (const fs::path& p :
       {dir_ / "link", dir_ / "link/sub", dir_ / "real/sublink", dir_ / "link/new/deeper"}) {
    auto opened = open_dir_no_follow(p, 0755);
    ASSERT_FALSE(opened.has_value()) << p;
    EXPECT_TRUE(opened.error() == ELOOP || opened.error() == ENOTDIR) << p;
  }
  EXPECT_FALSE(fs::exists(dir_ / "real/new"));  // nothing created behind the link
  EXPECT_TRUE(open_dir_no_follow(dir_ / "real/sub").has_value());
}

TEST_F(NoFollow, MissingFoldersAreCreatedOnlyWhenAsked) {
  auto missing = open_dir_no_follow(dir_ / "a/b");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  const mode_t old = ::umask(022);
  auto made = open_dir_no_follow(dir_ / "a/b", 0755);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error();
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::ofstream(dir_ / "file") << "x";
  auto file = open_dir_no_follow(dir_ / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), ENOTDIR);
}

}  // namespace
}  // namespace korvendal::util

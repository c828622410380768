#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using korvendal::util::create_parent_dirs;
using korvendal::util::write_file_atomic;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write_plain(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  korvendal::testing::TempDir tmp_;
  fs::path dir_;  // tmp_'s
};

TEST_F(AtomicFileTest, CreatesFileWithExactContentAndMode) {
  const mode_t old = ::umask(0);  // the mode must not widen with a permissive umask
  auto r = write_file_atomic(dir_ / "a.json", std::string("x\0y", 3), 0600);
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(dir_ / "a.json"), std::string("x\0y", 3));
  EXPECT_EQ(mode_of(dir_ / "a.json"), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

TEST_F(AtomicFileTest, ModeIsExactUnderStrictUmask) {
  const mode_t old = ::umask(077);
  auto r = write_file_atomic(dir_ / "window.conf", "[Timer]\n", 0644);
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode_of(dir_ / "window.conf"), 0644u);
}

TEST_F(AtomicFileTest, ReplacesExistingFileWhole) {
  write_plain(dir_ / "a.json", std::string(10000, 'o'));
  ASSERT_TRUE(write_file_atomic(dir_ / "a.json", "new"));
  EXPECT_EQ(read(dir_ / "a.json"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

TEST_F(AtomicFileTest, EmptyContent) {
  ASSERT_TRUE(write_file_atomic(dir_ / "empty", ""));
  EXPECT_EQ(read(dir_ / "empty"), "");
}

TEST_F(AtomicFileTest, MissingFolderFailsWithOsText) {
  auto r = write_file_atomic(dir_ / "gone" / "a.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nicht vorhanden");
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFileTest, ParentIsAFileFails) {
  write_plain(dir_ / "file", "keep");
  auto r = write_file_atomic(dir_ / "file" / "a.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "kein Ordner");
  EXPECT_EQ(read(dir_ / "file"), "keep");
}

TEST_F(AtomicFileTest, TargetIsAFolderFailsAndLeavesNoTemporaryFile) {
  fs::create_directory(dir_ / "a.json");
  write_plain(dir_ / "a.json" / "inside", "x");
  auto r = write_file_atomic(dir_ / "a.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

// A write that fails half way (file size limit) leaves the old file byte-identical
// and no temporary file behind.
TEST_F(AtomicFileTest, FailedWriteLeavesOldFileIntact) {
  const std::string old_content = "{\n  \"old\": true\n}";
  write_plain(dir_ / "config.json", old_content);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_file_atomic(dir_ / "config.json", std::string(100000, 'n'));
    ::_exit(r ? 0 : (r.error() == "Datei zu groß für das Dateisystem" ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read(dir_ / "config.json"), old_content);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, CreateParentDirs) {
  ASSERT_TRUE(create_parent_dirs(dir_ / "a" / "b" / "c" / "f.json"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  ASSERT_TRUE(create_parent_dirs(dir_ / "a" / "b" / "c" / "f.json"));  // exists: fine
  EXPECT_TRUE(create_parent_dirs("f.json"));                           // no folder part

  write_plain(dir_ / "file", "keep");
  EXPECT_FALSE(create_parent_dirs(dir_ / "file" / "f.json"));
  EXPECT_FALSE(create_parent_dirs(dir_ / "file" / "sub" / "f.json"));
  EXPECT_EQ(read(dir_ / "file"), "keep");
}

}  // namespace

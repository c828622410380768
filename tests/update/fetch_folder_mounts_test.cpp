// The fetch folder's clearing of what a killed run left, with other file systems mounted in
// the folder: never entered, never removed, and named when one stands where a half-written
// file would. The program runs in a mount namespace of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fsops/private_mounts.hpp"
#include "temp_dir.hpp"
#include "update/fetch_folder.hpp"

namespace korvendal::update {
namespace {

namespace fs = std::filesystem;
using kvtest::Mount;
using test::read_file;
using test::TempDir;

std::string mount_point(const std::string& name) {
  return "„" + name + "“ ist der Einhängepunkt eines anderen Dateisystems – nicht gelöscht.";
}

TEST(FetchFolderMounts, AMountInsideIsNeverEnteredNorRemoved) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir dir;  // goes after the mounts
  const fs::path folder = dir / "update";
  fs::create_directories(folder / "Neu");
  test::write_file(folder / ".korvendal.9.tmp", "half");
  auto tmpfs = Mount::tmpfs(folder / "Neu");
  ASSERT_TRUE(tmpfs) << tmpfs.error();
  test::write_file(folder / "Neu" / ".korvendal.1.tmp", "not ours");
  auto r = prepare_fetch_folder(folder, FolderPolicy{::geteuid()});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(fs::exists(folder / ".korvendal.9.tmp"));
  EXPECT_EQ(read_file(folder / "Neu" / ".korvendal.1.tmp"), "not ours");
}

// A folder or a file of the system bound where a half-written file's name is: it stays with
// what it holds, and the refusal says what it is.
TEST(FetchFolderMounts, AMountUnderAHalfWrittenFilesNameIsNamed) {
  KV_NEED_PRIVATE_MOUNTS();
  struct Case {
    const char* what;
    const char* name;
    bool folder;
  };
  const Case cases[] = {{"a folder bound", ".korvendal.4242.tmp", true},
                        {"a file bound", ".manifest.json.7.tmp", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;  // goes after the mount
    const fs::path folder = dir / "update";
    const fs::path system = dir / "system";
    fs::create_directories(folder);
    fs::create_directories(system);
    test::write_file(system / "passwd", "root:x:0:0");
    const fs::path source = c.folder ? system : system / "passwd";
    if (c.folder) {
      fs::create_directories(folder / c.name);
    } else {
      test::write_file(folder / c.name, "");
    }
    auto bound = Mount::bind(source, folder / c.name);
    ASSERT_TRUE(bound) << bound.error();
    auto r = prepare_fetch_folder(folder, FolderPolicy{::geteuid()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Ladeordner " + folder.string() + ": " + mount_point(c.name));
    EXPECT_EQ(read_file(system / "passwd"), "root:x:0:0");
  }
}

}  // namespace
}  // namespace korvendal::update

KV_PRIVATE_MOUNTS_MAIN()

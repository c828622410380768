// The copy job's prune of its staging folder with other file systems mounted in it: a bind
// mount of a system folder and a tmpfs where an earlier copy's entries were. They stay with
// all they hold, the log names them, and the copy goes on. The program runs in a mount
// namespace of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixture.hpp"
#include "fsops/private_mounts.hpp"

namespace korvendal::copyjob {
namespace {

using namespace testing;
using kvtest::Mount;

constexpr const char* kEvent = "Konferenzen/2024-05-12 Tagung";
constexpr const char* kAlbum = "Tagung 2024";

TEST(StagingMounts, ThePruneLeavesEveryMountPointWholeAndNamesIt) {
  KV_NEED_PRIVATE_MOUNTS();
  TempDir remote;
  TempDir work;  // go after the mounts
  TempDir stick;
  write_file(remote / kEvent / "a.mp3", content_of("a", 40'000));
  write_file(remote / kEvent / "Tagung.json", "{}");
  FakeTree tree(remote.path());
  const fs::path config = write_config(work.path(), tree.base_url(), work / "cache", true);
  const fs::path staging = work / "cache" / "copy-staging" / kAlbum;
  const fs::path system = work / "system";
  write_file(system / "passwd", "root:x:0:0");
  fs::create_directories(staging / "Alt");
  fs::create_directories(staging / "Neu");
  auto bound = Mount::bind(system, staging / "Alt");
  ASSERT_TRUE(bound) << bound.error();
  auto tmpfs = Mount::tmpfs(staging / "Neu");
  ASSERT_TRUE(tmpfs) << tmpfs.error();
  write_file(staging / "Neu" / "b.mp3", "tmpfs");

  Recorder rec;
  run_copy_job({kEvent, stick.path().string(), kAlbum, false, {}}, rec.context(config));
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  for (const char* name : {"Alt", "Neu"}) {
    EXPECT_TRUE(rec.logged(std::string("Bereitstellungsordner: „") + name +
                           "“ ist der Einhängepunkt eines anderen Dateisystems – nicht gelöscht."))
        << name;
  }
  EXPECT_EQ(read_file(system / "passwd"), "root:x:0:0");
  EXPECT_EQ(read_file(staging / "Neu" / "b.mp3"), "tmpfs");
  EXPECT_EQ(read_file(stick / kAlbum / "a.mp3"), content_of("a", 40'000));
}

}  // namespace
}  // namespace korvendal::copyjob

KV_PRIVATE_MOUNTS_MAIN()

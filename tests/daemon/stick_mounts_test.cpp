// Other file systems mounted inside a stick, through the socket with the real stick modules:
// a bind mount of a system folder (same file system, same device) and a tmpfs, in an album
// and at the stick's top. `Delete`, `ListStick`, `FreePlan` and the clearing of an
// interrupted copy leave them whole and say so. The program runs in a mount namespace of its
// own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/services_real.hpp"
#include "fsops/private_mounts.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"
#include "link_fixture.hpp"
#include "mounts/copy_marker.hpp"
#include "stick_machine.hpp"
#include "support/wait.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::Mount;
using testing::snapshot;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string mount_point(const std::string& path, const char* consequence = "nicht gelöscht") {
  return "„" + path + "“ ist der Einhängepunkt eines anderen Dateisystems – " + consequence + ".";
}

class StickMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_NEED_PRIVATE_MOUNTS();
    config::Config c;
    c.auto_mount = false;
    ASSERT_TRUE(h.store_config(c, tmp.path() / "cache"));
    machine.add_mount("/dev/sdb1", stick.string());
    fs::create_directories(stick);
    // Root's own folder elsewhere on the same file system.
    write(system / "passwd", "root:x:0:0");
    write(system / "ssh/key", "geheim");
  }
  void TearDown() override {
    if (started) h.stop();
    mounts.clear();
  }
  void start() {
    Options o;
    o.services = std::make_shared<RealModules>(machine.host);
    o.start_watcher = false;
    o.start_scheduler = false;
    ASSERT_EQ(h.start(std::move(o)), std::nullopt);
    started = true;
  }
  void add(std::expected<Mount, std::string> made) {
    ASSERT_TRUE(made) << made.error();
    mounts.push_back(std::move(*made));
  }
  ipc::Response ask(const ipc::Request& r) {
    auto reply = ipc::send_request(h.socket_path, r);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : ipc::Response(ipc::resp::Error{""});
  }
  // Waits for a log line that starts with `prefix`; the line, or none when none came.
  std::optional<std::string> logged(const std::string& prefix) {
    std::optional<std::string> line;
    korvendal::testing::eventually([&] {
      for (const auto& e : h.state->log.entries())
        if (e.message.starts_with(prefix)) line = e.message;
      return line.has_value();
    });
    return line;
  }

  testing::TempDir tmp;
  testing::StickMachine machine{tmp.path()};
  testing::Harness h{tmp.path()};
  const fs::path stick = machine.media / "sdb1";
  const fs::path system = tmp.path() / "system";
  bool started = false;
  std::vector<Mount> mounts;  // taken away before the folders go
};

// `Delete` of an album that holds a bind mount of a system folder and a tmpfs, and of a tmpfs
// at the stick's top: the album's own files go and are counted, every mount point stays with
// all it holds and is named; a folder inside a mount point is no folder to delete in.
TEST_F(StickMountsTest, DeleteLeavesEveryMountPointWholeAndNamesIt) {
  write(stick / "Album/01 Lied.mp3", "01");
  write(stick / "Album/02 Predigt.mp3", "02");
  fs::create_directories(stick / "Album/System");
  fs::create_directories(stick / "Album/Neu");
  fs::create_directories(stick / "Fremd");
  write(stick / "Eigen/x.mp3", "x");
  ASSERT_NO_FATAL_FAILURE(add(Mount::bind(system, stick / "Album/System")));
  ASSERT_NO_FATAL_FAILURE(add(Mount::tmpfs(stick / "Album/Neu")));
  ASSERT_NO_FATAL_FAILURE(add(Mount::tmpfs(stick / "Fremd")));
  write(stick / "Album/Neu/n.mp3", "n");
  write(stick / "Fremd/f.mp3", "f");
  const auto system_before = snapshot(system);
  start();

  auto reply = ask(ipc::req::Delete{stick.string(), {"Album", "Fremd", "Eigen"}});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Deleted>(reply));
  auto deleted = std::get<ipc::resp::Deleted>(reply);
  std::sort(deleted.errors.begin(), deleted.errors.end());
  // The album's two files, and the folder Eigen whole.
  EXPECT_EQ(deleted.removed, 3u);
  EXPECT_EQ(deleted.errors,
            (std::vector<std::string>{mount_point("Album/Neu"), mount_point("Album/System"),
                                      mount_point("Fremd")}));
  EXPECT_EQ(snapshot(system), system_before);
  EXPECT_EQ(snapshot(stick / "Album/Neu").at("n.mp3"), "n");
  EXPECT_EQ(snapshot(stick / "Fremd").at("f.mp3"), "f");
  EXPECT_FALSE(fs::exists(stick / "Album/01 Lied.mp3"));
  EXPECT_FALSE(fs::exists(stick / "Eigen"));
  EXPECT_EQ(logged("Stick: "), "Stick: 3 gelöscht, 3 Fehler");

  // Named as the folder to delete in, a mount point (or a folder inside one) is refused.
  for (const fs::path& root : {stick / "Album/System", stick / "Album/System/ssh"}) {
    EXPECT_EQ(ask(ipc::req::Delete{root.string(), {"passwd", "key"}}),
              ipc::Response(
                  ipc::resp::Deleted{0,
                                     {"passwd: " + mount_point("Album/System", "nichts gelöscht"),
                                      "key: " + mount_point("Album/System", "nichts gelöscht")}}))
        << root;
  }
  EXPECT_EQ(snapshot(system), system_before);
}

// What another file system holds lies not on the stick: a folder counts only its own files,
// a mount point at the top is listed with nothing, never offered for freeing space, and not
// listed into.
TEST_F(StickMountsTest, ListingAndPlanCountOnlyTheSticksOwnFiles) {
  write(stick / "2024-03-10 Abend/a.mp3", std::string(100, 'a'));
  fs::create_directories(stick / "2024-03-10 Abend/System");
  fs::create_directories(stick / "2023-01-01 Fremd");
  write(system / "gross.bin", std::string(5000, 's'));
  ASSERT_NO_FATAL_FAILURE(add(Mount::bind(system, stick / "2024-03-10 Abend/System")));
  ASSERT_NO_FATAL_FAILURE(add(Mount::tmpfs(stick / "2023-01-01 Fremd")));
  write(stick / "2023-01-01 Fremd/f.mp3", std::string(7000, 'f'));
  start();

  auto listed = ask(ipc::req::ListStick{stick.string()});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::StickItems>(listed));
  auto items = std::get<ipc::resp::StickItems>(listed).items;
  std::sort(items.begin(), items.end(),
            [](const records::FreeItem& a, const records::FreeItem& b) { return a.name < b.name; });
  EXPECT_EQ(items,
            (std::vector<records::FreeItem>{{"2023-01-01 Fremd", 0}, {"2024-03-10 Abend", 100}}));
  // The older entry comes first by its date, but deleting it would free nothing.
  EXPECT_EQ(ask(ipc::req::FreePlan{stick.string(), 1 << 20, ipc::FreeStrategy::OldestEvent}),
            ipc::Response(ipc::resp::FreePlan{{{"2024-03-10 Abend", 100}}}));
  EXPECT_EQ(ask(ipc::req::ListStick{(stick / "2023-01-01 Fremd").string()}),
            ipc::Response(ipc::resp::Error{"Stick lesen fehlgeschlagen: " +
                                           mount_point("2023-01-01 Fremd", "nicht gelesen")}));
}

// The mark of a copy cut off names a file in an album that is now another file system's
// mount point (a bind mount of a system folder, a tmpfs), or a file a system file is bound
// on: the clearing at the start removes nothing there, keeps the mark and says why.
enum class MountedThere { FolderBound, Tmpfs, FileBound };

class InterruptedCopyOnAMount : public StickMountsTest,
                                public ::testing::WithParamInterface<MountedThere> {};

TEST_P(InterruptedCopyOnAMount, TheClearingRemovesNothingThere) {
  const fs::path album = stick / "Gottesdienst";
  fs::create_directories(album);
  std::string named = "Gottesdienst";
  switch (GetParam()) {
    case MountedThere::FolderBound:
      write(system / "01 Lied.mp3", "root's own");
      ASSERT_NO_FATAL_FAILURE(add(Mount::bind(system, album)));
      break;
    case MountedThere::Tmpfs:
      ASSERT_NO_FATAL_FAILURE(add(Mount::tmpfs(album)));
      write(album / "01 Lied.mp3", "root's own");
      break;
    case MountedThere::FileBound:
      write(system / "01 Lied.mp3", "root's own");
      write(album / "01 Lied.mp3", "");
      ASSERT_NO_FATAL_FAILURE(add(Mount::bind(system / "01 Lied.mp3", album / "01 Lied.mp3")));
      named = "Gottesdienst/01 Lied.mp3";
      break;
  }
  auto root = fsops::ConfinedDir::open(stick);
  ASSERT_TRUE(root);
  ASSERT_TRUE(
      mounts::write_copy_marker(*root, {"", "Gottesdienst", false, {"Gottesdienst/01 Lied.mp3"}}));
  start();
  EXPECT_EQ(logged("Unterbrochener Kopiervorgang auf "),
            "Unterbrochener Kopiervorgang auf " + stick.string() +
                ": Reste nicht entfernt: " + mount_point(named));
  EXPECT_EQ(snapshot(album).at("01 Lied.mp3"), "root's own");
  EXPECT_TRUE(fs::exists(stick / mounts::kCopyMarkerName));
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterruptedCopyOnAMount,
                         ::testing::Values(MountedThere::FolderBound, MountedThere::Tmpfs,
                                           MountedThere::FileBound));

}  // namespace
}  // namespace korvendal::daemon

KV_PRIVATE_MOUNTS_MAIN()

// Stick requests end to end through the socket, with the real stick modules on a
// fixture machine (fake sysfs, a mount table edited by fake mount/umount programs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache/folder.hpp"
#include "daemon/server.hpp"
#include "daemon/services_real.hpp"
#include "fsops/deep_tree.hpp"
#include "fsops/own_mounts.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"
#include "link_fixture.hpp"
#include "mounts/read_only.hpp"
#include "stick_machine.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::snapshot;
using testing::StickMachine;
using testing::TempDir;

ipc::Response err(std::string s) {
  return ipc::resp::Error{std::move(s)};
}

class StickFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = tmp.path() / "cache";
    config::Config c;
    c.auto_mount = auto_mount;
    ASSERT_TRUE(h.store_config(c, cache));
  }
  void start(bool watcher) {
    Options o;
    // Counts the watcher's passes: each starts by listing the devices.
    struct Counting : RealModules {
      Counting(const mounts::Host& host, std::atomic<int>& scans)
          : RealModules(host), scans(scans) {}
      mounts::UsbListing list_usb_devices() const override {
        ++scans;
        return RealModules::list_usb_devices();
      }
      // With `release` set, a format lasts until the test releases it and writes nothing.
      std::expected<std::string, std::string> format_usb(const std::string& device,
                                                         const std::string& label) const override {
        if (!release.valid()) return RealModules::format_usb(device, label);
        release.wait();
        return device + " formatiert";
      }
      std::atomic<int>& scans;
      std::shared_future<void> release;
    };
    auto services = std::make_shared<Counting>(machine.host, usb_scans);
    services->release = format_release;
    o.services = services;
    o.start_watcher = watcher;
    o.start_scheduler = false;
    o.timing.watcher_period = 20ms;
    ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  }
  ipc::Response ask(const ipc::Request& r) {
    auto reply = ipc::send_request(h.socket_path, r);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : err("");
  }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& e : h.state->log.entries()) out.push_back(e.message);
    return out;
  }
  std::string mp(const std::string& name) { return (machine.media / name).string(); }

  bool auto_mount = true;
  std::atomic<int> usb_scans{0};
  std::shared_future<void> format_release;
  TempDir tmp;
  StickMachine machine{tmp.path()};
  Harness h{tmp.path()};
  fs::path cache;
};

// The cache never lies on a stick, whatever it holds (on FAT every file shows as root's, so
// a member can copy the service's mark there): a folder on a vfat mount, wherever the mount
// table puts it, and one below the stick mount root are refused by SetConfig, also from
// root; a start with such a cache names it and leaves its files alone.
TEST_F(StickFlowTest, NoCacheFolderOnAStick) {
  const fs::path usb = tmp.path() / "usb";
  machine.add_mount("/dev/sdz1", usb.string(), "vfat");
  ASSERT_TRUE(cache::create_cache_folder(usb / "cache"));
  std::ofstream(usb / "cache" / ".a.mp3.part-1") << "p";
  config::Config c;
  c.auto_mount = false;
  ASSERT_TRUE(h.store_config(c, usb / "cache"));
  start(false);
  const std::string on_vfat =
      "wird nicht verwendet: Er liegt auf einem Wechseldatenträger oder einem Dateisystem ohne "
      "Eigentümer (vfat); dort scheint jede Datei root zu gehören.";
  const auto logged = log();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "Cache-Ordner " + (usb / "cache").string() + " " + on_vfat),
            logged.end());
  EXPECT_TRUE(fs::exists(usb / "cache" / ".a.mp3.part-1"));

  auto stored = ask(ipc::req::GetConfig{});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Config>(stored));
  config::Config sent = std::get<ipc::resp::Config>(stored).config;
  std::ifstream in(h.state->config_path, std::ios::binary);
  const std::string before(std::istreambuf_iterator<char>(in), {});
  const std::string below_root =
      "wird nicht verwendet: Er liegt unter " + (tmp.path() / "run" / "media").string() +
      ", wo USB-Sticks eingebunden werden; er muss auf einem festen Datenträger liegen.";
  const std::pair<fs::path, std::string> refused[] = {{usb / "neu", on_vfat},
                                                      {fs::path(mp("sdb1")) / "cache", below_root}};
  for (const auto& [dir, why] : refused) {
    sent.cache.path = dir.string();
    EXPECT_EQ(ask(ipc::req::SetConfig{sent}),
              err("Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner " + dir.string() +
                  " " + why));
  }
  std::ifstream again(h.state->config_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
  EXPECT_FALSE(fs::exists(usb / "neu"));
}

TEST_F(StickFlowTest, WatcherMountsListUsbShowsEjectAndMountAgain) {
  machine.add_disk("sda", false, {"sda1"});
  machine.add_disk("sdb", true, {"sdb1"});
  start(/*watcher=*/true);
  const records::UsbInfo stick{"/dev/sdb1", mp("sdb1"), "vfat"};
  ASSERT_TRUE(testing::eventually(
      [&] { return ask(ipc::req::ListUsb{}) == ipc::Response(ipc::resp::Usb{{stick}}); }));
  EXPECT_TRUE(fs::is_directory(mp("sdb1")));

  EXPECT_EQ(ask(ipc::req::Eject{mp("sdb1")}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(ask(ipc::req::ListUsb{}), ipc::Response(ipc::resp::Usb{}));
  // The ejected stick stays out while it is attached: two more passes have started, so one
  // whole pass saw it.
  const int scans = usb_scans;
  ASSERT_TRUE(testing::eventually([&] { return usb_scans >= scans + 2; }));
  EXPECT_EQ(ask(ipc::req::ListUsb{}), ipc::Response(ipc::resp::Usb{}));
  EXPECT_EQ(*h.state->ejected->lock(), (std::set<std::string>{"/dev/sdb1"}));

  // MountUsb brings it back and forgets the ejection.
  EXPECT_EQ(ask(ipc::req::MountUsb{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(ask(ipc::req::ListUsb{}), ipc::Response(ipc::resp::Usb{{stick}}));
  EXPECT_TRUE(h.state->ejected->lock()->empty());
  EXPECT_EQ(ask(ipc::req::MountUsb{}), err("Kein nicht eingehängter USB-Datenträger gefunden."));

  // Pulled out after an eject, plugged in again: the watcher mounts it like a new one.
  EXPECT_EQ(ask(ipc::req::Eject{mp("sdb1")}), ipc::Response(ipc::resp::Ok{}));
  machine.remove_disk("sdb");
  ASSERT_TRUE(testing::eventually([&] { return h.state->ejected->lock()->empty(); }));
  machine.add_disk("sdb", true, {"sdb1"});
  ASSERT_TRUE(testing::eventually(
      [&] { return ask(ipc::req::ListUsb{}) == ipc::Response(ipc::resp::Usb{{stick}}); }));

  const std::string mounted = "USB eingebunden: /dev/sdb1 → " + mp("sdb1");
  const std::string ejected = "Stick ausgehängt: " + mp("sdb1");
  // The watcher logs the mount after the mount table shows it.
  const std::vector<std::string> expected{
      "Dienst gestartet (Version 0.0.40)", mounted, ejected, mounted, ejected, mounted};
  testing::eventually([&] { return log() == expected; });
  EXPECT_EQ(log(), expected);
  EXPECT_NE(machine.calls().find("umount -- " + mp("sdb1")), std::string::npos);
}

TEST_F(StickFlowTest, EjectAndMountFailures) {
  machine.add_disk("sdb", true, {"sdb1"});
  machine.add_mount("/dev/sdb1", mp("sdb1"));
  machine.add_mount("/dev/sda2", "/boot", "vfat");
  fs::create_directories(mp("sdb1"));
  start(/*watcher=*/false);
  EXPECT_EQ(ask(ipc::req::Eject{"/boot"}), err("/boot ist kein erkannter USB-Datenträger."));
  EXPECT_EQ(ask(ipc::req::Eject{"/"}), err("/ ist kein erkannter USB-Datenträger."));
  EXPECT_EQ(machine.calls(), "");  // neither sync nor umount ran

  machine.fail_program("umount", "umount: target is busy.\n");
  EXPECT_EQ(ask(ipc::req::Eject{mp("sdb1")}),
            err("Aushängen fehlgeschlagen: umount: target is busy."));
  machine.fail_program("umount", "");
  EXPECT_EQ(ask(ipc::req::Eject{mp("sdb1")}), ipc::Response(ipc::resp::Ok{}));

  machine.fail_program("mount", "mount: wrong fs type\n");
  EXPECT_EQ(ask(ipc::req::MountUsb{}), err("Einbinden fehlgeschlagen: mount: wrong fs type"));
  EXPECT_FALSE(fs::exists(mp("sdb1")));  // the empty mount point is removed again
  EXPECT_EQ(log().back(), "Einbinden /dev/sdb1 fehlgeschlagen: mount: wrong fs type");
}

// Devices that cannot be read are not taken for none: with the folder of disks gone, or a
// disk's removable flag there but unreadable (a folder in its place), `MountUsb` and an empty
// `ListUsb` say why; a stick mounted already is still listed.
TEST_F(StickFlowTest, DevicesThatCannotBeReadAreNotTakenForNone) {
  machine.add_disk("sdb", true, {"sdb1"});
  start(/*watcher=*/false);
  const fs::path flag = fs::path(machine.host.sys_block) / "sdb" / "removable";
  fs::remove(flag);
  fs::create_directories(flag);
  const auto unread_flag =
      err("USB-Geräte nicht vollständig gelesen: " + flag.string() + ": ist ein Ordner");
  EXPECT_EQ(ask(ipc::req::MountUsb{}), unread_flag);
  EXPECT_EQ(ask(ipc::req::ListUsb{}), unread_flag);
  fs::remove(flag);
  std::ofstream(flag) << "1\n";

  const fs::path block = machine.host.sys_block;
  fs::rename(block, block.string() + ".weg");
  const auto no_block = err("USB-Geräte nicht lesbar: " + block.string() + ": nicht vorhanden");
  EXPECT_EQ(ask(ipc::req::MountUsb{}), no_block);
  EXPECT_EQ(ask(ipc::req::ListUsb{}), no_block);
  machine.add_mount("/dev/sdc1", mp("sdc1"));
  EXPECT_EQ(ask(ipc::req::ListUsb{}),
            ipc::Response(ipc::resp::Usb{{{"/dev/sdc1", mp("sdc1"), "vfat"}}}));
  fs::rename(block.string() + ".weg", block);
  EXPECT_EQ(ask(ipc::req::MountUsb{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_NE(machine.calls().find("mount -o utf8,nosuid,nodev -- /dev/sdb1 "), std::string::npos)
      << machine.calls();
}

// While a disk is formatted its partitions stay unmounted: MountUsb refuses them and says why,
// and takes another stick that is not being formatted.
TEST_F(StickFlowTest, MountUsbLeavesADiskBeingFormattedAlone) {
  machine.add_disk("sdb", true, {"sdb1"});
  std::promise<void> release;
  format_release = release.get_future().share();
  start(/*watcher=*/false);
  std::thread format([&] {
    EXPECT_EQ(ask(ipc::req::FormatUsb{"/dev/sdb", "USB"}),
              ipc::Response(ipc::resp::Formatted{"/dev/sdb formatiert"}));
  });
  ASSERT_TRUE(
      testing::eventually([&] { return h.state->formatting->lock()->contains("/dev/sdb"); }));
  EXPECT_EQ(ask(ipc::req::MountUsb{}),
            err("USB-Stick wird gerade formatiert – nicht eingebunden."));
  EXPECT_EQ(ask(ipc::req::ListUsb{}), ipc::Response(ipc::resp::Usb{}));
  machine.add_disk("sdc", true, {"sdc1"});
  EXPECT_EQ(ask(ipc::req::MountUsb{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(ask(ipc::req::ListUsb{}),
            ipc::Response(ipc::resp::Usb{{{"/dev/sdc1", mp("sdc1"), "vfat"}}}));
  EXPECT_EQ(machine.calls().find("sdb1"), std::string::npos) << machine.calls();
  release.set_value();
  format.join();
  // Once the format is done, the stick may be mounted again.
  EXPECT_EQ(ask(ipc::req::MountUsb{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_NE(machine.calls().find("sdb1"), std::string::npos) << machine.calls();
}

TEST_F(StickFlowTest, StickContentsConfinedToTheMount) {
  machine.add_mount("/dev/sdb1", mp("sdb1"));
  fs::create_directories(mp("sdb1") + "/2023-02-01 Gottesdienst");
  std::ofstream(mp("sdb1") + "/2023-02-01 Gottesdienst/a.mp3") << std::string(500, 'a');
  fs::create_directories(mp("sdb1") + "/10.03.2024 Konferenz");
  std::ofstream(mp("sdb1") + "/10.03.2024 Konferenz/b.mp3") << std::string(300, 'b');
  std::ofstream(mp("sdb1") + "/notiz.txt") << "x";
  // Ways out of the stick: a symlink to the cache and ".." segments.
  fs::create_symlink(cache, mp("sdb1") + "/link");
  std::ofstream(cache / "index.json") << "[]";
  start(/*watcher=*/false);

  auto items = ask(ipc::req::ListStick{mp("sdb1")});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::StickItems>(items));
  EXPECT_EQ(std::get<ipc::resp::StickItems>(items).items.size(), 4u);
  EXPECT_EQ(ask(ipc::req::FreePlan{mp("sdb1"), 600, ipc::FreeStrategy::OldestEvent}),
            ipc::Response(ipc::resp::FreePlan{
                {{"2023-02-01 Gottesdienst", 500}, {"10.03.2024 Konferenz", 300}}}));

  for (const std::string& outside : {cache.string(), mp("sdb1") + "/link", mp("sdb1") + "/../..",
                                     machine.media.string(), mp("sdb1") + "x", std::string("/")}) {
    const auto refusal = err(outside + " liegt nicht auf einem erkannten USB-Datenträger.");
    EXPECT_EQ(ask(ipc::req::ListStick{outside}), refusal);
    EXPECT_EQ(ask(ipc::req::FreePlan{outside, 1, ipc::FreeStrategy::EarliestCopied}), refusal);
    EXPECT_EQ(ask(ipc::req::Delete{outside, {"index.json"}}), refusal);
  }
  EXPECT_TRUE(fs::exists(cache / "index.json"));

  EXPECT_EQ(ipc::serialize_response(
                ask(ipc::req::Delete{mp("sdb1"), {"2023-02-01 Gottesdienst", "fehlt", "../x"}})),
            // A name that is not there is passed over, as the file operations do.
            ipc::serialize_response(ipc::resp::Deleted{1, {"Ungültiger Name: ../x"}}));
  EXPECT_FALSE(fs::exists(mp("sdb1") + "/2023-02-01 Gottesdienst"));
  // Deleting the link removes the link, never what it points to.
  EXPECT_EQ(ask(ipc::req::Delete{mp("sdb1"), {"link"}}), ipc::Response(ipc::resp::Deleted{1, {}}));
  EXPECT_TRUE(fs::exists(cache / "index.json"));
}

TEST_F(StickFlowTest, CopyOfCachedFilesOntoTheStick) {
  machine.add_mount("/dev/sdb1", mp("sdb1"));
  fs::create_directories(mp("sdb1"));
  const fs::path album = cache / "copy-staging" / "Gottesdienst";
  fs::create_directories(album);
  std::ofstream(cache / "index.json") << "[]";  // the cache's own index
  std::ofstream(album / "02 Predigt.mp3") << std::string(1000, 'p');
  std::ofstream(album / "01 Lied.mp3") << std::string(24, 'l');
  start(/*watcher=*/false);
  auto r = ask(ipc::req::Copy{album.string(),
                              mp("sdb1"),
                              "Gottesdienst",
                              {"02 Predigt.mp3", "01 Lied.mp3", "fehlt.mp3"},
                              false});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::CopyResult>(r)) << ipc::serialize_response(r);
  const auto& result = std::get<ipc::resp::CopyResult>(r);
  EXPECT_EQ(result.copied, 2u);
  EXPECT_EQ(result.bytes, 1024u);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(result.errors[0].starts_with("fehlt.mp3: ")) << result.errors[0];
  auto status = ask(ipc::req::Status{});
  const auto& s = std::get<ipc::resp::Status>(status).status;
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.done, 2u);  // what is on the stick, not the pairs gone through
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.last_error, result.errors[0]);
  EXPECT_EQ(fs::file_size(mp("sdb1") + "/Gottesdienst/02 Predigt.mp3"), 1000u);
  EXPECT_EQ(log().back(), "Kopiert mit Fehlern: „Gottesdienst“ – 2 Datei(en), 1 Fehler");
  // The album was marked unfinished only while the request copied.
  EXPECT_FALSE(fs::exists(mp("sdb1") + "/.korvendal-kopie"));

  // Outside the cache or outside the stick: refused.
  EXPECT_EQ(ask(ipc::req::Copy{tmp.path().string(), mp("sdb1"), "A", {"mounts"}, false}),
            err(tmp.path().string() + " liegt nicht im Cache-Ordner."));
  EXPECT_EQ(ask(ipc::req::Copy{album.string(), cache.string(), "A", {"01 Lied.mp3"}, false}),
            err(cache.string() + " liegt nicht auf einem erkannten USB-Datenträger."));
}

// The service's reserved names held by something it did not write, through the socket's
// `Copy`: what can go safely goes (never followed) and the copy goes on; a folder with
// content refuses the copy before anything is written, and the listings show it.
TEST_F(StickFlowTest, AReservedNameHeldBySomethingElseIsFreedOrListed) {
  machine.add_mount("/dev/sdb1", mp("sdb1"));
  const fs::path stick = mp("sdb1");
  const fs::path album = cache / "copy-staging" / "Gottesdienst";
  fs::create_directories(album);
  std::ofstream(cache / "index.json") << "[]";
  std::ofstream(album / "01 Lied.mp3") << std::string(24, 'l');
  std::ofstream(album / "02 Predigt.mp3") << std::string(1000, 'p');
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "eigen.txt") << "nicht anfassen";
  const fs::path mark = stick / ".korvendal-kopie";
  const fs::path beside = stick / "Gottesdienst" / ".01 Lied.mp3.korvendal-neu";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string refusal;  // empty: the copy succeeds
    std::string listed;   // the entry the listings show for it
  };
  const std::vector<Case> cases = {
      {"empty folder as the mark", [&] { fs::create_directories(mark); }, "", ""},
      {"link as the mark", [&] { fs::create_directory_symlink(outside, mark); }, "", ""},
      {"FIFO as the mark", [&] { ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0); }, "", ""},
      {"empty folder beside an old file", [&] { fs::create_directories(beside); }, "", ""},
      {"link beside an old file", [&] { fs::create_symlink(outside / "eigen.txt", beside); }, "",
       ""},
      {"folder with content as the mark",
       [&] {
         fs::create_directories(mark);
         std::ofstream(mark / "x.txt") << "x";
       },
       "Kopieren fehlgeschlagen: Der Ordner „.korvendal-kopie“ auf dem USB-Stick ist nicht leer "
       "und trägt einen Namen, den das Kopieren selbst braucht – nichts kopiert. Bitte "
       "„.korvendal-kopie“ im Fenster unter „Speicher freigeben …“ oder an einem Computer "
       "löschen.",
       ".korvendal-kopie"},
      {"folder with content beside an old file",
       [&] {
         fs::create_directories(beside);
         std::ofstream(beside / "x.txt") << "x";
       },
       "Kopieren fehlgeschlagen: Der Ordner „Gottesdienst/.01 Lied.mp3.korvendal-neu“ auf dem "
       "USB-Stick ist nicht leer und trägt einen Namen, den das Kopieren selbst braucht – "
       "nichts kopiert. Bitte „Gottesdienst“ im Fenster unter „Speicher freigeben …“ löschen "
       "oder den Ordner „Gottesdienst/.01 Lied.mp3.korvendal-neu“ an einem Computer entfernen.",
       "Gottesdienst"},
  };
  start(/*watcher=*/false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(stick);
    fs::create_directories(stick / "Gottesdienst");
    std::ofstream(stick / "Gottesdienst" / "01 Lied.mp3") << "alt";
    c.plant();
    const auto before = c.refusal.empty() ? std::map<std::string, std::string>{} : snapshot(stick);
    auto r = ask(ipc::req::Copy{
        album.string(), stick.string(), "Gottesdienst", {"01 Lied.mp3", "02 Predigt.mp3"}, false});
    EXPECT_EQ(snapshot(outside),
              (std::map<std::string, std::string>{{"eigen.txt", "nicht anfassen"}}));
    if (!c.refusal.empty()) {
      EXPECT_EQ(r, err(c.refusal)) << ipc::serialize_response(r);
      EXPECT_EQ(snapshot(stick), before);  // no mark, no beside file
      for (const auto& listing :
           {ask(ipc::req::ListStick{stick.string()}),
            ask(ipc::req::FreePlan{stick.string(), UINT64_MAX, ipc::FreeStrategy::OldestEvent})}) {
        std::vector<records::FreeItem> items;
        if (auto* l = std::get_if<ipc::resp::StickItems>(&listing)) items = l->items;
        if (auto* p = std::get_if<ipc::resp::FreePlan>(&listing)) items = p->items;
        EXPECT_TRUE(std::ranges::any_of(items, [&](const auto& i) { return i.name == c.listed; }))
            << ipc::serialize_response(listing);
      }
      continue;
    }
    ASSERT_EQ(r, ipc::Response(ipc::resp::CopyResult{2, 1024, {}})) << ipc::serialize_response(r);
    EXPECT_EQ(snapshot(stick), (std::map<std::string, std::string>{
                                   {"Gottesdienst", "dir"},
                                   {"Gottesdienst/01 Lied.mp3", std::string(24, 'l')},
                                   {"Gottesdienst/02 Predigt.mp3", std::string(1000, 'p')}}));
  }
}

// A mark no running copy holds is one the clear could not remove: it never hides the stick for
// good. The listings show it and the album it names (never the unverified files in it, so the
// album does not look complete), and "Speicher freigeben …" can delete it.
// A file the stick refuses to remove (immutable here), as a write-protected stick refuses
// everything; the flag goes again with the guard.
struct Immutable {
  explicit Immutable(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~Immutable() { release(); }
  void release() {
    int flags = 0;
    if (set && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    set = false;
  }
  int fd;
  bool set = false;
};

TEST_F(StickFlowTest, AMarkLeftBehindIsListedAndCanBeDeleted) {
  machine.add_mount("/dev/sdb1", mp("sdb1"));
  const fs::path stick = mp("sdb1");
  fs::create_directories(stick / "Gottesdienst");
  std::ofstream(stick / "Gottesdienst" / "alt.mp3") << "war vorher da";
  std::ofstream(stick / ".korvendal-kopie")
      << R"({"folder":"","album":"Gottesdienst","album_new":false,"created":["Gottesdienst/neu.mp3"]})";
  std::ofstream(stick / "Gottesdienst" / "neu.mp3") << "ungeprüft";
  Immutable refused(stick / "Gottesdienst" / "neu.mp3");
  if (!refused.set) GTEST_SKIP() << "this file system keeps no immutable flag";
  const fs::path staged = cache / "copy-staging" / "Gottesdienst";
  fs::create_directories(staged);
  std::ofstream(cache / "index.json") << "[]";
  std::ofstream(staged / "01 Lied.mp3") << "lied";
  start(/*watcher=*/false);
  ASSERT_TRUE(testing::eventually([&] {
    return std::ranges::any_of(
        log(), [](const std::string& l) { return l.contains("Reste nicht entfernt"); });
  }));
  auto names = [](const ipc::Response& r) {
    std::set<std::string> out;
    if (auto* l = std::get_if<ipc::resp::StickItems>(&r)) {
      for (const auto& i : l->items) out.insert(i.name);
    }
    if (auto* p = std::get_if<ipc::resp::FreePlan>(&r)) {
      for (const auto& i : p->items) out.insert(i.name);
    }
    return out;
  };
  const std::set<std::string> root{".korvendal-kopie", "Gottesdienst"};
  EXPECT_EQ(names(ask(ipc::req::ListStick{stick.string()})), root);
  EXPECT_EQ(
      names(ask(ipc::req::FreePlan{stick.string(), UINT64_MAX, ipc::FreeStrategy::OldestEvent})),
      root);
  EXPECT_EQ(names(ask(ipc::req::ListStick{(stick / "Gottesdienst").string()})),
            (std::set<std::string>{"alt.mp3"}));
  // The copy's refusal names the mark and how to remove it.
  const auto copy =
      ask(ipc::req::Copy{staged.string(), stick.string(), "Gottesdienst", {"01 Lied.mp3"}, false});
  const auto* refusal = std::get_if<ipc::resp::Error>(&copy);
  ASSERT_TRUE(refusal) << ipc::serialize_response(copy);
  EXPECT_TRUE(refusal->message.starts_with(
      "Kopieren fehlgeschlagen: Reste eines unterbrochenen Kopiervorgangs nicht entfernt: "))
      << refusal->message;
  EXPECT_TRUE(refusal->message.ends_with(
      "Bitte „.korvendal-kopie“ im Fenster unter „Speicher freigeben …“ löschen."))
      << refusal->message;
  // Deleting the mark takes the unverified files it names along, where the stick lets them:
  // none of them may pass for copied once the mark is gone.
  refused.release();
  EXPECT_EQ(ask(ipc::req::Delete{stick.string() + "/", {".korvendal-kopie"}}),
            ipc::Response(ipc::resp::Deleted{1, {}}));
  EXPECT_FALSE(fs::exists(stick / ".korvendal-kopie"));
  EXPECT_FALSE(fs::exists(stick / "Gottesdienst" / "neu.mp3"));
  EXPECT_EQ(names(ask(ipc::req::ListStick{(stick / "Gottesdienst").string()})),
            (std::set<std::string>{"alt.mp3"}));
}

// What the service knows about a file it could not copy, it says in German, naming the file.
TEST_F(StickFlowTest, CopyResultsSayInGermanWhatHappened) {
  machine.add_mount("/dev/sdb1", mp("sdb1"));
  const fs::path stick = mp("sdb1");
  const fs::path album = cache / "copy-staging" / "Gottesdienst";
  fs::create_directories(album);
  std::ofstream(cache / "index.json") << "[]";
  std::ofstream(album / "01 Lied.mp3") << std::string(24, 'l');
  std::ofstream(album / "02 Predigt.mp3") << std::string(1000, 'p');
  start(/*watcher=*/false);
  auto copy = [&] {
    return ask(ipc::req::Copy{album.string(),
                              stick.string(),
                              "Gottesdienst",
                              {"01 Lied.mp3", "02 Predigt.mp3", "fehlt.mp3"},
                              false});
  };

  fs::create_directories(stick / "Gottesdienst" / "01 Lied.mp3");
  ASSERT_EQ(::mkfifo((stick / "Gottesdienst" / "02 Predigt.mp3").c_str(), 0600), 0);
  EXPECT_EQ(copy(),
            ipc::Response(ipc::resp::CopyResult{
                0,
                0,
                {"01 Lied.mp3: Gottesdienst/01 Lied.mp3 ist ein Ordner – nicht überschrieben.",
                 "02 Predigt.mp3: Gottesdienst/02 Predigt.mp3 ist keine gewöhnliche Datei "
                 "– nicht überschrieben.",
                 "fehlt.mp3: Quelldatei fehlt – nicht kopiert."}}));

  fs::remove_all(stick / "Gottesdienst");
  std::ofstream(stick / "Gottesdienst") << "eine Datei";
  EXPECT_EQ(copy(), err("Kopieren fehlgeschlagen: „Gottesdienst“ auf dem USB-Stick ist kein "
                        "Ordner – nichts kopiert."));
  EXPECT_FALSE(fs::exists(stick / ".korvendal-kopie"));
}

// kill -9 while the socket's `Copy` writes over an album that is on the stick: every file is
// the old one or the new one, whole, and the next start clears what the copy left.
TEST_F(StickFlowTest, AServiceKilledInACopyOverAnAlbumLeavesOldOrNewFilesWhole) {
  machine.add_mount("/dev/sdb1", mp("sdb1"));
  const fs::path stick = mp("sdb1");
  const fs::path album = stick / "Gottesdienst";
  const fs::path staged = cache / "copy-staging" / "Gottesdienst";
  fs::create_directories(album);
  fs::create_directories(staged);
  std::ofstream(cache / "index.json") << "[]";
  const std::string old_small = "alt", new_small(24, 'l');
  const std::string old_big(4 << 20, 'o'), new_big(128 << 20, 'p');
  std::ofstream(album / "01 Lied.mp3") << old_small;
  std::ofstream(album / "02 Predigt.mp3") << old_big;
  std::ofstream(staged / "01 Lied.mp3") << new_small;
  std::ofstream(staged / "02 Predigt.mp3") << new_big;
  auto size_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  };

  // The service in a child process, killed while the big file is half written.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    start(/*watcher=*/false);
    (void)ipc::send_request(h.socket_path, ipc::req::Copy{staged.string(),
                                                          stick.string(),
                                                          "Gottesdienst",
                                                          {"01 Lied.mp3", "02 Predigt.mp3"},
                                                          false});
    ::_exit(0);
  }
  const fs::path beside = album / ".02 Predigt.mp3.korvendal-neu";
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t in_place = size_of(album / "02 Predigt.mp3");
    const std::uint64_t written = size_of(beside);
    if (in_place != old_big.size() || (written > 0 && written < new_big.size())) {
      ::kill(child, SIGKILL);
      caught = true;
    } else if (::waitpid(child, nullptr, WNOHANG) == child) {
      break;
    }
  }
  if (!caught) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(caught) << "the copy ended before it was caught half-way";

  auto whole = [](const fs::path& p, const std::string& a, const std::string& b) {
    std::ifstream in(p, std::ios::binary);
    const std::string now(std::istreambuf_iterator<char>(in), {});
    return now == a || now == b;
  };
  EXPECT_TRUE(whole(album / "01 Lied.mp3", old_small, new_small));
  EXPECT_TRUE(whole(album / "02 Predigt.mp3", old_big, new_big));

  // The next start clears what the copy left: the album is as it was.
  start(/*watcher=*/false);
  // The clear runs once the socket serves, and logs after it has removed the mark.
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(stick / ".korvendal-kopie"); }));
  EXPECT_TRUE(testing::eventually([&] {
    return std::ranges::any_of(
        log(), [](const std::string& l) { return l.starts_with("Unterbrochener Kopiervorgang"); });
  }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(album)) names.push_back(e.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"01 Lied.mp3", "02 Predigt.mp3"}));
  EXPECT_TRUE(whole(album / "01 Lied.mp3", old_small, new_small));
  EXPECT_TRUE(whole(album / "02 Predigt.mp3", old_big, new_big));
  EXPECT_EQ(ask(ipc::req::ListStick{stick.string()}),
            ipc::Response(ipc::resp::StickItems{
                {{"Gottesdienst", fs::file_size(album / "01 Lied.mp3") +
                                      fs::file_size(album / "02 Predigt.mp3")}}}));
}

// ---------------------------------------------------------------------------
// Links on a stick: a prepared stick carries symbolic links (ntfs3 keeps them) that point
// at a victim folder outside it. Nothing the service does as root may write, read or remove
// there.

class StickLinkTest : public StickFlowTest {
 protected:
  void SetUp() override {
    StickFlowTest::SetUp();
    machine.add_mount("/dev/sdb1", mp("sdb1"));
    fs::create_directories(mp("sdb1"));
    // Root's own files beside the stick, and the staged album in the cache.
    victim = tmp.path() / "victim";
    fs::create_directories(victim / "inner");
    std::ofstream(victim / "01 Lied.mp3") << "root's own 01";
    std::ofstream(victim / "02 Predigt.mp3") << "root's own 02";
    std::ofstream(victim / "inner" / "keep.txt") << "keep";
    staged = cache / "copy-staging" / "Gottesdienst";
    fs::create_directories(staged);
    std::ofstream(staged / "01 Lied.mp3") << std::string(24, 'l');
    std::ofstream(staged / "02 Predigt.mp3") << std::string(1000, 'p');
    std::ofstream(cache / "index.json") << "[]";  // the cache's own index
    before = snapshot(victim);
  }
  void start_racing() {
    Options o;
    o.services = racing;
    o.start_watcher = false;
    o.start_scheduler = false;
    ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  }
  ipc::Response copy(const std::string& target_root, bool autoradio = false) {
    return ask(ipc::req::Copy{staged.string(),
                              target_root,
                              "Gottesdienst",
                              {"01 Lied.mp3", "02 Predigt.mp3"},
                              autoradio});
  }
  // A folder on the stick replaced by a link to the victim folder.
  void swap_for_link(const fs::path& folder) { testing::swap_for_link(folder, victim); }

  fs::path victim;
  fs::path staged;
  std::map<std::string, std::string> before;
  std::shared_ptr<testing::RacingModules> racing =
      std::make_shared<testing::RacingModules>(machine.host);
};

TEST_F(StickLinkTest, CopyNeverWritesThroughALink) {
  struct Case {
    const char* what;
    std::function<void(const std::string& stick)> plant;
    bool autoradio;
    std::string link;  // the link the errors name
  };
  const std::vector<Case> cases = {
      {"album folder",
       [&](const std::string& s) { fs::create_directory_symlink(victim, s + "/Gottesdienst"); },
       false, "Gottesdienst"},
      {"file in the album folder",
       [&](const std::string& s) {
         fs::create_directories(s + "/Gottesdienst");
         fs::create_symlink(victim / "01 Lied.mp3", s + "/Gottesdienst/01 Lied.mp3");
       },
       false, "Gottesdienst/01 Lied.mp3"},
      {"dangling file link",
       [&](const std::string& s) {
         fs::create_directories(s + "/Gottesdienst");
         fs::create_symlink(victim / "neu.mp3", s + "/Gottesdienst/01 Lied.mp3");
       },
       false, "Gottesdienst/01 Lied.mp3"},
      {"car-radio file in the root",
       [&](const std::string& s) {
         fs::create_symlink(victim / "01 Lied.mp3", s + "/01 Gottesdienst - Lied.mp3");
       },
       true, "01 Gottesdienst - Lied.mp3"},
  };
  start_racing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mp("sdb1"));
    fs::create_directories(mp("sdb1"));
    c.plant(mp("sdb1"));
    auto r = copy(mp("sdb1"), c.autoradio);
    ASSERT_TRUE(std::holds_alternative<ipc::resp::CopyResult>(r)) << ipc::serialize_response(r);
    const auto& result = std::get<ipc::resp::CopyResult>(r);
    ASSERT_FALSE(result.errors.empty());
    EXPECT_EQ(result.errors[0],
              "01 Lied.mp3: " + c.link + " ist ein Verweis – nicht überschrieben.");
    EXPECT_EQ(snapshot(victim), before);
    EXPECT_FALSE(fs::exists(victim / "neu.mp3"));
    EXPECT_TRUE(fs::is_symlink(mp("sdb1") + "/" + c.link));  // left as it was
  }
}

TEST_F(StickLinkTest, ATargetFolderSwappedForALinkAfterTheCheckIsNotWrittenInto) {
  fs::create_directories(mp("sdb1") + "/Sammlung");
  racing->after_check = [&] { swap_for_link(mp("sdb1") + "/Sammlung"); };
  start_racing();
  auto r = copy(mp("sdb1") + "/Sammlung");
  EXPECT_EQ(snapshot(victim), before);
  EXPECT_FALSE(fs::exists(victim / "Gottesdienst"));
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Error>(r)) << ipc::serialize_response(r);
  EXPECT_EQ(std::get<ipc::resp::Error>(r).message,
            "Kopieren fehlgeschlagen: Sammlung ist ein Verweis – nicht überschrieben.");
}

TEST_F(StickLinkTest, ListingAndPlanDoNotLookThroughALinkedFolder) {
  fs::create_directories(mp("sdb1") + "/Sammlung");
  start_racing();
  for (const bool plan : {false, true}) {
    racing->after_check = [&] {
      fs::remove_all(mp("sdb1") + "/Sammlung.alt");
      swap_for_link(mp("sdb1") + "/Sammlung");
    };
    const std::string root = mp("sdb1") + "/Sammlung";
    auto r = plan ? ask(ipc::req::FreePlan{root, 1, ipc::FreeStrategy::OldestEvent})
                  : ask(ipc::req::ListStick{root});
    EXPECT_EQ(r, err("Stick lesen fehlgeschlagen: Sammlung ist ein Verweis – nicht gelesen."))
        << ipc::serialize_response(r);
    fs::remove(root);
    fs::rename(root + ".alt", root);
  }
  // The stick named through a link outside it: its real path lies on the stick, but the
  // way there is a link.
  const fs::path way = tmp.path() / "zum-stick";
  fs::create_directory_symlink(mp("sdb1"), way);
  EXPECT_EQ(
      ask(ipc::req::ListStick{way.string()}),
      err("Stick lesen fehlgeschlagen: " + way.string() + " ist ein Verweis – nicht gelesen."));
  // A link inside a listed folder counts with nothing of what it points to.
  fs::create_directory_symlink(victim, mp("sdb1") + "/Sammlung/link");
  std::ofstream(mp("sdb1") + "/Sammlung/eigen.mp3") << "12345";
  EXPECT_EQ(ask(ipc::req::ListStick{mp("sdb1")}),
            ipc::Response(ipc::resp::StickItems{{{"Sammlung", 5}}}));
}

TEST_F(StickLinkTest, DeleteRemovesLinksNeverWhatTheyPointTo) {
  fs::create_directories(mp("sdb1") + "/Album");
  fs::create_directory_symlink(victim, mp("sdb1") + "/Album/innen");
  fs::create_symlink(victim / "01 Lied.mp3", mp("sdb1") + "/Album/01 Lied.mp3");
  fs::create_directory_symlink(victim, mp("sdb1") + "/oben");
  fs::create_directories(mp("sdb1") + "/Sammlung/Alt");
  start_racing();
  EXPECT_EQ(ask(ipc::req::Delete{mp("sdb1"), {"Album", "oben"}}),
            ipc::Response(ipc::resp::Deleted{2, {}}));
  EXPECT_EQ(snapshot(mp("sdb1")),
            (std::map<std::string, std::string>{{"Sammlung", "dir"}, {"Sammlung/Alt", "dir"}}));
  EXPECT_EQ(snapshot(victim), before);

  // The folder named as root becomes a link to the victim after the check.
  racing->after_check = [&] { swap_for_link(mp("sdb1") + "/Sammlung"); };
  EXPECT_EQ(ask(ipc::req::Delete{mp("sdb1") + "/Sammlung", {"inner", "01 Lied.mp3"}}),
            ipc::Response(
                ipc::resp::Deleted{0,
                                   {"inner: Sammlung ist ein Verweis – nichts gelöscht.",
                                    "01 Lied.mp3: Sammlung ist ein Verweis – nichts gelöscht."}}));
  EXPECT_EQ(snapshot(victim), before);
}

// A tree built thousands of levels deep on the stick: the listing and the plan fail with
// its name instead of counting it as empty, Delete reports it and still removes the other
// names, and the service goes on serving.
TEST_F(StickLinkTest, ATreeTooDeepIsNamedNeverCountedAsEmpty) {
  kvtest::DeepTree deep(mp("sdb1") + "/Tief", 20000, 9);
  ASSERT_TRUE(deep.made());
  fs::create_directories(mp("sdb1") + "/Album alt");
  std::ofstream(mp("sdb1") + "/Album alt/a.mp3") << "a";
  start_racing();
  const std::string too_deep = "Tief: Ordner zu tief verschachtelt (mehr als 64 Ebenen)";
  EXPECT_EQ(ask(ipc::req::ListStick{mp("sdb1")}), err("Stick lesen fehlgeschlagen: " + too_deep));
  EXPECT_EQ(ask(ipc::req::FreePlan{mp("sdb1"), 1, ipc::FreeStrategy::OldestEvent}),
            err("Stick lesen fehlgeschlagen: " + too_deep));
  EXPECT_EQ(ask(ipc::req::Delete{mp("sdb1"), {"Tief", "Album alt"}}),
            ipc::Response(ipc::resp::Deleted{1, {too_deep}}));
  EXPECT_TRUE(fs::is_directory(mp("sdb1") + "/Tief/d"));
  EXPECT_FALSE(fs::exists(mp("sdb1") + "/Album alt"));
  EXPECT_EQ(ask(ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
}

TEST_F(StickLinkTest, ANameWithANulByteIsRefusedAndNothingRemoved) {
  fs::create_directories(mp("sdb1") + "/Album alt");
  std::ofstream(mp("sdb1") + "/Album alt/a.mp3") << "a";
  start_racing();
  const std::string name("Album alt\0 (nicht vorhanden)", 28);
  EXPECT_EQ(ask(ipc::req::Delete{mp("sdb1"), {name}}),
            ipc::Response(ipc::resp::Deleted{0, {"Ungültiger Name: " + name}}));
  EXPECT_TRUE(fs::exists(mp("sdb1") + "/Album alt/a.mp3"));
  // Paths with a NUL byte are refused whole, whatever the path before it names.
  const std::string root = mp("sdb1") + std::string("\0/../..", 7);
  const auto refusal = err("ungültige Anfrage: „root“ enthält ein NUL-Zeichen.");
  EXPECT_EQ(ask(ipc::req::Delete{root, {"Album alt"}}), refusal);
  EXPECT_EQ(ask(ipc::req::ListStick{root}), refusal);
  EXPECT_EQ(ask(ipc::req::FreePlan{root, 1, ipc::FreeStrategy::OldestEvent}), refusal);
  EXPECT_EQ(ask(ipc::req::Copy{
                staged.string(), mp("sdb1"), std::string("A\0B", 3), {"01 Lied.mp3"}, false}),
            err("ungültige Anfrage: „album“ enthält ein NUL-Zeichen."));
  EXPECT_EQ(ask(ipc::req::Copy{
                staged.string(), mp("sdb1"), "A", {std::string("01 Lied.mp3\0x", 13)}, false}),
            err("ungültige Anfrage: „files“ enthält ein NUL-Zeichen."));
  EXPECT_EQ(ask(ipc::req::Eject{mp("sdb1") + std::string("\0", 1)}),
            err("ungültige Anfrage: „mountpoint“ enthält ein NUL-Zeichen."));
  EXPECT_TRUE(fs::exists(mp("sdb1") + "/Album alt/a.mp3"));
  EXPECT_FALSE(fs::exists(mp("sdb1") + "/A"));
  EXPECT_EQ(machine.calls(), "");
}

// ---------------------------------------------------------------------------
// A source folder swapped for a link while the copy runs: a member's own program renames
// links as fast as it can while the member asks for copies. Nothing from outside the cache
// may reach the stick.

// Runs `swap` again and again in a child process until it is stopped (or after a minute).
// The child only makes system calls on paths prepared before the fork.
class Swapper {
 public:
  explicit Swapper(void (*swap)(const std::vector<std::string>&), std::vector<std::string> paths)
      : paths_(std::move(paths)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      timespec start{};
      ::clock_gettime(CLOCK_MONOTONIC, &start);
      for (timespec now = start; now.tv_sec - start.tv_sec < 60;
           ::clock_gettime(CLOCK_MONOTONIC, &now)) {
        swap(paths_);
      }
      ::_exit(0);
    }
  }
  ~Swapper() { stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  std::vector<std::string> paths_;
  pid_t pid_ = -1;
};

class SourceSwapTest : public StickFlowTest {
 protected:
  void SetUp() override {
    StickFlowTest::SetUp();
    machine.add_mount("/dev/sdb1", mp("sdb1"));
    fs::create_directories(mp("sdb1"));
    // Stand-ins for /etc (with shadow) and /etc/korvendal (the site's key, the configuration).
    etc = tmp.path() / "etc-standin";
    write_secret(etc / "shadow");
    write_secret(etc / "korvendal" / "key.pem");
    write_secret(etc / "korvendal" / "config.json");
    event = cache / "Gottesdienste" / "2024-03-10 Gottesdienst";
    fs::create_directories(event);
    std::ofstream(event / "01 Lied.mp3") << std::string(24, 'l');
    std::ofstream(event / "02 Predigt.mp3") << std::string(1000, 'p');
    std::ofstream(cache / "index.json") << "[]";  // the cache's own index
    start(/*watcher=*/false);
  }
  static void write_secret(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "SECRET of " << p.filename().string() << "\n";
  }
  // Every file that reached the stick, with the first one holding a secret.
  std::optional<std::string> secret_on_stick() {
    for (const auto& [rel, content] : snapshot(mp("sdb1"))) {
      if (content.find("SECRET") != std::string::npos) return rel;
    }
    return std::nullopt;
  }
  ipc::Response copy_from(const fs::path& source) {
    return ask(ipc::req::Copy{source.string(),
                              mp("sdb1"),
                              "Album",
                              {"01 Lied.mp3", "02 Predigt.mp3", "key.pem", "config.json", "shadow"},
                              false});
  }

  fs::path etc;
  fs::path event;
};

// The member's link in a folder of its own (the kiosk user's home), pointing now at an event
// folder of the cache, now at /etc/korvendal, now at /etc.
TEST_F(SourceSwapTest, ALinkInAMembersHomeIsNoSourceWhateverItPointsTo) {
  const fs::path home = tmp.path() / "home" / "kiosk";
  fs::create_directories(home);
  fs::create_directory_symlink(event, home / "ev");
  Swapper swapper(
      [](const std::vector<std::string>& p) {
        // p: the link, a scratch name, then the targets in turn.
        for (std::size_t i = 2; i < p.size(); ++i) {
          ::unlink(p[1].c_str());
          if (::symlink(p[i].c_str(), p[1].c_str()) == 0) ::rename(p[1].c_str(), p[0].c_str());
        }
      },
      {(home / "ev").string(), (home / ".ev.new").string(), event.string(),
       (etc / "korvendal").string(), event.string(), etc.string()});
  ASSERT_TRUE(swapper.running());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(copy_from(home / "ev"),
              err((home / "ev").string() + " liegt nicht im Cache-Ordner."));
    ASSERT_EQ(secret_on_stick(), std::nullopt) << "run " << i;
  }
  EXPECT_FALSE(fs::exists(mp("sdb1") + "/Album"));
}

// A folder inside the cache swapped for a link and back (defence in depth: no member can
// write there): the copy reads from the folder it opened, or refuses the link.
TEST_F(SourceSwapTest, AFolderOfTheCacheSwappedForALinkIsReadThroughTheFolderOpened) {
  const fs::path ev = cache / "Gottesdienste" / "ev";
  fs::rename(event, ev);
  Swapper swapper(
      [](const std::vector<std::string>& p) {
        // p: the folder, its parked name, then the link targets in turn.
        for (std::size_t i = 2; i < p.size(); ++i) {
          if (::rename(p[0].c_str(), p[1].c_str()) != 0) continue;
          if (::symlink(p[i].c_str(), p[0].c_str()) == 0) ::unlink(p[0].c_str());
          ::rename(p[1].c_str(), p[0].c_str());
        }
      },
      {ev.string(), (cache / "Gottesdienste" / ".parked").string(), (etc / "korvendal").string(),
       etc.string()});
  ASSERT_TRUE(swapper.running());
  int copied = 0;
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    auto r = copy_from(ev);
    if (auto* result = std::get_if<ipc::resp::CopyResult>(&r)) {
      // Only what the cache's folder holds; the names it lacks fail.
      EXPECT_LE(result->copied, 2u);
      EXPECT_GE(result->errors.size(), 3u);
      copied += static_cast<int>(result->copied);
    } else {
      ++refused;
      ASSERT_TRUE(std::holds_alternative<ipc::resp::Error>(r)) << ipc::serialize_response(r);
      const std::string& text = std::get<ipc::resp::Error>(r).message;
      // The link itself, or the moment without a folder of that name (the link gone between
      // the open and the look at what failed it).
      const std::set<std::string> refusals = {ev.string() + " ist ein Verweis – nicht gelesen.",
                                              ev.string() + ": nicht vorhanden",
                                              ev.string() + ": kein Ordner"};
      EXPECT_TRUE(refusals.contains(text)) << text;
    }
    ASSERT_EQ(secret_on_stick(), std::nullopt) << "run " << i;
  }
  // The race was real: some copies met the folder and read from it, others met the swap.
  EXPECT_GT(copied, 0) << refused << " of 50 refused";
  EXPECT_GT(refused, 0) << copied << " files copied";
  // Swapping stopped and the folder back in its place: a source like any other.
  swapper.stop();
  if (fs::is_symlink(ev)) fs::remove(ev);
  if (!fs::exists(ev)) fs::rename(cache / "Gottesdienste" / ".parked", ev);
  auto r = copy_from(ev);
  ASSERT_TRUE(std::holds_alternative<ipc::resp::CopyResult>(r)) << ipc::serialize_response(r);
  EXPECT_EQ(std::get<ipc::resp::CopyResult>(r).copied, 2u);
  EXPECT_EQ(fs::file_size(mp("sdb1") + "/Album/02 Predigt.mp3"), 1000u);
  EXPECT_EQ(secret_on_stick(), std::nullopt);
  RecordProperty("files_copied_while_swapping", copied);
}

// The kernel sets a stick's file system read-only on a file-system error while its mount still
// allows writing (here: a second mount of one tmpfs, whose first is made read-only). Copy and
// Delete then say that the system stopped the writes; a stick mounted read-only keeps its words.
TEST(ReadOnlyStick, CopyAndDeleteSayTheSystemStoppedTheWrites) {
  TempDir tmp;
  StickMachine machine{tmp.path()};
  machine.host.proc_mountinfo = "/proc/self/mountinfo";  // the child's own namespace
  const fs::path file_system = tmp.path() / "fs";
  const std::string stick = (machine.media / "sdb1").string();
  const std::string locked = (machine.media / "sdc1").string();
  const fs::path staged = tmp.path() / "cache" / "copy-staging" / "Gottesdienst";
  for (const fs::path& p : {file_system, fs::path(stick), fs::path(locked), staged}) {
    fs::create_directories(p);
  }
  std::ofstream(staged / "01 Lied.mp3") << "lied";
  const auto text = korvendal::testing::in_own_mount_namespace([&]() -> std::string {
    const auto on_tmpfs = [](const fs::path& at) {
      return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    };
    const auto read_only = [](const fs::path& at) {
      return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    if (!on_tmpfs(file_system) || !on_tmpfs(locked))
      return std::string(korvendal::testing::kNoOwnMounts);
    std::ofstream(file_system / "Album") << "alt";
    std::ofstream(fs::path(locked) / "Alt") << "alt";
    if (::mount(file_system.c_str(), stick.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        !read_only(file_system) || !read_only(locked)) {
      return std::string(korvendal::testing::kNoOwnMounts);
    }
    RealModules modules(machine.host);
    const auto deleted = [&](const std::string& mountpoint, const std::string& name) {
      const EntryDeletion removed = modules.delete_entry({mountpoint, mountpoint}, name);
      return removed.errors.empty() ? fmt::format("{} gelöscht", removed.removed)
                                    : fmt::format("{}", fmt::join(removed.errors, "; "));
    };
    auto source = fsops::ConfinedDir::open(staged);
    if (!source) return std::string(korvendal::testing::kNoOwnMounts);
    auto status = std::make_shared<CopyStatusCell>();
    auto copied = modules.copy_listed_files({{"01 Lied.mp3", "Gottesdienst/01 Lied.mp3"}}, *source,
                                            {stick, stick}, status);
    return fmt::format("{}\n{}\n{}\n{}", deleted(stick, "Album"),
                       copied ? "kopiert" : copied.error(), deleted(locked, "Alt"),
                       mounts::set_read_only_by_system(locked, machine.host));
  });
  if (!text) GTEST_SKIP() << "no private mount namespace with tmpfs here";
  const std::string said(mounts::kSetReadOnlyText);
  EXPECT_EQ(*text,
            "Album: " + said + "\n" + said + "\nAlt: Datenträger ist schreibgeschützt\nfalse");
}

}  // namespace
}  // namespace korvendal::daemon

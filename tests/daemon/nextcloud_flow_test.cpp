// Requests that reach Nextcloud, end to end through the socket: rclone's WebDAV server
// stands in for Nextcloud, the stick is a folder in a fixture mount table.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>

#include "cache/lock.hpp"
#include "daemon/background.hpp"
#include "daemon/server.hpp"
#include "daemon/services_real.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"
#include "link_fixture.hpp"
#include "mounts/copy_marker.hpp"
#include "stick_machine.hpp"
#include "util/process.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeResponse;
using testing::Harness;
using testing::StickMachine;
using testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class NextcloudFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two events of one event type, each with a trigger file and audio files.
    const fs::path user = tmp.path() / "dav";
    const fs::path e1 = user / "Gottesdienste" / "2024-03-10 Gottesdienst";
    write(e1 / "Gottesdienst am Sonntag.json", "{}");
    write(e1 / "01 Lied.mp3", std::string(3000, 'l'));
    write(e1 / "02 Predigt.mp3", std::string(70000, 'p'));
    write(e1 / "notiz.txt.bak", "x");
    const fs::path e2 = user / "Gottesdienste" / "2024-02-04 Gottesdienst";
    write(e2 / "Gottesdienst.txt", "");
    write(e2 / "a.ogg", std::string(100, 'a'));
    auto server = fakes::RcloneWebdav::start(user.string(), "kiosk", "app-pw");
    ASSERT_TRUE(server) << server.error();
    dav = std::move(*server);

    cache = tmp.path() / "cache";
    config::Config c;
    c.nextcloud.server_url = dav->base_url();
    c.nextcloud.username = "kiosk";
    c.nextcloud.app_password = "app-pw";
    c.event_types.push_back({"Gottesdienste", "/Gottesdienste/", "", config::ViewMode::Month});
    c.cache.path = cache.string();
    c.auto_mount = false;
    ASSERT_TRUE(config::save_config(c, h.state->config_path));

    machine.add_mount("/dev/sdb1", stick());
    fs::create_directories(stick());
    services = std::make_shared<RealModules>(machine.host);
  }

  void start() {
    Options o;
    o.services = services;
    o.start_watcher = false;
    o.start_scheduler = false;
    ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  }

  // Polls Status until the job has ended.
  records::CopyStatus wait_done() {
    records::CopyStatus s;
    EXPECT_TRUE(testing::eventually(
        [&] {
          s = status();
          return !s.active;
        },
        60s));
    return s;
  }

  std::string stick() { return (machine.media / "sdb1").string(); }
  ipc::Response ask(const ipc::Request& r) {
    auto reply = ipc::send_request(h.socket_path, r);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : ipc::Response(ipc::resp::Error{""});
  }
  records::CopyStatus status() {
    auto r = ask(ipc::req::Status{});
    return std::get<ipc::resp::Status>(r).status;
  }
  bool logged(std::string_view prefix) {
    for (const auto& e : h.state->log.entries()) {
      if (e.message.starts_with(prefix)) return true;
    }
    return false;
  }

  TempDir tmp;
  StickMachine machine{tmp.path()};
  Harness h{tmp.path()};
  std::shared_ptr<const ServiceModules> services;
  std::unique_ptr<fakes::RcloneWebdav> dav;
  fs::path cache;
};

TEST_F(NextcloudFlowTest, FillCacheDownloadsInTheBackground) {
  start();
  EXPECT_EQ(ask(ipc::req::FillCache{}), ipc::Response(ipc::resp::Ok{}));
  ASSERT_TRUE(testing::eventually([&] { return logged("Cache-Füllung fertig: "); }, 30s));
  EXPECT_TRUE(logged("Cache-Füllung gestartet"));
  EXPECT_EQ(fs::file_size(cache / "Gottesdienste" / "2024-03-10 Gottesdienst" / "02 Predigt.mp3"),
            70000u);
  EXPECT_TRUE(fs::exists(cache / "index.json"));

  // While a copy runs, a fill is refused and nothing is logged.
  const auto before = h.state->log.entries().size();
  h.state->copy_status->lock()->active = true;
  EXPECT_EQ(ask(ipc::req::FillCache{}),
            ipc::Response(ipc::resp::Error{"Kopiervorgang läuft – Cache-Füllung später."}));
  EXPECT_EQ(h.state->log.entries().size(), before);
}

const std::string kEvent = "Gottesdienste/2024-03-10 Gottesdienst";

// The cache folder went away (its disk did not mount, it was removed): neither a fill, asked
// for or on the timer, nor a copy makes it again; each says why, and nothing is downloaded.
TEST_F(NextcloudFlowTest, AGoneCacheFolderIsNotMadeAgainByAFillOrACopy) {
  start();
  ASSERT_EQ(ask(ipc::req::FillCache{}), ipc::Response(ipc::resp::Ok{}));
  ASSERT_TRUE(testing::eventually([&] { return logged("Cache-Füllung fertig: "); }, 30s));
  fs::remove_all(cache);
  const std::string gone = "Cache-Ordner " + cache.string() +
                           " fehlt (ist sein Datenträger nicht eingehängt?); er wird nur beim "
                           "Start des Dienstes oder bei der Wahl eines neuen Cache-Ordners "
                           "angelegt.";
  EXPECT_EQ(ask(ipc::req::FillCache{}), ipc::Response(ipc::resp::Error{gone}));
  services->fill_cache(h.state->config_path, h.state->log);
  EXPECT_TRUE(logged("Cache-Füllung: " + gone));
  EXPECT_FALSE(fs::exists(cache));

  ASSERT_EQ(ask(ipc::req::CopyEvent{"Gottesdienste/2024-03-10 Gottesdienst", stick(),
                                    "Gottesdienst am Sonntag", false}),
            ipc::Response(ipc::resp::Ok{}));
  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.last_error, "Kopieren: " + gone);
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::is_empty(stick()));
}

// The index removed or cut short: the cache stays the service's own (its marker), Copy reads
// from it, and the next fill rebuilds the index; no one touches the folder.
class LostIndexTest : public NextcloudFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostIndexTest, FillAndCopyWorkAgainWithoutAnyoneTouchingTheFolder) {
  const bool truncated = GetParam();
  start();
  ASSERT_EQ(ask(ipc::req::FillCache{}), ipc::Response(ipc::resp::Ok{}));
  ASSERT_TRUE(testing::eventually([&] { return logged("Cache-Füllung fertig: "); }, 30s));
  if (truncated) {
    std::ifstream in(cache / "index.json", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), {});
    write(cache / "index.json", whole.substr(0, whole.size() / 3));
  } else {
    fs::remove(cache / "index.json");
  }
  const fs::path event = cache / kEvent;
  auto r = ask(ipc::req::Copy{
      event.string(), stick(), "Gottesdienst", {"01 Lied.mp3", "02 Predigt.mp3"}, false});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::CopyResult>(r)) << ipc::serialize_response(r);
  EXPECT_EQ(std::get<ipc::resp::CopyResult>(r), (records::CopyResult{2, 73000, {}}));

  const auto fills = [&] {
    std::size_t n = 0;
    for (const auto& e : h.state->log.entries()) n += e.message.starts_with("Cache-Füllung fertig");
    return n;
  };
  ASSERT_EQ(ask(ipc::req::FillCache{}), ipc::Response(ipc::resp::Ok{}));
  ASSERT_TRUE(testing::eventually([&] { return fills() == 2; }, 30s));
  EXPECT_EQ(h.state->log.entries().back().message,
            "Cache-Füllung fertig: 6 Datei(en), 73103 Bytes; 0 verdrängt; 6 Einträge.");
  EXPECT_FALSE(logged("Cache-Füllung: Cache-Ordner"));

  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst am Sonntag", false}),
            ipc::Response(ipc::resp::Ok{}));
  const auto s = wait_done();
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.current, "Fertig: Gottesdienst am Sonntag");
}

INSTANTIATE_TEST_SUITE_P(RemovedOrTruncated, LostIndexTest, ::testing::Bool());

TEST_F(NextcloudFlowTest, CopyEventCopiesTheEventOntoTheStick) {
  start();
  EXPECT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst am Sonntag", false}),
            ipc::Response(ipc::resp::Ok{}));
  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.done, 2u);
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.last_error, std::nullopt);
  const fs::path album = fs::path(stick()) / "Gottesdienst am Sonntag";
  EXPECT_EQ(fs::file_size(album / "01 Lied.mp3"), 3000u);
  EXPECT_EQ(fs::file_size(album / "02 Predigt.mp3"), 70000u);
  EXPECT_FALSE(fs::exists(album / "notiz.txt.bak"));
  EXPECT_TRUE(logged("Kopieren gestartet: „Gottesdienst am Sonntag“"));
  EXPECT_TRUE(logged("Kopiert: „Gottesdienst am Sonntag“ – 2 Datei(en), 73000 Bytes"));

  // Right after a finished copy the next one is taken.
  EXPECT_EQ(ask(ipc::req::CopyEvent{"Gottesdienste/2024-02-04 Gottesdienst", stick(),
                                    "Gottesdienst", true}),
            ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(wait_done().last_error, std::nullopt);
  EXPECT_TRUE(fs::exists(fs::path(stick()) / "01 Gottesdienst - a.ogg"));

  // Outside a stick mount: refused, nothing started.
  EXPECT_EQ(ask(ipc::req::CopyEvent{kEvent, cache.string(), "X", false}),
            ipc::Response(ipc::resp::Error{cache.string() +
                                           " liegt nicht auf einem erkannten USB-Datenträger."}));
}

TEST_F(NextcloudFlowTest, ASecondCopyIsRefusedAndCancelStopsTheFirst) {
  start();
  // A fill holds the cache folder, so the job waits with its copy marked active.
  auto cache_lock = cache::lock_cache_dir();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  EXPECT_TRUE(status().active);
  EXPECT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Error{"Es läuft bereits ein Kopiervorgang."}));
  EXPECT_EQ(ask(ipc::req::Eject{stick()}),
            ipc::Response(ipc::resp::Error{"Kopiervorgang läuft – Stick nicht aushängen."}));
  EXPECT_EQ(
      ask(ipc::req::FormatUsb{"/dev/sdb", "X"}),
      ipc::Response(ipc::resp::Error{"Kopiervorgang läuft auf diesem Stick – nicht formatiert."}));
  EXPECT_EQ(ask(ipc::req::CancelCopy{false}), ipc::Response(ipc::resp::Ok{}));
  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.current, "Abgebrochen");
  EXPECT_TRUE(logged("Kopiervorgang abgebrochen"));
  EXPECT_FALSE(fs::exists(fs::path(stick()) / "Gottesdienst"));
  cache_lock.unlock();

  // The cancel flag of the last copy does not stop the next one.
  EXPECT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(wait_done().last_error, std::nullopt);
  EXPECT_TRUE(fs::exists(fs::path(stick()) / "Gottesdienst" / "02 Predigt.mp3"));
}

// Pauses the copy job after its first file until the test lets it go on.
struct PausingJob : RealModules {
  PausingJob(const mounts::Host& host, std::promise<void>& first_copied,
             std::shared_future<void> resume)
      : RealModules(host),
        search_path(host.run.search_path),
        first_copied(first_copied),
        resume(std::move(resume)) {}
  void copy_job(const CopyJobArgs& args) const override {
    copyjob::CopyContext context = copy_context(args, search_path);
    auto update = context.update_status;
    context.update_status = [this, &args, update](const copyjob::StatusEdit& edit) {
      update(edit);
      records::CopyStatus now = *args.copy_status->lock();
      if (!signalled && now.done == 1 && now.current.starts_with("Kopiere")) {
        signalled = true;
        first_copied.set_value();
        resume.wait();
      }
    };
    copyjob::run_copy_job(copy_request(args), context);
  }
  std::optional<std::string> search_path;
  std::promise<void>& first_copied;
  std::shared_future<void> resume;
  mutable bool signalled = false;
};

// Cancel in the middle of the copy phase: the job pauses after its first file until the
// test has sent CancelCopy through the socket. The album was there before: either way what
// the copy created goes (kept, its unverified files would pass for a finished copy), and
// what was there stays.
class CancelMidCopyTest : public NextcloudFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelMidCopyTest, WithOrWithoutRollback) {
  const bool rollback = GetParam();
  std::promise<void> first_copied;
  std::promise<void> go_on;
  services = std::make_shared<PausingJob>(machine.host, first_copied, go_on.get_future().share());
  // A file of the same name was on the stick before: a rollback keeps it.
  const fs::path album = fs::path(stick()) / "Gottesdienst";
  write(album / "eigene Notiz.txt", "bleibt");
  start();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  ASSERT_EQ(first_copied.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fs::exists(album / "01 Lied.mp3"));
  EXPECT_EQ(ask(ipc::req::CancelCopy{rollback}), ipc::Response(ipc::resp::Ok{}));
  go_on.set_value();
  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.current, "Abgebrochen");
  // The file it had copied went again: nothing of this copy is on the stick.
  EXPECT_EQ(s.done, 0u);
  EXPECT_FALSE(fs::exists(album / "02 Predigt.mp3"));
  EXPECT_FALSE(fs::exists(album / "01 Lied.mp3"));
  EXPECT_TRUE(fs::exists(album / "eigene Notiz.txt"));
  EXPECT_TRUE(logged("Kopiervorgang abgebrochen"));
}

INSTANTIATE_TEST_SUITE_P(Rollback, CancelMidCopyTest, ::testing::Bool());

// Pauses the copy job once it has passed the point where its files take their places.
struct PausingAtTheRenames : RealModules {
  PausingAtTheRenames(const mounts::Host& host, std::promise<void>& reached,
                      std::shared_future<void> resume)
      : RealModules(host),
        search_path(host.run.search_path),
        reached(reached),
        resume(std::move(resume)) {}
  void copy_job(const CopyJobArgs& args) const override {
    copyjob::CopyContext context = copy_context(args, search_path);
    auto update = context.update_status;
    context.update_status = [this, &args, update](const copyjob::StatusEdit& edit) {
      update(edit);
      if (!signalled && args.finishing->load()) {
        signalled = true;
        reached.set_value();
        resume.wait();
      }
    };
    copyjob::run_copy_job(copy_request(args), context);
  }
  std::optional<std::string> search_path;
  std::promise<void>& reached;
  std::shared_future<void> resume;
  mutable bool signalled = false;
};

// A cancel while the files take their places could undo nothing: the service says so, and
// the copy ends as it answered, finished.
TEST_F(NextcloudFlowTest, CancelCopyDuringTheFinalRenamesIsRefused) {
  std::promise<void> reached;
  std::promise<void> go_on;
  services =
      std::make_shared<PausingAtTheRenames>(machine.host, reached, go_on.get_future().share());
  start();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  ASSERT_EQ(reached.get_future().wait_for(60s), std::future_status::ready);
  for (const bool rollback : {false, true}) {
    EXPECT_EQ(ask(ipc::req::CancelCopy{rollback}),
              ipc::Response(ipc::resp::Error{
                  "Abbruch nicht mehr möglich – der Kopiervorgang wird abgeschlossen."}));
  }
  go_on.set_value();
  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.current, "Fertig: Gottesdienst");
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_TRUE(fs::exists(fs::path(stick()) / "Gottesdienst" / "02 Predigt.mp3"));
  EXPECT_FALSE(logged("Kopiervorgang abgebrochen"));
}

// ---------------------------------------------------------------------------
// Links on the stick that point at a victim folder outside it: the job never writes or
// removes through them, and its status names the link.

class CopyLinkTest : public NextcloudFlowTest {
 protected:
  void SetUp() override {
    NextcloudFlowTest::SetUp();
    victim = tmp.path() / "victim";
    write(victim / "01 Lied.mp3", "root's own 01");
    write(victim / "Gottesdienst" / "02 Predigt.mp3", "root's own 02");
    before = testing::snapshot(victim);
  }
  fs::path victim;
  std::map<std::string, std::string> before;
};

TEST_F(CopyLinkTest, AnAlbumFolderThatIsALinkIsNotWrittenThrough) {
  fs::create_directory_symlink(victim, fs::path(stick()) / "Gottesdienst");
  start();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.last_error,
            "Kopiert mit Fehlern: 01 Lied.mp3: Gottesdienst ist ein Verweis – nicht "
            "überschrieben.; 02 Predigt.mp3: Gottesdienst ist ein Verweis – nicht überschrieben.");
  EXPECT_EQ(testing::snapshot(victim), before);
  EXPECT_TRUE(fs::is_symlink(fs::path(stick()) / "Gottesdienst"));
}

TEST_F(CopyLinkTest, ATargetFolderSwappedForALinkAfterTheCheckIsNotWrittenInto) {
  auto racing = std::make_shared<testing::RacingModules>(machine.host);
  fs::create_directories(fs::path(stick()) / "Sammlung");
  racing->after_check = [&] { testing::swap_for_link(fs::path(stick()) / "Sammlung", victim); };
  services = racing;
  start();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick() + "/Sammlung", "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(wait_done().last_error,
            "Kopieren fehlgeschlagen: Sammlung ist ein Verweis – nicht überschrieben.");
  EXPECT_EQ(testing::snapshot(victim), before);
}

TEST_F(CopyLinkTest, RollbackDoesNotRemoveThroughAnAlbumFolderSwappedForALink) {
  std::promise<void> first_copied;
  std::promise<void> go_on;
  services = std::make_shared<PausingJob>(machine.host, first_copied, go_on.get_future().share());
  start();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  ASSERT_EQ(first_copied.get_future().wait_for(60s), std::future_status::ready);
  // While the job waits after its first file, the album folder becomes a link to a folder
  // that holds a file of the same name.
  const fs::path album = fs::path(stick()) / "Gottesdienst";
  ASSERT_TRUE(fs::exists(album / "01 Lied.mp3"));
  testing::swap_for_link(album, victim);
  EXPECT_EQ(ask(ipc::req::CancelCopy{true}), ipc::Response(ipc::resp::Ok{}));
  go_on.set_value();
  EXPECT_EQ(wait_done().current, "Abgebrochen");
  EXPECT_EQ(testing::snapshot(victim), before);
}

// ---------------------------------------------------------------------------
// Copies cut off: the service dies in the middle of a copy, or the stick is pulled out.

// Freezes the copy job for good at the first status that `at` picks, as if the service had
// died there: nothing of the job runs after it until the test lets it go.
struct DyingJob : RealModules {
  DyingJob(const mounts::Host& host, std::function<bool(const records::CopyStatus&)> at,
           std::promise<void>& frozen, std::shared_future<void> release)
      : RealModules(host),
        host(host),
        search_path(host.run.search_path),
        at(std::move(at)),
        frozen(frozen),
        release(std::move(release)) {}
  void copy_job(const CopyJobArgs& args) const override {
    copyjob::CopyContext context = copy_context(args, search_path, &host);
    auto update = context.update_status;
    context.update_status = [this, &args, update](const copyjob::StatusEdit& edit) {
      update(edit);
      const records::CopyStatus now = *args.copy_status->lock();
      if (!froze && at(now)) {
        froze = true;
        frozen.set_value();
        release.wait();
      }
    };
    copyjob::run_copy_job(copy_request(args), context);
  }
  mounts::Host host;
  std::optional<std::string> search_path;
  std::function<bool(const records::CopyStatus&)> at;
  std::promise<void>& frozen;
  std::shared_future<void> release;
  mutable bool froze = false;
};

// Lets a frozen job go on however the test ends, so that its service can stop.
struct ReleaseOnExit {
  std::promise<void>& release;
  DaemonState& state;
  ~ReleaseOnExit() {
    state.cancel->store(true);
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
};

bool first_file_copied(const records::CopyStatus& s) {
  return s.done == 1 && s.current == "Kopiere 01 Lied.mp3";
}

std::vector<std::string> item_names(const ipc::Response& r) {
  std::vector<std::string> names;
  if (const auto* items = std::get_if<ipc::resp::StickItems>(&r)) {
    for (const auto& i : items->items) names.push_back(i.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct DeathCase {
  const char* name;
  std::function<bool(const records::CopyStatus&)> at;
  bool album_before;   // the album folder held files before the copy
  bool mounted_later;  // the stick is not mounted when the service starts again
  bool autoradio = false;
};

class ServiceDiesMidCopyTest : public NextcloudFlowTest,
                               public ::testing::WithParamInterface<DeathCase> {};

TEST_P(ServiceDiesMidCopyTest, NothingLooksCopiedAndTheLeftoversGoAtTheNextStartOrMount) {
  const DeathCase& c = GetParam();
  const fs::path album = fs::path(stick()) / "Gottesdienst";
  write(fs::path(stick()) / "Musik.mp3", "fremd");
  if (c.album_before) {
    write(album / "01 Lied.mp3", "alt");
    write(album / "eigene Notiz.txt", "bleibt");
  }
  std::promise<void> frozen;
  std::promise<void> release;
  ReleaseOnExit on_exit{release, *h.state};
  services = std::make_shared<DyingJob>(machine.host, c.at, frozen, release.get_future().share());
  start();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", c.autoradio}),
            ipc::Response(ipc::resp::Ok{}));
  ASSERT_EQ(frozen.get_future().wait_for(60s), std::future_status::ready);
  if (c.autoradio) {
    EXPECT_TRUE(fs::exists(fs::path(stick()) / "01 Gottesdienst - Lied.mp3"));
  }

  // Half-way: the album (or its car-radio files) is no entry of the stick, nor is the mark.
  EXPECT_EQ(item_names(ask(ipc::req::ListStick{stick()})), (std::vector<std::string>{"Musik.mp3"}));
  EXPECT_TRUE(fs::exists(fs::path(stick()) / ".korvendal-kopie"));

  // The service "dies" here and a new one starts on the same machine.
  if (c.mounted_later) {
    ASSERT_EQ(machine.host.proc_mounts.empty(), false);
    std::ofstream(machine.host.proc_mounts, std::ios::trunc) << "/dev/root / ext4 rw 0 0\n";
    machine.add_disk("sdb", true, {"sdb1"});
  }
  TempDir tmp2;
  Harness h2{tmp2.path()};
  fs::create_directories(fs::path(h2.state->config_path).parent_path());
  fs::copy_file(h.state->config_path, h2.state->config_path);
  Options o;
  o.services = std::make_shared<RealModules>(machine.host);
  o.start_watcher = false;
  o.start_scheduler = false;
  ASSERT_EQ(h2.start(std::move(o)), std::nullopt);
  auto ask2 = [&](const ipc::Request& r) {
    auto reply = ipc::send_request(h2.socket_path, r);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : ipc::Response(ipc::resp::Error{""});
  };
  if (c.mounted_later) {
    // Not mounted at the start: nothing was touched yet.
    EXPECT_TRUE(fs::exists(fs::path(stick()) / ".korvendal-kopie"));
    EXPECT_EQ(ask2(ipc::req::MountUsb{}), ipc::Response(ipc::resp::Ok{}));
  }

  // The start-up clear runs once the socket serves; its line follows the mark's removal.
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& e : h2.state->log.entries()) {
      if (e.message.starts_with("Unterbrochener Kopiervorgang auf " + stick())) return true;
    }
    return false;
  }));
  EXPECT_FALSE(fs::exists(fs::path(stick()) / ".korvendal-kopie"));
  EXPECT_EQ(testing::snapshot(stick()).count("Musik.mp3"), 1u);
  if (c.album_before) {
    // What was there before stays as it was; what the copy made is gone.
    EXPECT_EQ(testing::snapshot(album),
              (std::map<std::string, std::string>{{"01 Lied.mp3", "alt"},
                                                  {"eigene Notiz.txt", "bleibt"}}));
    EXPECT_EQ(item_names(ask2(ipc::req::ListStick{stick()})),
              (std::vector<std::string>{"Gottesdienst", "Musik.mp3"}));
  } else {
    EXPECT_FALSE(fs::exists(album));
    EXPECT_EQ(item_names(ask2(ipc::req::ListStick{stick()})),
              (std::vector<std::string>{"Musik.mp3"}));
    EXPECT_EQ(testing::snapshot(stick()),
              (std::map<std::string, std::string>{{"Musik.mp3", "fremd"}}));
  }
  const std::string cleared =
      c.autoradio
          ? "Unterbrochener Kopiervorgang auf " + stick() + ": 1 ungeprüfte Datei(en) entfernt"
          : "Unterbrochener Kopiervorgang auf " + stick() + ": „Gottesdienst“ war nicht fertig";
  bool logged2 = false;
  for (const auto& e : h2.state->log.entries()) {
    logged2 = logged2 || e.message.starts_with(cleared);
  }
  EXPECT_TRUE(logged2);

  // Let the frozen job end, so that the first service stops cleanly.
  h.state->cancel->store(true);
  release.set_value();
  wait_done();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceDiesMidCopyTest,
    ::testing::Values(DeathCase{"AfterTheFirstFile", first_file_copied, false, false},
                      DeathCase{"WhileVerifyingIntoAnAlbumThatWasThere",
                                [](const records::CopyStatus& s) {
                                  return s.current == "Prüfe Vollständigkeit …";
                                },
                                true, false},
                      DeathCase{"StickMountedOnlyLater", first_file_copied, false, true},
                      DeathCase{"CarRadioNamesInTheRoot", first_file_copied, false, false, true}),
    [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

// A copy onto a stick on a removable disk, frozen after its first file until the test has made
// the stick go.
class StickGoesMidCopyTest : public NextcloudFlowTest {
 protected:
  void copy_until_the_first_file() {
    machine.add_disk("sdb", true, {"sdb1"});
    services = std::make_shared<DyingJob>(machine.host, first_file_copied, frozen,
                                          release.get_future().share());
    start();
    mounts_watcher_pass(*h.state, *services);  // the watcher has seen the stick attached
    ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
              ipc::Response(ipc::resp::Ok{}));
    ASSERT_EQ(frozen.get_future().wait_for(60s), std::future_status::ready);
  }

  std::promise<void> frozen;
  std::promise<void> release;
  ReleaseOnExit on_exit{release, *h.state};
};

TEST_F(StickGoesMidCopyTest, APulledStickEndsTheCopyLeavesListUsbAndIsClearedWhenBack) {
  copy_until_the_first_file();
  machine.pull("sdb");
  release.set_value();

  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.last_error, copyjob::stick_removed_text("Gottesdienst"));
  EXPECT_EQ(s.last_error,
            "USB-Stick wurde während des Kopierens entfernt – „Gottesdienst“ ist nicht "
            "vollständig auf dem Stick und muss erneut kopiert werden.");
  // The stick keeps its mark: nothing could be written to it any more.
  EXPECT_TRUE(fs::exists(fs::path(stick()) / ".korvendal-kopie"));

  // Until the watcher's next pass the mount is still in the table; after it, it is gone.
  const ipc::Response listed = ask(ipc::req::ListUsb{});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Usb>(listed));
  EXPECT_EQ(std::get<ipc::resp::Usb>(listed).media.size(), 1u);
  mounts_watcher_pass(*h.state, *services);
  EXPECT_EQ(ask(ipc::req::ListUsb{}), ipc::Response(ipc::resp::Usb{{}}));
  EXPECT_TRUE(logged("USB-Stick entfernt, ohne ausgehängt zu sein: /dev/sdb1"));

  // Plugged in again: mounted, and the half-copied album is gone before anyone lists it.
  machine.add_disk("sdb", true, {"sdb1"});
  EXPECT_EQ(ask(ipc::req::MountUsb{}), ipc::Response(ipc::resp::Ok{}));
  EXPECT_FALSE(fs::exists(fs::path(stick()) / "Gottesdienst"));
  EXPECT_FALSE(fs::exists(fs::path(stick()) / ".korvendal-kopie"));
  EXPECT_TRUE(item_names(ask(ipc::req::ListStick{stick()})).empty());
}

// Unmounted between two files while its disk stays (by hand, or by the system's own cleanup):
// the job learns it from the table's change and says what a pull says.
TEST_F(StickGoesMidCopyTest, AStickUnmountedBetweenTwoFilesEndsTheCopyAsAPullDoes) {
  copy_until_the_first_file();
  auto unmounted = util::run_process((fs::path(*machine.host.run.search_path) / "umount").string(),
                                     {"--", stick()});
  ASSERT_TRUE(unmounted && unmounted->success());
  release.set_value();

  const records::CopyStatus s = wait_done();
  EXPECT_EQ(s.last_error, copyjob::stick_removed_text("Gottesdienst"));
  EXPECT_EQ(s.done, 1u);
}

// A cancel that lands while the job waits for the server: the listing is cut short, a pause
// before another try ends, and the job ends as cancelled, never with the server's failure.
struct SlowCase {
  const char* name;
  FakeResponse listing;
  std::optional<FakeResponse> download;  // the GET of the one file, when the listing answers
  // What shows that the job waits, in the status and at the server.
  std::string waiting;
  std::function<bool(const fakes::FakeNextcloud&)> at_server;
};

class SlowNextcloudTest : public NextcloudFlowTest, public ::testing::WithParamInterface<SlowCase> {
 protected:
  void SetUp() override {
    NextcloudFlowTest::SetUp();
    auto c = config::load_config(h.state->config_path).value();
    c.nextcloud.server_url = fake.base_url();
    ASSERT_TRUE(config::save_config(c, h.state->config_path));
  }
  fakes::FakeNextcloud fake;
};

TEST_P(SlowNextcloudTest, ACancelEndsTheWaitAndTheCopyAsCancelled) {
  const SlowCase& c = GetParam();
  fake.on("PROPFIND", "/remote.php/dav/files/kiosk/*", [&](const fakes::FakeRequest& r) {
    if (c.listing.status != 207) return c.listing;
    std::string own = r.path;
    if (!own.ends_with('/')) own += '/';
    FakeResponse listed = c.listing;
    listed.body = fakes::fake_multistatus(
        {{own, true, std::nullopt, std::nullopt},
         {own + "01%20Lied.mp3", false, 3, "Sun, 10 Mar 2024 10:00:00 GMT"}});
    return listed;
  });
  if (c.download) {
    fake.on("GET", "/remote.php/dav/files/kiosk/*",
            [&](const fakes::FakeRequest&) { return *c.download; });
  }
  start();
  ASSERT_EQ(ask(ipc::req::CopyEvent{kEvent, stick(), "Gottesdienst", false}),
            ipc::Response(ipc::resp::Ok{}));
  ASSERT_TRUE(
      testing::eventually([&] { return c.at_server(fake) && status().current == c.waiting; }, 60s));
  const std::size_t asked = fake.request_count();
  EXPECT_EQ(ask(ipc::req::CancelCopy{false}), ipc::Response(ipc::resp::Ok{}));

  // Far below the server's delay and pauses, also on a slow machine.
  const records::CopyStatus s = wait_done();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.current, "Abgebrochen");
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_TRUE(logged("Kopiervorgang abgebrochen"));
  EXPECT_FALSE(logged("Kopieren: "));
  EXPECT_EQ(fake.request_count(), asked);
  EXPECT_TRUE(fs::is_empty(stick()));
}

FakeResponse delayed(FakeResponse r, std::chrono::milliseconds d) {
  r.delay = d;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SlowNextcloudTest,
    ::testing::Values(SlowCase{"ASlowListing", delayed(FakeResponse::with_status(207), 600s),
                               std::nullopt, "Suche Dateien …",
                               [](const fakes::FakeNextcloud& f) { return f.in_flight() == 1; }},
                      SlowCase{"TheListingsRetry",
                               FakeResponse::with_status(503, "", {{"Retry-After", "300"}}),
                               std::nullopt, "Suche Dateien …",
                               [](const fakes::FakeNextcloud& f) {
                                 return f.request_count() == 1 && f.in_flight() == 0;
                               }},
                      SlowCase{"ADownloadsRetry", FakeResponse::with_status(207),
                               FakeResponse::with_status(503, "", {{"Retry-After", "300"}}),
                               "Lade 01 Lied.mp3",
                               [](const fakes::FakeNextcloud& f) {
                                 return f.request_count() == 2 && f.in_flight() == 0;
                               }}),
    [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

// Opens of the files and folders of the machine's tables, as the kernel tells them (inotify):
// every read, whoever makes it. Closes are watched too: the kernel merges an event into the
// one before it when both are the same, and an open always follows a close.
class OpenCounter {
 public:
  explicit OpenCounter(const std::vector<fs::path>& watched)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& p : watched) {
      EXPECT_GE(::inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    }
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  // The opens since the last call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_OPEN) != 0) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return n;
  }

 private:
  int fd_;
};

// Between two files the job asks whether its stick is still there; it learns that from the
// table's changes and the disk it holds, so a copy of many files reads the mount table and
// /sys/block no more often than one of a few, on a machine the size of a real one.
TEST_F(NextcloudFlowTest, ManyFilesReadTheMachinesTablesNoMoreOftenThanFew) {
  std::vector<fs::path> watched{machine.host.proc_mounts, machine.host.sys_block};
  const auto disk = [&](const std::string& name, bool removable,
                        const std::vector<std::string>& parts) {
    machine.add_disk(name, removable, parts);
    watched.push_back(fs::path(machine.host.sys_block) / name);
  };
  for (int i = 0; i < 8; ++i) disk("loop" + std::to_string(i), false, {});
  disk("vda", false, {"vda1", "vda2"});
  disk("sdb", true, {"sdb1"});
  for (int i = 0; i < 18; ++i) {
    machine.add_mount("tmpfs", "/run/user/" + std::to_string(i), "tmpfs");
  }
  const fs::path events = tmp.path() / "dav" / "Gottesdienste";
  const auto event = [&](const std::string& name, int files) {
    write(events / name / "Gottesdienst.txt", "");
    for (int i = 0; i < files; ++i) {
      write(events / name / fmt::format("{:02} Teil.mp3", i), std::string(100 + i, 't'));
    }
    return "Gottesdienste/" + name;
  };
  const std::string few = event("2024-04-07 Wenige", 3);
  const std::string many = event("2024-04-14 Viele", 60);
  // An interrupted copy's mark: the service's clear at its start reads the table too, and
  // says when it is done.
  write(fs::path(stick()) / "halb.mp3", "h");
  {
    auto root = fsops::ConfinedDir::open(stick());
    ASSERT_TRUE(root);
    ASSERT_TRUE(mounts::write_copy_marker(*root, {"", std::nullopt, false, {"halb.mp3"}}));
  }
  start();
  ASSERT_TRUE(testing::eventually([&] { return logged("Unterbrochener Kopiervorgang auf "); }));
  OpenCounter opens(watched);
  const auto copy = [&](const std::string& event_path, const std::string& album) {
    EXPECT_EQ(ask(ipc::req::CopyEvent{event_path, stick(), album, false}),
              ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(wait_done().current, "Fertig: " + album);
    return opens.take();
  };
  const int reads_for_few = copy(few, "Wenige");
  const int reads_for_many = copy(many, "Viele");
  EXPECT_EQ(fs::file_size(fs::path(stick()) / "Viele" / "59 Teil.mp3"), 159u);
  EXPECT_GT(reads_for_few, 0);
  EXPECT_EQ(reads_for_many, reads_for_few);
}

TEST_F(NextcloudFlowTest, AtStartAFolderWithoutTheCacheIndexIsNotTidied) {
  // The configured cache folder holds no index: it may be any folder of the machine.
  write(cache / ".fremd.part-1", "someone else's");
  start();
  EXPECT_EQ(testing::snapshot(cache),
            (std::map<std::string, std::string>{{".fremd.part-1", "someone else's"}}));
}

// The start-up clean-up judges the configured folder like every other use of the cache: one
// reached through a link is not the cache, whatever it points to.
TEST_F(NextcloudFlowTest, AtStartACachePathThroughALinkIsNotTidied) {
  const fs::path real = tmp.path() / "real-cache";
  write(real / "index.json", "[]");
  write(real / ".a.mp3.part-1", "p");
  fs::create_directory_symlink(real, tmp.path() / "cache-link");
  config::Config c = *config::load_config(h.state->config_path);
  c.cache.path = (tmp.path() / "cache-link").string();
  ASSERT_TRUE(config::save_config(c, h.state->config_path));
  start();
  EXPECT_EQ(testing::snapshot(real),
            (std::map<std::string, std::string>{{".a.mp3.part-1", "p"}, {"index.json", "[]"}}));
  EXPECT_FALSE(logged("Cache: "));
}

TEST_F(NextcloudFlowTest, PartialDownloadsLeftByAKilledCopyGoAtStart) {
  // What a copy killed in the middle of a download leaves in the cache, beside the
  // cache's own files; and a folder outside the cache reached through a link.
  const fs::path event = cache / "Gottesdienste" / "2024-03-10 Gottesdienst";
  write(cache / "index.json", "[]");
  write(event / ".02 Predigt.mp3.part-1f2e3d4c0", std::string(500, 'p'));
  write(cache / ".a.ogg.part-77", "x");
  write(event / "01 Lied.mp3", "cached");
  write(event / "Predigt.part-1", "not ours");
  const fs::path outside = tmp.path() / "outside";
  write(outside / ".x.mp3.part-1", "outside");
  fs::create_directory_symlink(outside, cache / "link");
  start();
  EXPECT_FALSE(fs::exists(event / ".02 Predigt.mp3.part-1f2e3d4c0"));
  EXPECT_FALSE(fs::exists(cache / ".a.ogg.part-77"));
  EXPECT_EQ(testing::snapshot(cache),
            (std::map<std::string, std::string>{
                {"Gottesdienste", "dir"},
                {"Gottesdienste/2024-03-10 Gottesdienst", "dir"},
                {"Gottesdienste/2024-03-10 Gottesdienst/01 Lied.mp3", "cached"},
                {"Gottesdienste/2024-03-10 Gottesdienst/Predigt.part-1", "not ours"},
                {"index.json", "[]"},
                {"link", "link → " + outside.string()},
                // The cache, vouched for by its index, is marked as the service's own.
                {".korvendal-cache",
                 "Cache-Ordner des Korvendal-Hintergrunddienstes. Nicht von Hand ändern.\n"}}));
  EXPECT_TRUE(fs::exists(outside / ".x.mp3.part-1"));
  EXPECT_TRUE(logged("Cache: 2 unvollständige Download(s) entfernt"));
}

}  // namespace
}  // namespace korvendal::daemon

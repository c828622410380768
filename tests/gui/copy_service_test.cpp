// The copy button of the window against the real service started in-process (same start-up as
// --daemon) on a fixture machine, with rclone serving a Nextcloud-shaped archive: the event
// chosen in the list ends up on the stick, a cancel with rollback leaves the stick as it was, an
// album whose copy did not finish is not shown as copied until a copy finishes or a completeness
// check finds it whole, and a cancel that kept files says where. The test clicks the window's
// own QML items, offscreen.
// The service's headers come before Qt's: Qt defines `slots` as a macro.
#include "../daemon/harness.hpp"
#include "../daemon/stick_machine.hpp"
#include "copyjob/copyjob.hpp"
#include "daemon/server.hpp"
#include "daemon/services_real.hpp"

#include <fmt/format.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include "fakes/fake_nextcloud.hpp"
#include "fsops/fsops.hpp"
#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* kUser = "kiosk";
constexpr const char* kPassword = "app-pw";
constexpr const char* kEventDir = "Aufnahmen/Konzert im Mai";
constexpr const char* kAlbum = "Frühjahrskonzert";  // from the trigger file, not the folder
constexpr int kWaitMs = testing::kPatienceMs;

// Bytes that no other file of the archive shares, so that a mix-up shows.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A file as size and SHA-256: short enough for a failure message, exact enough to compare.
std::string fingerprint(const fs::path& file) {
  return fmt::format("{} bytes, sha256 {}", fs::file_size(file),
                     fsops::sha256_file(file).value_or("unreadable"));
}

// Every entry below `root`: relative path to its fingerprint ("<dir>" for a folder).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : fingerprint(e.path());
  }
  return out;
}

void find_items(QQuickItem* root, const QString& name, std::vector<QQuickItem*>& out) {
  if (root == nullptr) return;
  if (root->objectName() == name) out.push_back(root);
  for (QQuickItem* child : root->childItems()) find_items(child, name, out);
}

QQuickItem* find_item(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> found;
  find_items(root, name, found);
  return found.empty() ? nullptr : found.front();
}

// The job pauses where `at` first holds until the test lets it go on: by default right after its
// second of three files, so the window's cancel always reaches the service in the middle of the
// copy.
class CopyGate {
 public:
  using Point = std::function<bool(const daemon::CopyJobArgs&, const records::CopyStatus&)>;
  static bool after_two_of_three(const daemon::CopyJobArgs&, const records::CopyStatus& now) {
    return now.total == 3 && now.done == 2 && now.current.starts_with("Kopiere");
  }
  // Past the point where its files take their places: a cancel then comes too late.
  static bool finishing(const daemon::CopyJobArgs& args, const records::CopyStatus&) {
    return args.finishing->load();
  }

  explicit CopyGate(Point at = after_two_of_three) : at_(std::move(at)) {}
  void job(const daemon::CopyJobArgs& args, const std::optional<std::string>& search_path) {
    copyjob::CopyContext context = daemon::copy_context(args, search_path);
    context.update_status = [this, &args,
                             update = context.update_status](const copyjob::StatusEdit& edit) {
      update(edit);
      const records::CopyStatus now = *args.copy_status->lock();
      if (!paused_ && at_(args, now)) {
        paused_ = true;
        reached_.set_value();
        // Bounded: a test that fails before letting go does not hold the service for ever.
        (void)go_on_.wait_for(std::chrono::seconds(60));
      }
    };
    copyjob::run_copy_job(daemon::copy_request(args), context);
  }
  bool reached() const {
    return reached_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void let_go() {
    std::call_once(once_, [this] { resume_.set_value(); });
  }

 private:
  Point at_;
  bool paused_ = false;
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::once_flag once_;
  std::promise<void> resume_;
  std::shared_future<void> go_on_ = resume_.get_future().share();
};

class CopyAgainstTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ensure_application();

    // Two events; the one to copy has audio files in two levels, a trigger file and a picture.
    const fs::path dav = tmp.path() / "dav";
    const fs::path event = dav / kEventDir;
    write_file(event / (std::string(kAlbum) + ".json"), "{}");
    write_file(event / "cover.jpg", noise(5'000, 1));
    write_file(event / "01 Ouvertüre.mp3", noise(1'300'000, 2));
    write_file(event / "02 Sinfonie.ogg", noise(70'000, 3));
    write_file(event / "Teil 2" / "03 Zugabe.mp3", noise(4'000, 4));
    for (const char* f : {"01 Ouvertüre.mp3", "02 Sinfonie.ogg", "Teil 2/03 Zugabe.mp3"})
      source[fs::path(f).filename().string()] = fingerprint(event / f);
    write_file(dav / "Aufnahmen/Lesung/Lesung.json", "{}");
    write_file(dav / "Aufnahmen/Lesung/lesung.mp3", noise(3'000, 5));
    auto server = fakes::RcloneWebdav::start(dav.string(), kUser, kPassword);
    ASSERT_TRUE(server) << server.error();
    rclone = std::move(*server);

    config::Config c;
    c.nextcloud.server_url = rclone->base_url();
    c.nextcloud.username = kUser;
    c.nextcloud.app_password = kPassword;
    c.event_types = {{"Aufnahmen", "Aufnahmen", "", config::ViewMode::All}};
    c.auto_mount = false;
    ASSERT_TRUE(h.store_config(c, tmp.path() / "cache"));

    // A mounted stick that already holds an album and a loose file.
    machine.add_disk("sdb", true, {"sdb1"});
    machine.add_mount("/dev/sdb1", stick.string());
    write_file(stick / "Lesung 2025" / "lesung.mp3", noise(2'000, 6));
    write_file(stick / "notiz.txt", "bleibt");
  }

  void TearDown() override {
    if (gate) gate->let_go();
    session.reset();
    testing::settle();
    testing::drop_config_path();
    h.stop();
    rclone.reset();
  }

  // The real service of the fixture machine; `copy_job`, when given, runs in place of the real
  // job's entry (it still calls the real job).
  void start_service(std::function<void(const daemon::CopyJobArgs&)> copy_job = {}) {
    struct Modules : daemon::RealModules {
      Modules(const mounts::Host& host, std::function<void(const daemon::CopyJobArgs&)> job)
          : RealModules(host), job(std::move(job)) {}
      void copy_job(const daemon::CopyJobArgs& args) const override {
        if (job) {
          job(args);
        } else {
          RealModules::copy_job(args);
        }
      }
      std::function<void(const daemon::CopyJobArgs&)> job;
    };
    daemon::Options o;
    o.services = std::make_shared<const Modules>(machine.host, std::move(copy_job));
    o.start_watcher = false;
    o.start_scheduler = false;
    ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  }

  // The window, shown offscreen, once it lists the events and the stick.
  AppWindow& start_window() {
    ::setenv("KORVENDAL_SOCKET", h.socket_path.c_str(), 1);
    set_gui_config_path(tmp.path() / "window" / "config.json");
    auto s = GuiSession::start();
    if (!s) throw std::runtime_error(s.error());
    session = std::move(*s);
    session->quick_window()->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(session->quick_window()));
    AppWindow& w = session->window();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.event_rows_list().size() == 2; }, kWaitMs));
    gui_stick_refresh_tick(session->controller());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.usb_ready(); }, kWaitMs));
    return w;
  }

  QQuickItem* item(const QString& name) {
    return find_item(session->quick_window()->contentItem(), name);
  }

  void click(QQuickItem* i) {
    ASSERT_NE(i, nullptr);
    ASSERT_TRUE(i->isVisible() && i->isEnabled()) << i->objectName().toStdString();
    // The layouts polished: the item is where the click aims.
    ASSERT_TRUE(testing::frame_drawn(session->quick_window()));
    QTest::mouseClick(session->quick_window(), Qt::LeftButton, {},
                      i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
  }

  // Opens the event's items with its "☰" button, goes back and presses the copy button.
  void copy_event_titled(AppWindow& w, const std::string& title) {
    int row = -1;
    const auto rows = w.event_rows_list();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].title == title) row = static_cast<int>(i);
    ASSERT_GE(row, 0) << title;
    QQuickItem* button = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          std::vector<QQuickItem*> delegates;
          find_items(item("eventListView"), "EventRow", delegates);
          for (QQuickItem* r : delegates)
            if (r->property("index").toInt() == row) button = find_item(r, "itemsButton");
          return button != nullptr;
        },
        kWaitMs));
    click(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item("backButton") != nullptr; }, kWaitMs));
    click(item("backButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item("copyButton") != nullptr; }, kWaitMs));
    click(item("copyButton"));
  }

  // "✖ Abbrechen", then the dialog's choice `choice`.
  void choose_in_cancel_dialog(const QString& choice) {
    // The progress row is built after the copy's first counts reach the window.
    QQuickItem* cancel = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          cancel = item("copyCancelButton");
          return cancel != nullptr && cancel->isVisible() && cancel->isEnabled();
        },
        kWaitMs));
    click(cancel);
    QQuickItem* button = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (QObject* o : session->quick_window()->findChildren<QObject*>("cancelCopyDialog"))
            if (o->property("opened").toBool())
              button = find_item(o->property("contentItem").value<QQuickItem*>(), choice);
          return button != nullptr;
        },
        kWaitMs));
    click(button);
  }

  // The same; the job goes on once the service has the cancel.
  void cancel_with(const QString& choice, bool rollback) {
    choose_in_cancel_dialog(choice);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.state->cancel->load(); }, kWaitMs));
    EXPECT_EQ(h.state->rollback->load(), rollback);
    gate->let_go();
  }

  // Whether the album's row says "✓ kopiert" once the stick has been listed anew.
  bool listed_as_copied(AppWindow& w) {
    GuiState& st = *session->controller().shared.state;
    st.stick_names.clear();
    gui_stick_refresh_tick(session->controller());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !st.stick_names.empty(); }, kWaitMs));
    // The rows follow at the 300 ms tick: its step, now.
    gui_apply_loaded(session->controller());
    for (const EventRow& r : w.event_rows_list())
      if (r.title == kAlbum) return r.copied;
    ADD_FAILURE() << "no row " << kAlbum;
    return false;
  }

  // The gated job, the window, and the first file of the event already in the album on the stick
  // (all three with `whole`), shown as copied.
  AppWindow& start_with_album_on_stick(bool whole) {
    const fs::path event = tmp.path() / "dav" / kEventDir;
    std::vector<std::string> files{"01 Ouvertüre.mp3"};
    if (whole) files = {"01 Ouvertüre.mp3", "02 Sinfonie.ogg", "Teil 2/03 Zugabe.mp3"};
    fs::create_directories(stick / kAlbum);
    for (const std::string& f : files)
      fs::copy_file(event / f, stick / kAlbum / fs::path(f).filename());
    gate = std::make_shared<CopyGate>();
    start_service([gate = gate, search_path = machine.host.run.search_path](
                      const daemon::CopyJobArgs& args) { gate->job(args, search_path); });
    AppWindow& w = start_window();
    EXPECT_TRUE(listed_as_copied(w));
    return w;
  }

  daemon::testing::TempDir tmp;
  daemon::testing::StickMachine machine{tmp.path()};
  daemon::testing::Harness h{tmp.path()};
  fs::path stick = machine.media / "sdb1";
  std::map<std::string, std::string> source;  // the event's audio files: name to fingerprint
  std::unique_ptr<fakes::RcloneWebdav> rclone;
  std::unique_ptr<GuiSession> session;
  std::shared_ptr<CopyGate> gate;
};

TEST_F(CopyAgainstTheService, TheChosenEventLandsOnTheStickByteForByte) {
  start_service();
  AppWindow& w = start_window();
  const auto before = tree(stick);

  copy_event_titled(w, kAlbum);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.copy_active(); }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));

  // The last poll saw the whole copy, and the outcome line says it ended well.
  EXPECT_EQ(w.copy_total(), 3);
  EXPECT_EQ(w.copy_done(), 3);
  EXPECT_EQ(w.copy_progress(), 1.0f);
  const QString finished = QStringLiteral("Fertig: ") + kAlbum;
  EXPECT_EQ(w.copy_status_text(), finished);
  EXPECT_EQ(h.state->copy_status->lock()->last_error, std::nullopt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return item("copyOutcomeText") != nullptr; }, kWaitMs));
  EXPECT_EQ(item("copyOutcomeText")->property("text").toString(), finished);
  EXPECT_EQ(item("copyProgressRow"), nullptr);

  // Exactly the audio files, flattened into the album folder; the stick's other entries stay.
  auto after = tree(stick);
  EXPECT_EQ(after.erase(kAlbum), 1u);
  for (const auto& [name, print] : source) {
    const auto node = after.extract((fs::path(kAlbum) / name).string());
    ASSERT_FALSE(node.empty()) << name;
    EXPECT_EQ(node.mapped(), print) << name;
  }
  EXPECT_EQ(after, before);
}

TEST_F(CopyAgainstTheService, CancelWithRollbackLeavesTheStickAsItWas) {
  gate = std::make_shared<CopyGate>();
  start_service([gate = gate, search_path = machine.host.run.search_path](
                    const daemon::CopyJobArgs& args) { gate->job(args, search_path); });
  AppWindow& w = start_window();
  const auto before = tree(stick);

  copy_event_titled(w, kAlbum);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->reached(); }, kWaitMs));
  EXPECT_TRUE(fs::exists(stick / kAlbum / "02 Sinfonie.ogg"));
  EXPECT_FALSE(fs::exists(stick / kAlbum / "03 Zugabe.mp3"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.copy_done() == 2; }, kWaitMs));
  EXPECT_EQ(w.copy_total(), 3);
  EXPECT_TRUE(w.copy_active());

  // "✖ Abbrechen", then the rollback choice of the dialog it opens.
  click(item("copyCancelButton"));
  QQuickItem* rollback = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QObject* o : session->quick_window()->findChildren<QObject*>("cancelCopyDialog"))
          if (o->property("opened").toBool())
            rollback = find_item(o->property("contentItem").value<QQuickItem*>(),
                                 "cancelCopyRollbackButton");
        return rollback != nullptr;
      },
      kWaitMs));
  click(rollback);
  ASSERT_TRUE(QTest::qWaitFor([&] { return h.state->cancel->load(); }, kWaitMs));
  EXPECT_TRUE(h.state->rollback->load());
  gate->let_go();

  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));
  EXPECT_EQ(w.copy_status_text(), "Abgebrochen");
  EXPECT_EQ(item("copyProgressRow"), nullptr);
  EXPECT_EQ(tree(stick), before);
}

// The album was on the stick with one of its three files; a new copy of it is cancelled with
// rollback: the stick is as it was, and the row does not claim the album is copied. A copy of it
// that finishes makes it copied again.
TEST_F(CopyAgainstTheService, AnAlbumWhoseCopyDidNotFinishIsNotCopied) {
  AppWindow& w = start_with_album_on_stick(false);
  const auto before = tree(stick);
  copy_event_titled(w, kAlbum);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->reached(); }, kWaitMs));
  cancel_with("cancelCopyRollbackButton", true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));
  EXPECT_EQ(tree(stick), before);
  EXPECT_FALSE(listed_as_copied(w));

  click(item("copyButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.copy_active(); }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));
  EXPECT_EQ(w.copy_status_text(), QStringLiteral("Fertig: ") + kAlbum);
  EXPECT_TRUE(listed_as_copied(w));
}

// The whole album was on the stick; a new copy of it is cancelled with rollback. Not copied
// until "✓ Vollständigkeit" finds it whole.
TEST_F(CopyAgainstTheService, ACompletenessCheckFindsTheAlbumWhole) {
  AppWindow& w = start_with_album_on_stick(true);
  copy_event_titled(w, kAlbum);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->reached(); }, kWaitMs));
  cancel_with("cancelCopyRollbackButton", true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));
  EXPECT_FALSE(listed_as_copied(w));

  w.check_completeness();
  const QString whole("Vollständigkeit: alle 1 kopierten Termine vollständig. ✓");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.status_text() == whole; }, kWaitMs))
      << w.status_text().toStdString();
  EXPECT_TRUE(listed_as_copied(w));
}

// "Aktuellen Beitrag noch fertig kopieren, dann stoppen" on a new album: the service keeps the
// two copied files under "{album} (unvollständig)", and the outcome line says so.
TEST_F(CopyAgainstTheService, ACancelThatKeptFilesSaysWhere) {
  gate = std::make_shared<CopyGate>();
  start_service([gate = gate, search_path = machine.host.run.search_path](
                    const daemon::CopyJobArgs& args) { gate->job(args, search_path); });
  AppWindow& w = start_window();
  copy_event_titled(w, kAlbum);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->reached(); }, kWaitMs));
  cancel_with("cancelCopyFinishButton", false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));
  const std::string kept = std::string(kAlbum) + " (unvollständig)";
  EXPECT_TRUE(fs::exists(stick / kept / "02 Sinfonie.ogg"));
  EXPECT_FALSE(fs::exists(stick / kAlbum));
  const QString expected = QString::fromStdString(
      "Abgebrochen – angefangenes Album auf dem Stick behalten als „" + kept + "“");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.copy_status_text() == expected; }, kWaitMs))
      << w.copy_status_text().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return item("copyOutcomeText") != nullptr; }, kWaitMs));
  EXPECT_EQ(item("copyOutcomeText")->property("text").toString(), expected);
}

// "✖ Abbrechen" once the job has passed the point where it could stop: the service refuses, the
// line under the row says so and the row offers no second cancel; then the copy finishes and its
// ending shows.
TEST_F(CopyAgainstTheService, ACancelTooLateIsSaidAndTheCopyFinishes) {
  gate = std::make_shared<CopyGate>(CopyGate::finishing);
  start_service([gate = gate, search_path = machine.host.run.search_path](
                    const daemon::CopyJobArgs& args) { gate->job(args, search_path); });
  AppWindow& w = start_window();
  copy_event_titled(w, kAlbum);
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->reached(); }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return item("copyCancelButton") != nullptr; }, kWaitMs));
  choose_in_cancel_dialog("cancelCopyRollbackButton");
  const QString refused = "Abbruch nicht mehr möglich – der Kopiervorgang wird abgeschlossen.";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        QQuickItem* line = item("copyCancelText");
        return line != nullptr && line->property("text").toString() == refused;
      },
      kWaitMs))
      << w.copy_cancel_text().toStdString();
  EXPECT_FALSE(item("copyCancelButton")->isEnabled());
  EXPECT_FALSE(h.state->cancel->load());
  EXPECT_TRUE(w.copy_active());
  gate->let_go();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));
  const QString finished = QStringLiteral("Fertig: ") + kAlbum;
  EXPECT_EQ(w.copy_status_text(), finished);
  ASSERT_TRUE(QTest::qWaitFor([&] { return item("copyOutcomeText") != nullptr; }, kWaitMs));
  EXPECT_EQ(item("copyOutcomeText")->property("text").toString(), finished);
  EXPECT_EQ(item("copyCancelText"), nullptr);
  EXPECT_TRUE(fs::exists(stick / kAlbum / "03 Zugabe.mp3"));
}

// Albums whose names nearly fill the stick's limit, each cancelled twice after two of its files:
// the service keeps them under shortened names, and the outcome line names the very folder that
// appeared on the stick, the first time and the second.
TEST_F(CopyAgainstTheService, KeptAlbumsWithLongNamesAreNamedAsOnTheStick) {
  // Each copy takes the gate the test set up for it.
  start_service(
      [this, search_path = machine.host.run.search_path](const daemon::CopyJobArgs& args) {
        const std::shared_ptr<CopyGate> now = gate;
        now->job(args, search_path);
      });
  AppWindow& w = start_window();
  for (const std::size_t bytes : {237u, 255u}) {
    std::string album = "2025-05-10 Konzert ";
    while (album.size() < bytes) album += album.size() + 2 <= bytes ? "ü" : "e";
    SCOPED_TRACE(fmt::format("{} bytes", bytes));
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::string> before;
      for (const auto& e : fs::directory_iterator(stick))
        before.push_back(e.path().filename().string());
      gate = std::make_shared<CopyGate>();
      session->controller().shared.state->event_selection = EventSelection{kEventDir, album};
      click(item("copyButton"));
      ASSERT_TRUE(QTest::qWaitFor([&] { return gate->reached(); }, kWaitMs))
          << w.copy_status_text().toStdString();
      // The last copy's count stays until the window has this copy's start: wait for the start.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            return w.copy_active() && w.copy_done() == 2 && item("copyCancelButton") != nullptr;
          },
          kWaitMs))
          << w.copy_status_text().toStdString();
      cancel_with("cancelCopyFinishButton", false);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !w.copy_active(); }, kWaitMs));
      std::vector<std::string> made;
      for (const auto& e : fs::directory_iterator(stick))
        if (std::ranges::find(before, e.path().filename().string()) == before.end())
          made.push_back(e.path().filename().string());
      ASSERT_EQ(made.size(), 1u);
      EXPECT_TRUE(fs::exists(stick / made[0] / "02 Sinfonie.ogg"));
      const QString expected = QString::fromStdString(
          "Abgebrochen – angefangenes Album auf dem Stick behalten als „" + made[0] + "“");
      EXPECT_EQ(w.copy_status_text(), expected);
      ASSERT_TRUE(QTest::qWaitFor([&] { return item("copyOutcomeText") != nullptr; }, kWaitMs));
      EXPECT_EQ(item("copyOutcomeText")->property("text").toString(), expected);
    }
  }
}

}  // namespace
}  // namespace korvendal::gui

// The completeness check: rclone serves the event folders as Nextcloud would, the fake service
// lists the stick's album folders, and the status line says what is missing.
#include <QTest>
#include <algorithm>
#include <stdexcept>

#include "fakes/fake_nextcloud.hpp"
#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using testing::write_file;

const records::UsbInfo kStick{"/dev/sdb1", "/run/media/korvendal/STICK/", "vfat"};

event::EventFolder dated(std::string album, std::string path, std::uint32_t day) {
  event::EventFolder e;
  e.folder_name = album;
  e.album_name = std::move(album);
  e.date = event::Date{2024, 3, day};
  e.path = std::move(path);
  return e;
}

ipc::resp::StickItems items(std::vector<records::FreeItem> list) {
  return ipc::resp::StickItems{std::move(list)};
}

// The stick's top level as the service lists it (sizes do not matter to the check).
fakes::ServiceStep top_level(const std::vector<std::string>& names,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  std::vector<records::FreeItem> list;
  for (const std::string& n : names) list.push_back({n, 1});
  return FakeService::reply(items(std::move(list)), delay);
}

constexpr const char* kRoot = "/run/media/korvendal/STICK/";

class CompletenessTest : public testing::GuiFixture {
 protected:
  void SetUp() override {
    GuiFixture::SetUp();
    svc_ = &start_service();
    svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{kStick}})});
  }
  void TearDown() override {
    session_.reset();
    dav_.reset();
    GuiFixture::TearDown();
  }
  // The event tree: one album complete on the stick, one short of a file.
  void serve_events() {
    const auto root = dir_ / "nc";
    write_file(root / "GD/2024/2024-03-10 Abend/Abend.json", "{}");
    write_file(root / "GD/2024/2024-03-10 Abend/01.mp3", "abc");
    write_file(root / "GD/2024/2024-03-10 Abend/Teil 2/02.MP3", "12345");
    write_file(root / "GD/2024/2024-03-10 Abend/cover.jpg", "bild");
    write_file(root / "GD/2024/2024-03-17 Morgen/Morgen.json", "{}");
    write_file(root / "GD/2024/2024-03-17 Morgen/a.mp3", "aa");
    write_file(root / "GD/2024/2024-03-17 Morgen/b.flac", "bbbb");
    auto dav = fakes::RcloneWebdav::start(root.string(), "anna", "geheim");
    if (!dav) throw std::runtime_error(dav.error());
    dav_ = std::move(*dav);
  }
  config::Config account(bool with_password) {
    config::Config cfg;
    cfg.nextcloud.server_url = dav_ ? dav_->base_url() : "http://127.0.0.1:9";
    cfg.nextcloud.username = "anna";
    if (with_password) cfg.nextcloud.app_password = "geheim";
    return cfg;
  }
  AppWindow& start(const config::Config& cfg) {
    svc_->script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
    auto s = GuiSession::start();
    if (!s) throw std::runtime_error(s.error());
    session_ = std::move(*s);
    // The start-up's event-list load writes the status line once it ends: wait for it, so that
    // it does not overwrite a check's result.
    AppWindow& w = session_->window();
    (void)testing::wait_until(
        [&w] { return !w.status_text().isEmpty() && w.status_text() != "Lade aus Nextcloud …"; },
        10'000);
    return w;
  }
  GuiState& state() { return *session_->controller().shared.state; }
  // ListStick requests after the start-up, their roots in order.
  std::vector<std::string> stick_roots() const {
    std::vector<std::string> roots;
    for (const std::string& line : svc_->request_lines()) {
      auto r = ipc::parse_request(line);
      if (!r) continue;
      if (const auto* l = std::get_if<ipc::req::ListStick>(&*r)) roots.push_back(l->root);
    }
    return roots;
  }

  FakeService* svc_ = nullptr;
  std::unique_ptr<fakes::RcloneWebdav> dav_;
  std::unique_ptr<GuiSession> session_;
};

TEST_F(CompletenessTest, CompleteShortAndUnreadableAlbums) {
  serve_events();
  // The complete album (non-audio files ignored on both sides), then the short one.
  svc_->script("ListStick",
               {top_level({"2024-03-10 Abend", "2024-03-17 Morgen", "2024-03-31 Fehlt", "Musik"}),
                FakeService::reply(
                    items({{"01.mp3", 3}, {"02.MP3", 5}, {"cover.jpg", 4}, {"Abend.json", 2}})),
                FakeService::reply(items({{"a.mp3", 2}}))});
  AppWindow& w = start(account(true));
  // Each type keeps its own list; every type counts, in type order.
  state().type_events = {
      {dated("Abend", "/GD/2024/2024-03-10 Abend/", 10),
       dated("Morgen", "GD/2024/2024-03-17 Morgen", 17), dated("Nicht kopiert", "/GD/x", 24)},
      {dated("Fehlt", "/GD/2024/2024-03-31 Fehlt", 31)}};
  QStringList shown;
  QObject::connect(&w, &AppWindow::status_text_changed, [&] { shown.push_back(w.status_text()); });
  w.check_completeness();
  EXPECT_EQ(w.status_text(), "Prüfe Vollständigkeit …");
  KV_WAIT_TRUE(!w.status_text().startsWith("Prüfe"), 30'000);
  EXPECT_TRUE(shown.contains("Prüfe Vollständigkeit (3 Termine) …"))
      << shown.join(" | ").toStdString();
  EXPECT_EQ(w.status_text(),
            "Vollständigkeit: 2 von 3 unvollständig – 2024-03-17 Morgen (1/2 Dateien), "
            "2024-03-31 Fehlt (Quelle nicht lesbar)");
  EXPECT_EQ(stick_roots(),
            (std::vector<std::string>{kRoot, "/run/media/korvendal/STICK/2024-03-10 Abend",
                                      "/run/media/korvendal/STICK/2024-03-17 Morgen"}));
}

// Right after a copy the names the 5 s refresh last brought may not hold the event just copied:
// the check reads the stick as it is now.
TEST_F(CompletenessTest, TheStickIsReadAsItIsNotAsLastListed) {
  serve_events();
  svc_->script("ListStick", {top_level({"2024-03-10 Abend"}),
                             FakeService::reply(items({{"01.mp3", 3}, {"02.MP3", 5}}))});
  AppWindow& w = start(account(true));
  state().type_events = {{dated("Abend", "/GD/2024/2024-03-10 Abend", 10)}};
  state().stick_names = {"Musik"};  // listed before the copy
  w.check_completeness();
  KV_WAIT_TRUE(!w.status_text().startsWith("Prüfe"), 30'000);
  EXPECT_EQ(w.status_text(), "Vollständigkeit: alle 1 kopierten Termine vollständig. ✓");
  EXPECT_EQ(stick_roots(),
            (std::vector<std::string>{kRoot, "/run/media/korvendal/STICK/2024-03-10 Abend"}));
}

TEST_F(CompletenessTest, AllCompleteAndSameCountWithATruncatedFile) {
  serve_events();
  svc_->script("ListStick", {top_level({"2024-03-10 Abend"}),
                             FakeService::reply(items({{"01.mp3", 3}, {"02.MP3", 5}}))});
  AppWindow& w = start(account(true));
  state().type_events = {{dated("Abend", "/GD/2024/2024-03-10 Abend", 10)}};
  w.check_completeness();
  KV_WAIT_TRUE(!w.status_text().startsWith("Prüfe"), 30'000);
  EXPECT_EQ(w.status_text(), "Vollständigkeit: alle 1 kopierten Termine vollständig. ✓");
  // Same number of files, one byte short: reported.
  svc_->script("ListStick", {top_level({"2024-03-10 Abend"}),
                             FakeService::reply(items({{"01.mp3", 3}, {"02.MP3", 4}}))});
  w.check_completeness();
  KV_WAIT_TRUE(!w.status_text().startsWith("Prüfe"), 30'000);
  EXPECT_EQ(w.status_text(),
            "Vollständigkeit: 1 von 1 unvollständig – 2024-03-10 Abend (2/2 Dateien)");
}

TEST_F(CompletenessTest, NothingComparedIsUncheckable) {
  serve_events();
  AppWindow& w = start(account(true));
  svc_->script("ListStick", {top_level({"2024-03-31 Fehlt"})});
  // Every source fails: the report has entries, but nothing was compared.
  state().type_events = {{dated("Fehlt", "/GD/weg", 31)}};
  w.check_completeness();
  KV_WAIT_TRUE(!w.status_text().startsWith("Prüfe"), 30'000);
  EXPECT_EQ(w.status_text(), "Vollständigkeit: nicht prüfbar (keine Verbindung?).");
  EXPECT_EQ(stick_roots(), std::vector<std::string>{kRoot});
}

TEST_F(CompletenessTest, WithoutAppPasswordNothingIsListed) {
  svc_->script("ListStick", {top_level({"2024-03-10 Abend"})});
  AppWindow& w = start(account(false));
  state().type_events = {{dated("Abend", "/GD/2024/2024-03-10 Abend", 10)}};
  w.check_completeness();
  KV_WAIT_TRUE(!w.status_text().startsWith("Prüfe"), 30'000);
  EXPECT_EQ(w.status_text(), "Vollständigkeit: nicht prüfbar (keine Verbindung?).");
  // Only the stick's top level was read: no album folder.
  EXPECT_EQ(stick_roots(), std::vector<std::string>{kRoot});
}

TEST_F(CompletenessTest, NoStickNoCopiedEventOrNoListingIsSaid) {
  svc_->script("ListStick", {top_level({"Abend", "2024-03-11 Abend"})});
  AppWindow& w = start(account(true));
  const auto check = [&w] {
    w.check_completeness();
    EXPECT_EQ(w.status_text(), "Prüfe Vollständigkeit …");
    KV_WAIT_TRUE(w.status_text() != "Prüfe Vollständigkeit …", 10'000);
  };
  state().type_events = {{dated("Abend", "/GD/a", 10)}, {}};
  check();
  EXPECT_EQ(w.status_text(), "Vollständigkeit: keine kopierten Veranstaltungen gefunden.");
  // An event without a path is no candidate either.
  svc_->script("ListStick", {top_level({"2024-03-10 Abend"})});
  state().type_events = {{dated("Abend", "", 10)}};
  check();
  EXPECT_EQ(w.status_text(), "Vollständigkeit: keine kopierten Veranstaltungen gefunden.");
  // The stick cannot be read: the service's words, not taken for an empty stick.
  svc_->script("ListStick", {FakeService::error("Eingabe-/Ausgabefehler")});
  check();
  EXPECT_EQ(w.status_text(), "Vollständigkeit: Dienst meldet: Eingabe-/Ausgabefehler");
  svc_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{})});
  check();
  EXPECT_EQ(w.status_text(), "Vollständigkeit: kein USB-Speicher.");
}

// What the service did not give is never taken for files missing on the stick or for missing
// credentials: an album folder it did not list ends the check with its state, and so does the
// configuration it did not give (the source is complete and the stick holds the album).
TEST_F(CompletenessTest, WhatTheServiceDidNotGiveIsSaidAsItsState) {
  serve_events();
  struct Case {
    const char* what;
    bool album_fails;  // else the configuration of the check
    fakes::ServiceStep step;
    const char* said;
  };
  const Case cases[] = {
      {"album folder refused", true, FakeService::error("Testfehler"),
       "Vollständigkeit: Dienst meldet: Testfehler"},
      {"album folder silent", true, FakeService::never_answer(),
       "Vollständigkeit: Dienst antwortet nicht."},
      {"configuration refused", false, FakeService::error("Testfehler"),
       "Vollständigkeit: Dienst meldet: Testfehler"},
      {"configuration silent", false, FakeService::never_answer(),
       "Vollständigkeit: Dienst antwortet nicht."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    svc_->script("ListStick", {top_level({"2024-03-10 Abend"}),
                               c.album_fails ? c.step : FakeService::reply(items({}))});
    AppWindow& w = start(account(true));
    state().type_events = {{dated("Abend", "/GD/2024/2024-03-10 Abend", 10)}};
    if (!c.album_fails) svc_->script("GetConfig", {c.step});
    w.check_completeness();
    KV_WAIT_EQ(w.status_text(), QString::fromUtf8(c.said), 30'000);
    session_.reset();
  }
}

// Two presses: the later check read the stick later, so only its result is shown, even when the
// earlier one ends after it.
TEST_F(CompletenessTest, TwoPressesOnlyTheLaterCheckIsShown) {
  serve_events();
  svc_->script("ListStick", {top_level({"2024-03-10 Abend"}, std::chrono::milliseconds(1500)),
                             top_level({"2024-03-10 Abend"}),
                             FakeService::reply(items({{"01.mp3", 3}, {"02.MP3", 5}})),
                             FakeService::reply(items({}))});
  AppWindow& w = start(account(true));
  state().type_events = {{dated("Abend", "/GD/2024/2024-03-10 Abend", 10)}};
  w.check_completeness();
  KV_WAIT_TRUE(stick_roots().size() == 1, 10'000);
  w.check_completeness();
  const QString later("Vollständigkeit: alle 1 kopierten Termine vollständig. ✓");
  KV_WAIT_EQ(w.status_text(), later, 30'000);
  // The earlier check ends with the empty album folder: dropped.
  KV_WAIT_TRUE(stick_roots().size() == 4, 30'000);
  testing::settle();  // and its end handed back
  EXPECT_EQ(w.status_text(), later);
}

// An album the check found short of files is not shown as copied, although its folder is on the
// stick, until a later check finds it whole.
TEST_F(CompletenessTest, AnIncompleteAlbumIsNotShownAsCopiedUntilWhole) {
  serve_events();
  svc_->script("ListStick",
               {top_level({"2024-03-17 Morgen"}), FakeService::reply(items({{"a.mp3", 2}}))});
  config::Config cfg = account(true);
  cfg.event_types = {{"Gottesdienste", "GD", "", config::ViewMode::All}};
  AppWindow& w = start(cfg);
  state().type_events = {{dated("Morgen", "/GD/2024/2024-03-17 Morgen", 17)}};
  state().stick_names = {"2024-03-17 Morgen"};
  gui_rebuild_event_list(session_->controller());
  const auto copied = [&w] {
    const auto rows = w.event_rows_list();
    return rows.size() == 1 && rows.front().copied;
  };
  ASSERT_TRUE(copied());
  w.check_completeness();
  KV_WAIT_EQ(w.status_text(),
             QString("Vollständigkeit: 1 von 1 unvollständig – 2024-03-17 Morgen (1/2 Dateien)"),
             30'000);
  EXPECT_FALSE(copied());
  svc_->script("ListStick", {top_level({"2024-03-17 Morgen"}),
                             FakeService::reply(items({{"a.mp3", 2}, {"b.flac", 4}}))});
  w.check_completeness();
  KV_WAIT_EQ(w.status_text(), QString("Vollständigkeit: alle 1 kopierten Termine vollständig. ✓"),
             30'000);
  EXPECT_TRUE(copied());
}

// A format takes the stick's albums: the header no longer names one of them as incomplete, and a
// check still under way when the format starts writes nothing afterwards.
TEST_F(CompletenessTest, AFormatClearsTheResult) {
  serve_events();
  svc_->script("ListStick",
               {top_level({"2024-03-17 Morgen"}), FakeService::reply(items({{"a.mp3", 2}}))});
  svc_->script("FormatUsb", {FakeService::reply(ipc::resp::Formatted{"Formatiert: /dev/sdb1"},
                                                std::chrono::milliseconds(300))});
  AppWindow& w = start(account(true));
  state().type_events = {{dated("Morgen", "/GD/2024/2024-03-17 Morgen", 17)}};
  w.check_completeness();
  const QString incomplete(
      "Vollständigkeit: 1 von 1 unvollständig – 2024-03-17 Morgen (1/2 Dateien)");
  KV_WAIT_EQ(w.status_text(), incomplete, 30'000);
  w.confirm_format_usb();
  EXPECT_EQ(w.status_text(), "");
  KV_WAIT_TRUE(!w.format_running(), 10'000);
  EXPECT_EQ(w.usb_action_text(), "Formatiert: /dev/sdb1");
  EXPECT_EQ(w.status_text(), "");

  // A check that reads the stick slowly, then a format: its result never arrives.
  svc_->script("ListStick", {top_level({"2024-03-17 Morgen"}, std::chrono::milliseconds(800))});
  const auto album_reads = [this] {
    return std::ranges::count(stick_roots(), std::string(kRoot) + "2024-03-17 Morgen");
  };
  w.check_completeness();
  w.confirm_format_usb();
  EXPECT_EQ(w.status_text(), "");
  KV_WAIT_TRUE(!w.format_running(), 10'000);
  KV_WAIT_TRUE(album_reads() == 2, 10'000);
  testing::settle();  // the check's end handed back
  EXPECT_EQ(w.status_text(), "");
}

}  // namespace
}  // namespace korvendal::gui

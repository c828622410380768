// The event list and the event detail page of the controller, headless, with the real window
// object, a fake service for the configuration and rclone serving a Nextcloud-shaped archive.
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "config/event_cache.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "gui/event_list.hpp"
#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using testing::write_file;

constexpr const char* kUser = "anna";
constexpr const char* kPassword = "geheim";

// Three types (month, year and all views), several years, month folders, a holiday, Sundays,
// an undated event and an event folder with audio files, a trigger file and a picture.
void write_archive(const std::filesystem::path& root) {
  for (const char* f : {
           "Gottesdienste/2025/03/2025-03-09 Abend/Predigt.json",
           "Gottesdienste/2025/03/2025-03-09 Abend/b-Lied.mp3",
           "Gottesdienste/2025/03/2025-03-09 Abend/A-Eingang.MP3",
           "Gottesdienste/2025/03/2025-03-09 Abend/Teil 2/C-Segen.ogg",
           "Gottesdienste/2025/03/2025-03-09 Abend/cover.jpg",
           "Gottesdienste/2025/04/2025-04-13 Morgen/Palmsonntag.json",
           "Gottesdienste/2025/04/2025-04-18 Morgen/Karfreitag.json",
           "Gottesdienste/2025/04/2025-04-20 Morgen/Ostern.json",
           "Gottesdienste/2025/04/2025-04-20b Abend/Osterabend.json",
           "Gottesdienste/2024/12/2024-12-24 Abend/Christvesper.json",
           "Gottesdienste/Sonstiges/Andacht/Andacht.json",
           "Konferenzen/2025/2025-04-20 Tagung/Frühjahr.json",
           "Konferenzen/2023/2023-10-01 Tagung/Herbst.json",
           "Jugend/Freizeit/Zeltlager.json",
       })
    write_file(root / f, "");
  // A slow folder to list: many sub-folders, each its own request.
  write_file(root / "Gottesdienste/2025/03/2025-03-02 Morgen/Lang.json", "");
  for (int i = 0; i < 40; ++i)
    write_file(root / fmt::format("Gottesdienste/2025/03/2025-03-02 Morgen/T{:02}/x.mp3", i), "");
}

config::Config archive_config(const std::string& server_url) {
  config::Config cfg;
  cfg.nextcloud.server_url = server_url;
  cfg.nextcloud.username = kUser;
  cfg.nextcloud.app_password = kPassword;
  cfg.event_types = {{"Gottesdienste", "Gottesdienste", "", config::ViewMode::Month},
                     {"Konferenzen", "Konferenzen", "", config::ViewMode::Year},
                     {"Jugend", "Jugend", "", config::ViewMode::All}};
  cfg.holidays = {{"Karfreitag", "2025-04-18", true},
                  {"Ostersonntag", "2025-04-20", true},
                  {"Abgeschaltet", "2025-03-09", false}};
  return cfg;
}

struct Shown {
  std::string day, daytime, title;
  bool copied, holiday, sunday;
  bool operator==(const Shown&) const = default;
};
std::vector<Shown> shown(const AppWindow& w) {
  std::vector<Shown> out;
  for (const EventRow& r : w.event_rows_list())
    out.push_back({r.day, r.daytime, r.title, r.copied, r.holiday, r.sunday});
  return out;
}
std::vector<std::string> titles(const AppWindow& w) {
  std::vector<std::string> out;
  for (const EventRow& r : w.event_rows_list()) out.push_back(r.title);
  return out;
}

class EventListTest : public testing::GuiFixture {
 protected:
  void SetUp() override {
    GuiFixture::SetUp();
    archive_ = dir_ / "archive";
    write_archive(archive_);
    // No directory cache: a test adds folders while rclone serves.
    auto s = fakes::RcloneWebdav::start(archive_.string(), kUser, kPassword, std::nullopt,
                                        {"--dir-cache-time", "0s"});
    ASSERT_TRUE(s) << s.error();
    rclone_ = std::move(*s);
  }
  void TearDown() override {
    session_.reset();
    rclone_.reset();
    GuiFixture::TearDown();
  }
  // Serves `cfg` to every GetConfig.
  void serve_config(const config::Config& cfg) {
    auto& svc = service_ ? *service_ : start_service();
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  }
  AppWindow& start() {
    auto s = GuiSession::start();
    if (!s) throw std::runtime_error(s.error());
    session_ = std::move(*s);
    return session_->window();
  }
  // Waits until the first load was applied (its status text replaces the start text).
  void wait_loaded(AppWindow& w) { KV_WAIT_TRUE(w.status_text() != "Lade aus Nextcloud …", 30000); }
  GuiState& state() { return *session_->controller().shared.state; }
  // An events cache file holding one "Gottesdienste" event titled `title`.
  bool cache_one_event(const std::string& title) {
    config::EventCache cache;
    event::EventFolder e;
    e.folder_name = e.album_name = title;
    e.path = "Gottesdienste/x";
    cache.insert("Gottesdienste", {e});
    return cache.save(nextcloud::event_list_files(config_file_).events).has_value();
  }
  const config::EventCache cache_file() {
    return config::EventCache::load(nextcloud::event_list_files(config_file_).events);
  }

  std::filesystem::path archive_;
  std::unique_ptr<fakes::RcloneWebdav> rclone_;
  std::unique_ptr<GuiSession> session_;
};

TEST_F(EventListTest, LoadFillsEachTypeAndTheFiltersChooseTheRows) {
  serve_config(archive_config(rclone_->base_url()));
  AppWindow& w = start();
  wait_loaded(w);
  EXPECT_EQ(w.status_text(), "Aktualisiert.");
  // Years of the first type only, newest first; the 2023 conference does not count.
  EXPECT_EQ(w.year_names(), (QStringList{"2025", "2024"}));
  EXPECT_EQ(w.year_index(), 0);
  EXPECT_TRUE(w.period_filter_visible());
  EXPECT_TRUE(w.month_filter_visible());

  w.set_month_index(3);
  w.rebuild_event_list("April");
  // Newest first; on the same date the event without a sort letter first. The holiday beats
  // nothing: both marks are set, the row colour picks the holiday.
  EXPECT_EQ(shown(w), (std::vector<Shown>{
                          {"20", "Morgen", "Ostern", false, true, true},
                          {"20", "Abend", "Osterabend", false, true, true},
                          {"18", "Morgen", "Karfreitag", false, true, false},
                          {"13", "Morgen", "Palmsonntag", false, false, true},
                      }));
  // A stick entry marks its event as copied at the next 300 ms tick.
  session_->controller().shared.stick_names->put({"2025-04-20 Ostern", "Andacht"});
  KV_WAIT_EQ(w.event_rows_list()[0].copied, true, 5000);
  EXPECT_FALSE(w.event_rows_list()[1].copied);

  // A disabled holiday is no holiday: 2025-03-09 is a Sunday.
  w.rebuild_event_list("März");
  EXPECT_EQ(titles(w), (std::vector<std::string>{"Predigt", "Lang"}));
  EXPECT_FALSE(w.event_rows_list()[0].holiday);
  EXPECT_TRUE(w.event_rows_list()[0].sunday);
  w.rebuild_event_list("Maerz");
  EXPECT_TRUE(w.event_rows_list().empty());

  // The year view of the second type: no day, daytime or marks; the year choice still counts.
  w.select_event_type(1);
  EXPECT_EQ(w.selected_type_index(), 1);
  EXPECT_TRUE(w.period_filter_visible());
  EXPECT_FALSE(w.month_filter_visible());
  EXPECT_EQ(shown(w), (std::vector<Shown>{{"", "", "Frühjahr", false, false, false}}));
  w.select_year_filter("2023");
  EXPECT_EQ(titles(w), (std::vector<std::string>{"Herbst"}));

  // A third type shows its own events, all of them.
  w.select_event_type(2);
  EXPECT_FALSE(w.period_filter_visible());
  EXPECT_EQ(titles(w), (std::vector<std::string>{"Zeltlager"}));

  // The cache holds every type's last listing.
  const auto cache = cache_file();
  for (const char* type : {"Gottesdienste", "Konferenzen", "Jugend"})
    EXPECT_NE(cache.get(type), nullptr) << type;
}

// A type added and a holiday switched off on the settings page show in the main page as soon as
// it shows again: the new type's events are loaded from Nextcloud, Karfreitag loses its colour,
// and the types that were there keep their lists.
TEST_F(EventListTest, TypesAndHolidaysSavedInTheSettingsShowWithoutARestart) {
  auto cfg = archive_config(rclone_->base_url());
  const config::EventType added = cfg.event_types[1];  // Konferenzen
  cfg.event_types.erase(cfg.event_types.begin() + 1);
  serve_config(cfg);
  service_->script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
  AppWindow& w = start();
  wait_loaded(w);
  ASSERT_EQ(w.event_type_names(), (QStringList{"Gottesdienste", "Jugend"}));
  w.set_month_index(3);
  w.rebuild_event_list("April");
  ASSERT_EQ(titles(w)[2], "Karfreitag");
  ASSERT_TRUE(w.event_rows_list()[2].holiday);

  w.open_settings();
  testing::settle();
  w.settings_login("");
  testing::settle();
  ASSERT_TRUE(w.settings_unlocked());
  w.add_event_type(QString::fromStdString(added.name), QString::fromStdString(added.nextcloud_path),
                   "");
  testing::settle();
  w.toggle_holiday(0);
  testing::settle();  // Karfreitag off
  ASSERT_EQ(w.settings_status_text(), "Gespeichert.");
  // The service now hands out what was stored.
  cfg.event_types.push_back({added.name, added.nextcloud_path, "", config::ViewMode::Month});
  cfg.holidays[0].enabled = false;
  serve_config(cfg);
  w.leave_settings();

  EXPECT_EQ(w.event_type_names(), (QStringList{"Gottesdienste", "Jugend", "Konferenzen"}));
  EXPECT_EQ(titles(w)[2], "Karfreitag");
  EXPECT_FALSE(w.event_rows_list()[2].holiday);
  EXPECT_TRUE(w.event_rows_list()[0].holiday);  // Ostersonntag stays a holiday
  // The new type in its month view: April 2025 holds one conference.
  w.select_event_type(2);
  KV_WAIT_EQ(titles(w), std::vector<std::string>{"Frühjahr"}, 30000);
  w.select_event_type(1);
  EXPECT_EQ(titles(w), std::vector<std::string>{"Zeltlager"});
}

// Settings saved while the service is stopped go into the kiosk user's file built on what the
// page showed, account included: "⟳ Aktualisieren" then still lists the events (the load falls
// back to that file) instead of "Keine Daten – Zugangsdaten/Zuordnung prüfen.".
TEST_F(EventListTest, SettingsSavedWithTheServiceStoppedKeepTheAccountForTheList) {
  serve_config(archive_config(rclone_->base_url()));
  AppWindow& w = start();
  wait_loaded(w);
  w.open_settings();
  testing::settle();
  w.settings_login("");
  testing::settle();
  ASSERT_TRUE(w.settings_unlocked());
  service_.reset();  // the service stops
  w.set_settings_concurrency(2);
  w.save_settings(w.settings_nextcloud_url(), w.settings_cache_path());
  KV_WAIT_EQ(
      w.settings_status_text(),
      QStringLiteral("Nur auf diesem Rechner gespeichert, weil der Dienst nicht erreichbar war."),
      10'000);
  w.leave_settings();
  w.set_status_text("");
  w.refresh_events();
  KV_WAIT_TRUE(w.status_text() != "Aktualisiere …" && w.status_text() != "", 30000);
  EXPECT_EQ(w.status_text(), "Aktualisiert.");
  const auto file = config::load_config(config_file_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->nextcloud.username, kUser);
  EXPECT_EQ(file->concurrency_limit, 2);
}

TEST_F(EventListTest, ALoadThatFindsNothingKeepsTheShownList) {
  // The cached list is shown at start; the server then cannot be reached.
  ASSERT_TRUE(cache_one_event("Aus dem Cache"));
  auto cfg = archive_config("http://127.0.0.1:" + std::to_string(fakes::free_loopback_port()));
  cfg.event_types[0].view_mode = config::ViewMode::All;
  serve_config(cfg);
  AppWindow& w = start();
  KV_WAIT_EQ(titles(w), std::vector<std::string>{"Aus dem Cache"}, 5000);
  KV_WAIT_EQ(w.status_text(), QString("Keine Daten – Zugangsdaten/Zuordnung prüfen."), 60000);
  EXPECT_EQ(titles(w), std::vector<std::string>{"Aus dem Cache"});
  // "⟳ Aktualisieren" says so at once, and its empty result keeps the list too.
  w.refresh_events();
  EXPECT_EQ(w.status_text(), "Aktualisiere …");
  KV_WAIT_EQ(w.status_text(), QString("Keine Daten – Zugangsdaten/Zuordnung prüfen."), 60000);
  EXPECT_EQ(titles(w), std::vector<std::string>{"Aus dem Cache"});
  // The cache file still holds the list (nothing was listed, nothing replaced).
  EXPECT_NE(cache_file().get("Gottesdienste"), nullptr);
}

// The cached list is read beside the window's set-up and is in the list when the first frame is
// drawn, without waiting for a timer; the server cannot be reached, so it is the cache's.
TEST_F(EventListTest, TheCachedListIsInTheFirstFrame) {
  ASSERT_TRUE(cache_one_event("Aus dem Cache"));
  auto cfg = archive_config("http://127.0.0.1:" + std::to_string(fakes::free_loopback_port()));
  cfg.event_types[0].view_mode = config::ViewMode::All;
  serve_config(cfg);
  AppWindow& w = start();
  std::optional<std::vector<std::string>> at_first_frame;
  // Before the frame's items are synchronised: what the frame shows. The UI thread waits
  // meanwhile, so the rows are read safely from there too.
  const auto probe = QObject::connect(
      session_->quick_window(), &QQuickWindow::beforeSynchronizing, &w,
      [&] {
        if (!at_first_frame) at_first_frame = titles(w);
      },
      Qt::DirectConnection);
  bool swapped = false;
  const auto frame = QObject::connect(session_->quick_window(), &QQuickWindow::frameSwapped, &w,
                                      [&swapped] { swapped = true; });
  session_->quick_window()->show();
  KV_WAIT_TRUE(swapped, 10000);
  QObject::disconnect(probe);
  QObject::disconnect(frame);
  ASSERT_TRUE(at_first_frame.has_value());
  EXPECT_EQ(*at_first_frame, std::vector<std::string>{"Aus dem Cache"});
}

// A reload whose configuration read finds the service silent (or gone, with no file of this
// machine) keeps the list and says that the service did not answer, never that the credentials
// are wrong; the next reload once the service answers puts the header right.
TEST_F(EventListTest, AReloadWithoutTheServicesConfigurationKeepsTheListAndSaysWhy) {
  const config::Config cfg = archive_config(rclone_->base_url());
  serve_config(cfg);
  AppWindow& w = start();
  wait_loaded(w);
  ASSERT_EQ(w.status_text(), "Aktualisiert.");
  w.select_event_type(2);  // all of its events in one list
  const auto rows = shown(w);
  ASSERT_FALSE(rows.empty());
  struct Case {
    const char* what;
    bool hung;
    const char* status;
  };
  const Case cases[] = {
      {"hung", true, "Dienst antwortet nicht – Liste nicht aktualisiert."},
      {"stopped", false, "Dienst nicht erreichbar – Liste nicht aktualisiert."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    service_.reset();
    if (k.hung) start_service().script("GetConfig", {FakeService::never_answer()});
    w.refresh_events();
    KV_WAIT_EQ(w.status_text(), QString::fromUtf8(k.status), 10000);
    EXPECT_EQ(shown(w), rows);
    service_.reset();
    serve_config(cfg);
    w.refresh_events();
    KV_WAIT_EQ(w.status_text(), QString("Aktualisiert."), 30000);
    EXPECT_EQ(shown(w), rows);
  }
}

// The cached list comes first and never replaces what
// Nextcloud answered, however fast the server is.
TEST_F(EventListTest, TheCachedListNeverReplacesTheServersAnswer) {
  ASSERT_TRUE(cache_one_event("Aus dem Cache"));
  auto cfg = archive_config(rclone_->base_url());
  cfg.event_types[0].view_mode = config::ViewMode::All;
  serve_config(cfg);
  AppWindow& w = start();
  auto has = [&w](const std::string& title) {
    const auto t = titles(w);
    return std::find(t.begin(), t.end(), title) != t.end();
  };
  KV_WAIT_TRUE(has("Ostern"), 30000);
  // Every load has ended, and what they sent is applied.
  testing::settle();
  gui_apply_loaded(session_->controller());
  EXPECT_TRUE(has("Ostern"));
  EXPECT_FALSE(has("Aus dem Cache"));
}

// The cached lists, a quick answer from the server and new stick entries that arrive between two
// ticks give one rebuild; the status line says what the last load found.
TEST_F(EventListTest, WhatArrivesBetweenTwoTicksGivesOneRebuild) {
  auto cfg = archive_config(rclone_->base_url());
  cfg.event_types[0].view_mode = config::ViewMode::All;
  serve_config(cfg);
  AppWindow& w = start();
  wait_loaded(w);
  int rebuilds = 0;
  QObject::connect(&w, &AppWindow::event_rows_changed, [&rebuilds] { ++rebuilds; });
  const ControllerRef& ref = session_->controller().shared;
  auto one = [this](const char* title) {
    event::EventFolder e;
    e.folder_name = e.album_name = title;
    e.path = std::string("Gottesdienste/") + title;
    return EventLoad{state().type_names, EventLists{{e}, {}, {}}};
  };
  ASSERT_TRUE(ref.event_load->send(one("Aus dem Cache")));
  ASSERT_TRUE(ref.event_load->send(one("Vom Server")));
  ASSERT_TRUE(ref.event_load->send(EventLoad{state().type_names, EventLists(3)}));
  ref.stick_names->put({"Vom Server"});
  gui_apply_loaded(session_->controller());
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(shown(w), (std::vector<Shown>{{"", "", "Vom Server", true, false, false}}));
  EXPECT_EQ(w.status_text(), "Keine Daten – Zugangsdaten/Zuordnung prüfen.");
  // Nothing new: no rebuild at all.
  gui_apply_loaded(session_->controller());
  EXPECT_EQ(rebuilds, 1);
  // Stick entries alone still rebuild, once.
  ref.stick_names->put({});
  gui_apply_loaded(session_->controller());
  EXPECT_EQ(rebuilds, 2);
  EXPECT_FALSE(w.event_rows_list()[0].copied);
}

TEST_F(EventListTest, DamagedCacheFileGivesNoCrashAndTheLoadStillComes) {
  write_file(nextcloud::event_list_files(config_file_).events, "{\"entries\": [kaputt");
  serve_config(archive_config(rclone_->base_url()));
  AppWindow& w = start();
  wait_loaded(w);
  EXPECT_EQ(w.status_text(), "Aktualisiert.");
  EXPECT_NE(cache_file().get("Gottesdienste"), nullptr);
}

TEST_F(EventListTest, YearListKeepsItsPositionNotItsYear) {
  serve_config(archive_config(rclone_->base_url()));
  AppWindow& w = start();
  wait_loaded(w);
  ASSERT_EQ(w.year_names(), (QStringList{"2025", "2024"}));
  w.set_year_index(1);
  w.select_year_filter("2024");
  // A reload that adds a newer year: the index stays, so the chosen year is the one now there.
  write_file(archive_ / "Gottesdienste/2026/01/2026-01-04 Morgen/Neujahr.json", "");
  w.refresh_events();
  KV_WAIT_EQ(w.year_names(), (QStringList{"2026", "2025", "2024"}), 30000);
  EXPECT_EQ(w.year_index(), 1);
  EXPECT_EQ(state().year_filter, "2025");
}

// Notices queued before the listener wakes give one load; notices arriving during that load give
// exactly one more.
TEST_F(EventListTest, NotifyPushBurstsGiveOneLoadEach) {
  serve_config(archive_config(rclone_->base_url()));
  const auto real = default_event_loader(config_file_);
  std::mutex m;
  std::condition_variable cv;
  bool in_first = false, release = false;
  std::atomic<int> loads{0};
  EventLoader gated = [&](const std::vector<std::string>& names) {
    if (loads.fetch_add(1) == 0) {
      std::unique_lock lock(m);
      in_first = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return real(names);
  };
  auto out = std::make_shared<EventLoadChannel>();
  auto [tx, rx] = push::reload_channel();
  for (int i = 0; i < 10; ++i) tx.send();
  std::thread listener([&, rx = std::move(rx)]() mutable {
    gui_reload_listener(
        std::move(rx), out,
        std::make_shared<SharedTypeNames>(std::vector<std::string>{"Gottesdienste", "Konferenzen"}),
        gated);
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return in_first; });
  }
  for (int i = 0; i < 5; ++i) tx.send();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  { auto gone = std::move(tx); }  // every sender gone: the listener ends after its work
  listener.join();
  EXPECT_EQ(loads.load(), 2);
  int messages = 0;
  while (auto load = out->try_receive()) {
    ++messages;
    EXPECT_EQ(load->names, (std::vector<std::string>{"Gottesdienste", "Konferenzen"}));
    ASSERT_EQ(load->lists.size(), 2u);
    EXPECT_FALSE(load->lists[0].empty());
  }
  EXPECT_EQ(messages, 2);
}

TEST_F(EventListTest, TwoRacingLoadsKeepBothCacheFilesWhole) {
  serve_config(archive_config(rclone_->base_url()));
  const auto files = nextcloud::event_list_files(config_file_);
  for (int round = 0; round < 3; ++round) {
    std::thread a([&] { (void)gui_load_events({"Gottesdienste"}, config_file_); });
    std::thread b([&] { (void)gui_load_events({"Konferenzen", "Jugend"}, config_file_); });
    a.join();
    b.join();
  }
  const auto lists = config::EventCache::load(files.events);
  for (const char* type : {"Gottesdienste", "Konferenzen", "Jugend"})
    EXPECT_NE(lists.get(type), nullptr) << type;
  const auto branches = config::EventCache::load(files.branches);
  EXPECT_NE(branches.get("Gottesdienste/2024"), nullptr);
  EXPECT_NE(branches.get("Konferenzen/2023"), nullptr);
}

// --- the event detail page ----------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> items(const AppWindow& w) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const EventItemRow& r : w.event_item_rows_list()) {
    EXPECT_TRUE(r.selected);
    out.emplace_back(r.index_text, r.name);
  }
  return out;
}

TEST_F(EventListTest, RowOpensItsEventWithItsAudioFilesInByteOrder) {
  serve_config(archive_config(rclone_->base_url()));
  AppWindow& w = start();
  wait_loaded(w);
  w.set_month_index(2);
  w.rebuild_event_list("März");
  ASSERT_EQ(titles(w), (std::vector<std::string>{"Predigt", "Lang"}));

  w.show_event_items(2);  // past the end: nothing
  EXPECT_FALSE(w.event_selection_open());
  EXPECT_FALSE(state().event_selection.has_value());

  w.show_event_items(-3);  // counts as the first row
  EXPECT_TRUE(w.event_selection_open());
  EXPECT_EQ(w.event_selection_title(), "2025-03-09 Predigt");
  EXPECT_TRUE(w.event_item_rows_list().empty());
  ASSERT_TRUE(state().event_selection.has_value());
  EXPECT_EQ(*state().event_selection,
            (EventSelection{"Gottesdienste/2025/03/2025-03-09 Abend", "2025-03-09 Predigt"}));
  // Audio files only, in byte order (upper case first), sub-folders included.
  KV_WAIT_EQ(w.event_item_rows_list().size(), std::size_t{3}, 30000);
  EXPECT_EQ(items(w), (std::vector<std::pair<std::string, std::string>>{
                          {"01", "A-Eingang.MP3"}, {"02", "C-Segen.ogg"}, {"03", "b-Lied.mp3"}}));

  // "‹ Zurück" keeps the opened event as the one to copy.
  w.close_event_selection();
  EXPECT_FALSE(w.event_selection_open());
  EXPECT_TRUE(state().event_selection.has_value());
}

// A service that does not answer while the page lists its items: the page says so (never an
// empty event), and lists them once the service answers again.
// The event page while the service hangs or is stopped says so (never an empty event), and
// lists the files once the service answers again.
TEST_F(EventListTest, TheItemPageWaitsForAHungServiceAndFillsWhenItAnswers) {
  const config::Config cfg = archive_config(rclone_->base_url());
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "hung");
    serve_config(cfg);
    AppWindow& w = start();
    wait_loaded(w);
    w.rebuild_event_list("März");
    ASSERT_EQ(titles(w), (std::vector<std::string>{"Predigt", "Lang"}));
    if (stopped)
      service_.reset();
    else
      service_->script("GetConfig", {FakeService::never_answer()});
    w.show_event_items(0);
    KV_WAIT_TRUE(w.event_items_status_text().startsWith(stopped ? "Dienst nicht erreichbar: "
                                                                : "Dienst antwortet nicht: "),
                 30000);
    EXPECT_TRUE(w.event_item_rows_list().empty());
    // The service answers again: the panel's next refresh brings the items.
    serve_config(cfg);
    service_->script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
    gui_refresh_sticks(session_->controller().shared);
    KV_WAIT_EQ(w.event_item_rows_list().size(), std::size_t{3}, 30000);
    EXPECT_EQ(w.event_items_status_text(), "");
    session_.reset();
  }
}

TEST_F(EventListTest, ALateListingForAnotherEventIsDropped) {
  serve_config(archive_config(rclone_->base_url()));
  AppWindow& w = start();
  wait_loaded(w);
  w.rebuild_event_list("März");
  ASSERT_EQ(titles(w), (std::vector<std::string>{"Predigt", "Lang"}));
  // The long folder (40 sub-folders) is opened first and finishes last.
  w.show_event_items(1);
  w.close_event_selection();
  w.show_event_items(0);
  KV_WAIT_EQ(w.event_item_rows_list().size(), std::size_t{3}, 30000);
  // The long folder's listing has ended and been handed back.
  testing::settle();
  EXPECT_EQ(w.event_item_rows_list().size(), 3u);
  EXPECT_EQ(w.event_item_rows_list()[0].name, "A-Eingang.MP3");
}

TEST_F(EventListTest, CopyFromThePageClosesItAndCopiesTheWholeEvent) {
  auto cfg = archive_config(rclone_->base_url());
  cfg.event_types[0].view_mode = config::ViewMode::All;
  serve_config(cfg);
  AppWindow& w = start();
  wait_loaded(w);
  // The copy start records what it was asked to copy.
  std::vector<std::pair<EventSelection, bool>> copies;
  w.set_copy_event_handler([&] {
    copies.emplace_back(state().event_selection.value_or(EventSelection{}), w.autoradio_enabled());
  });
  const auto rows = titles(w);
  const auto andacht = std::ranges::find(rows, "Andacht") - rows.begin();
  ASSERT_LT(andacht, static_cast<long>(rows.size()));
  w.set_autoradio_enabled(true);
  w.show_event_items(static_cast<int>(andacht));
  EXPECT_EQ(w.event_selection_title(), "Andacht");  // undated: the album name alone
  // Whatever the marks say, the whole event is copied.
  w.copy_selection();
  testing::settle();
  EXPECT_FALSE(w.event_selection_open());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].first, (EventSelection{"Gottesdienste/Sonstiges/Andacht", "Andacht"}));
  EXPECT_TRUE(copies[0].second);
}

}  // namespace
}  // namespace korvendal::gui

// The window start-up, the hand-back from workers and the pages chosen by the page flags, with
// the real window object and the real QML module (offscreen).
#include <QPointer>
#include <QQuickItem>
#include <QTest>
#include <stdexcept>

#include "config/event_cache.hpp"
#include "config/holidays.hpp"
#include "gui/handlers.hpp"
#include "gui/run_gui.hpp"
#include "gui_fixture.hpp"
#include "nextcloud/listing.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;

// Logs the name of every property as its change signal fires.
void watch_writes(AppWindow& w, std::shared_ptr<QStringList> log) {
#define KV_WATCH(N) QObject::connect(&w, &AppWindow::N##_changed, [log] { log->push_back(#N); });
#define KV_WATCH_P(T, N, D) KV_WATCH(N)
#define KV_WATCH_M(N, R) KV_WATCH(N)
  KV_APP_WINDOW_MEMBERS(KV_WATCH_P, KV_WATCH_M)
#undef KV_WATCH_P
#undef KV_WATCH_M
#undef KV_WATCH
}

event::EventFolder folder(const std::string& album) {
  event::EventFolder f;
  f.folder_name = album;
  f.album_name = album;
  f.path = "/GD/" + album;
  return f;
}

// Whether every message still queued is a load that found nothing (the first load without
// Nextcloud credentials may already have sent its empty lists).
bool only_empty_loads(EventLoadChannel& channel) {
  while (auto load = channel.try_receive()) {
    for (const auto& l : load->lists)
      if (!l.empty()) return false;
  }
  return true;
}

class SessionTest : public testing::GuiFixture {
 protected:
  std::unique_ptr<GuiSession> start(std::shared_ptr<QStringList> log = nullptr) {
    auto s = GuiSession::start([log](AppWindow& w) {
      if (log) watch_writes(w, log);
    });
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
};

TEST_F(SessionTest, StartUpWritesItsFirstValuesInOrder) {
  config::Config cfg;
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Month},
                     {"Konferenzen", "/KO", "", config::ViewMode::Year},
                     {"Jugend", "/JU", "", config::ViewMode::All}};
  cfg.homeassistant.button_label = "HA";
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  // The cached lists of the first and third type, and of a type the window does not show.
  config::EventCache cache;
  cache.insert("Gottesdienste", {folder("A"), folder("B")});
  cache.insert("Jugend", {folder("J")});
  cache.insert("Fremd", {folder("X")});
  ASSERT_TRUE(cache.save(nextcloud::event_list_files(config_file_).events).has_value());

  auto log = std::make_shared<QStringList>();
  auto statuses = std::make_shared<QStringList>();
  auto started = GuiSession::start([log, statuses](AppWindow& w) {
    watch_writes(w, log);
    QObject::connect(&w, &AppWindow::status_text_changed,
                     [&w, statuses] { statuses->push_back(w.status_text()); });
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  std::unique_ptr<GuiSession> s = std::move(*started);
  AppWindow& w = s->window();

  QStringList want{"browser_button_label", "status_text", "event_type_names", "month_names"};
  if (config::current_month() != 1) want.push_back("month_index");
  want.push_back("year_names");
  // The first stick label (no stick: empty) replaces the default text.
  want.push_back("storage_status_text");
  want.push_back("stick_summary_text");
  want.push_back("event_rows");
  // The cached lists follow: still within the start when they were read before it ended, else
  // at the first tick.
  ASSERT_GE(log->size(), want.size()) << log->join(' ').toStdString();
  EXPECT_EQ(log->mid(0, want.size()), want);
  ASSERT_FALSE(statuses->isEmpty());
  EXPECT_EQ(statuses->front(), "Lade aus Nextcloud …");
  EXPECT_EQ(w.browser_button_label(), "HA");
  EXPECT_EQ(w.event_type_names(), (QStringList{"Gottesdienste", "Konferenzen", "Jugend"}));
  EXPECT_EQ(w.month_names().size(), 12);
  EXPECT_EQ(w.month_names()[2], "März");
  EXPECT_EQ(w.month_index(), static_cast<int>(config::current_month()) - 1);
  EXPECT_EQ(w.stick_summary_text(), "Liste wird beim Öffnen geladen.");
  EXPECT_EQ(service_->request_names().front(), "GetConfig");

  const GuiState& st = *s->controller().shared.state;
  EXPECT_EQ(st.type_names, (std::vector<std::string>{"Gottesdienste", "Konferenzen", "Jugend"}));
  EXPECT_EQ(st.month_filter, month_names()[config::current_month() - 1]);
  EXPECT_EQ(st.year_filter, std::to_string(config::current_year()));
  // The cached lists of the first and third type, each at its own type; the type the window
  // does not show is left out.
  ASSERT_EQ(st.type_events.size(), 3u);
  KV_WAIT_TRUE(!st.type_events[0].empty() && !st.type_events[2].empty(), 60'000);
  EXPECT_EQ(st.type_events[0].size(), 2u);
  EXPECT_TRUE(st.type_events[1].empty());
  ASSERT_EQ(st.type_events[2].size(), 1u);
  EXPECT_EQ(st.type_events[2][0].album_name, "J");
}

// "Autoradio-Optimierung als Standard" reaches the window: the stored preset is known before
// the pages are built, and the first main page ticks its box from it.
TEST_F(SessionTest, TheMainPageStartsWithTheStoredCarRadioPreset) {
  for (const bool preset : {true, false}) {
    SCOPED_TRACE(preset);
    config::Config cfg;
    cfg.autoradio_default = preset;
    start_service().script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
    auto s = start();
    EXPECT_EQ(s->window().settings_autoradio_default(), preset);
    EXPECT_EQ(s->window().autoradio_enabled(), preset);
    s.reset();
    service_.reset();
  }
}

// A service that takes the connections and never answers: the window is built at once (the first
// frame never waits for the service), and takes the configuration when the service answers.
TEST_F(SessionTest, AHungServiceNeverHoldsTheStart) {
  using namespace std::chrono_literals;
  service_timeouts().quick = 10s;
  FakeService& hung = start_service();
  hung.script("GetConfig", {FakeService::never_answer()});
  hung.script("ListUsb", {FakeService::never_answer()});
  QElapsedTimer t;
  t.start();
  auto s = start();
  // Far below the 10 s the service could hold each request, with room for a slow machine.
  EXPECT_LT(t.elapsed(), 5000);
  AppWindow& w = s->window();
  EXPECT_EQ(w.browser_button_label(), "\U0001F310 Browser");

  config::Config cfg;
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Month},
                     {"Jugend", "/JU", "", config::ViewMode::All}};
  cfg.homeassistant.button_label = "HA";
  cfg.autoradio_default = true;
  service_.reset();
  FakeService& back = start_service();
  back.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  back.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  // The panel's next refresh finds the service answering again.
  gui_stick_refresh_tick(s->controller());
  KV_WAIT_EQ(w.event_type_names(), (QStringList{"Gottesdienste", "Jugend"}), 20000);
  EXPECT_EQ(w.browser_button_label(), "HA");
  EXPECT_TRUE(w.autoradio_enabled());
  EXPECT_EQ(s->controller().shared.state->config_snapshot->event_types, cfg.event_types);
}

TEST_F(SessionTest, WithoutServiceOrTypesTheDefaultsApply) {
  auto s = start();
  EXPECT_EQ(s->window().event_type_names(), (QStringList{"Gottesdienste", "Konferenzen"}));
  EXPECT_EQ(s->window().browser_button_label(), "\U0001F310 Browser");
  // No cache file: nothing was sent.
  EXPECT_TRUE(only_empty_loads(*s->controller().shared.event_load));
}

TEST_F(SessionTest, FiveRepeatingTimers) {
  auto s = start();
  EXPECT_EQ(s->timer_intervals(), (std::vector<int>{300, 180'000, 5'000, 400, 400}));
}

TEST_F(SessionTest, EveryCallbackHasAHandler) {
  auto s = start();
  EXPECT_EQ(s->window().callbacks_without_handler(), QStringList{});
}

TEST_F(SessionTest, PostsAfterTheWindowIsGoneWriteNothing) {
  auto s = start();
  const WindowHandle handle = s->controller().shared.handle;
  int applied = 0;
  // Posted from a worker while the window exists, run after it is gone.
  std::thread([handle, &applied] {
    post_to_ui([handle, &applied] {
      if (AppWindow* w = handle.upgrade()) {
        w->set_status_text("spät");
        ++applied;
      }
    });
  }).join();
  QPointer<AppWindow> window = &s->window();
  s.reset();
  EXPECT_TRUE(window.isNull());
  QCoreApplication::processEvents();
  // And posted after it is gone.
  post_to_ui([handle, &applied] {
    if (handle.upgrade()) ++applied;
  });
  QCoreApplication::processEvents();
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(handle.upgrade(), nullptr);
}

TEST_F(SessionTest, HandleUpgradesOnlyOnTheUiThread) {
  auto s = start();
  const WindowHandle handle = s->controller().shared.handle;
  EXPECT_EQ(handle.upgrade(), &s->window());
  AppWindow* from_worker = &s->window();
  std::thread([&] { from_worker = handle.upgrade(); }).join();
  EXPECT_EQ(from_worker, nullptr);
}

TEST_F(SessionTest, ThrowingWorkerLeavesAnErrorTextAndALivingWindow) {
  auto s = start();
  const WindowHandle handle = s->controller().shared.handle;
  bool done = false;
  ASSERT_TRUE(run_on_worker(
      handle, "Fehler: ", []() -> int { throw std::runtime_error("Platte voll"); },
      [&done](AppWindow*, int) { done = true; },
      [handle](std::string text) {
        if (AppWindow* w = handle.upgrade()) w->set_usb_action_text(QString::fromStdString(text));
      }));
  ASSERT_TRUE(run_on_worker(
      handle, "Fehler: ", [] { throw 42; }, [&done](AppWindow*) { done = true; },
      [handle](std::string text) {
        if (AppWindow* w = handle.upgrade()) w->set_copy_status_text(QString::fromStdString(text));
      }));
  KV_WAIT_EQ(s->window().usb_action_text(), QString("Fehler: Platte voll"), 5000);
  KV_WAIT_EQ(s->window().copy_status_text(), QString("Fehler: unbekannter Fehler"), 5000);
  // The failures are handed back, and the requests count as done.
  testing::settle();
  EXPECT_FALSE(done);
  EXPECT_FALSE(s->window().gone());
}

TEST_F(SessionTest, PostedResultsRunInOrderAfterTheHandlerReturned) {
  auto s = start();
  const WindowHandle h = s->controller().shared.handle;
  QStringList seen;
  s->window().set_refresh_events_handler([h, &seen] {
    std::thread([h, &seen] {
      for (int i = 0; i < 3; ++i)
        post_to_ui([h, &seen, i] {
          if (h.upgrade()) seen.push_back(QString::number(i));
        });
    }).join();
    seen.push_back("handler");
  });
  s->window().refresh_events();
  KV_WAIT_EQ(seen.size(), 4, 5000);
  EXPECT_EQ(seen, (QStringList{"handler", "0", "1", "2"}));
}

// The page cells of the root window, in layout order.
const char* kCells[] = {"mainPageCell",     "eventSelectionPageCell", "settingsLoginPageCell",
                        "settingsPageCell", "folderPickerPageCell",   "browserPageCell"};

// Searches the visual tree (the page cells are not QObject children of the content item).
QQuickItem* find_item(QQuickItem* root, const char* name) {
  if (root->objectName() == QLatin1String(name)) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = find_item(child, name)) return found;
  return nullptr;
}

QQuickItem* cell(QQuickWindow* win, const char* name) {
  return find_item(win->contentItem(), name);
}

QStringList live_pages(QQuickWindow* win) {
  QStringList out;
  for (const char* name : kCells) {
    auto* loader = cell(win, name);
    if (loader && loader->property("item").value<QQuickItem*>()) out.push_back(name);
  }
  return out;
}

QQuickItem* page(QQuickWindow* win, const char* name) {
  auto* loader = cell(win, name);
  return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
}

// "Autoradio-Optimierung als Standard" saved on: the main page built when the settings are left
// ticks its "Für Autoradio optimieren" without a restart.
TEST_F(SessionTest, ASavedCarRadioPresetTicksTheNextMainPage) {
  config::Config cfg;
  cfg.autoradio_default = false;
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
  auto s = start();
  AppWindow& w = s->window();
  QQuickWindow* win = s->quick_window();
  auto box = [&] {
    QQuickItem* main = page(win, "mainPageCell");
    return main ? find_item(main, "autoradioCheckBox") : nullptr;
  };
  ASSERT_NE(box(), nullptr);
  EXPECT_FALSE(box()->property("checked").toBool());
  w.open_settings();
  testing::settle();
  w.settings_login("");
  testing::settle();
  ASSERT_TRUE(w.settings_unlocked());
  EXPECT_EQ(box(), nullptr);
  w.set_settings_autoradio_default(true);
  w.save_settings(w.settings_nextcloud_url(), w.settings_cache_path());
  KV_WAIT_EQ(w.settings_status_text(), QStringLiteral("Gespeichert."), 5000);
  w.leave_settings();
  ASSERT_NE(box(), nullptr);
  EXPECT_TRUE(box()->property("checked").toBool());
}

TEST_F(SessionTest, RootWindowTitleSizeAndColour) {
  auto s = start();
  QQuickWindow* win = s->quick_window();
  EXPECT_EQ(win->title(), "Korvendal");
  EXPECT_EQ(win->width(), 1024);
  EXPECT_EQ(win->height(), 600);
  EXPECT_EQ(win->color(), QColor("#15181d"));
}

TEST_F(SessionTest, PageFlagsChooseThePages) {
  auto s = start();
  AppWindow& w = s->window();
  QQuickWindow* win = s->quick_window();
  struct Case {
    const char* name;
    std::function<void()> set;
    QStringList pages;
  };
  auto reset = [&] {
    w.set_settings_mode(false);
    w.set_settings_unlocked(false);
    w.set_folder_picker_open(false);
    w.set_event_selection_open(false);
    w.set_browser_open(false);
  };
  const Case cases[] = {
      {"fresh window", [] {}, {"mainPageCell"}},
      {"event selection", [&] { w.set_event_selection_open(true); }, {"eventSelectionPageCell"}},
      {"settings login", [&] { w.set_settings_mode(true); }, {"settingsLoginPageCell"}},
      {"settings page",
       [&] {
         w.set_settings_unlocked(true);
         w.set_settings_mode(true);
       },
       {"settingsPageCell"}},
      {"folder picker replaces the settings page",
       [&] {
         w.set_settings_unlocked(true);
         w.set_settings_mode(true);
         w.set_folder_picker_open(true);
       },
       {"folderPickerPageCell"}},
      {"folder picker alone keeps the main page",
       [&] { w.set_folder_picker_open(true); },
       {"mainPageCell", "folderPickerPageCell"}},
      {"browser", [&] { w.set_browser_open(true); }, {"browserPageCell"}},
      {"two flags at once",
       [&] {
         w.set_event_selection_open(true);
         w.set_settings_mode(true);
       },
       {"eventSelectionPageCell", "settingsLoginPageCell"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.set();
    EXPECT_EQ(live_pages(win), c.pages);
  }
}

TEST_F(SessionTest, FlagChangeDestroysAndRebuildsThePage) {
  auto s = start();
  AppWindow& w = s->window();
  QQuickWindow* win = s->quick_window();
  QPointer<QQuickItem> first = page(win, "mainPageCell");
  ASSERT_FALSE(first.isNull());
  w.set_browser_open(true);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(page(win, "mainPageCell"), nullptr);
  w.set_browser_open(false);
  QQuickItem* second = page(win, "mainPageCell");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first.data());
}

TEST_F(SessionTest, TwoPagesShareTheHeight) {
  auto s = start();
  AppWindow& w = s->window();
  QQuickWindow* win = s->quick_window();
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
  w.set_event_selection_open(true);
  w.set_settings_mode(true);
  auto* a = cell(win, "eventSelectionPageCell");
  auto* b = cell(win, "settingsLoginPageCell");
  auto* main = cell(win, "mainPageCell");
  // Layouts settle on the next polish.
  KV_WAIT_EQ(a->height() + b->height(), 600.0, 2000);
  EXPECT_DOUBLE_EQ(a->height(), 300.0);
  EXPECT_DOUBLE_EQ(a->y(), 0.0);
  EXPECT_DOUBLE_EQ(b->y(), 300.0);
  EXPECT_DOUBLE_EQ(a->width(), 1024.0);
  EXPECT_FALSE(main->isVisible());
}

// A service that cannot read its configuration answers GetConfig with an Error. A window that
// never had the service's configuration shows that in place of the lists, with no tab, filter
// bar or browser layout of the defaults, keeps asking, and fills in once the service gives it.
TEST_F(SessionTest, AServiceThatCannotReadItsConfigurationShowsWhyAndNoDefaults) {
  const std::string why =
      "Konfiguration lesen: /etc/korvendal/config.json: Zeile 3, Spalte 7: erwartet wurde ein "
      "Wert – bitte die Datei prüfen oder mit SetConfig ersetzen lassen";
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::error(why)});
  svc.script("ListUsb", {FakeService::reply(ipc::resp::Usb{{}})});
  auto s = start();
  AppWindow& w = s->window();
  QQuickWindow* win = s->quick_window();
  const QString said = QString::fromStdString("Konfiguration nicht lesbar: " + why);
  KV_WAIT_EQ(w.config_status_text(), said, 10'000);
  EXPECT_TRUE(w.event_type_names().isEmpty());
  EXPECT_TRUE(w.event_rows_list().empty());
  QQuickItem* main = page(win, "mainPageCell");
  ASSERT_NE(main, nullptr);
  KV_WAIT_TRUE(find_item(main, "configStatusText") != nullptr, 10'000);
  EXPECT_EQ(find_item(main, "configStatusText")->property("text").toString(), said);
  EXPECT_FALSE(find_item(main, "eventFilterBarCell")->property("active").toBool());
  EXPECT_FALSE(find_item(main, "eventListCell")->property("active").toBool());

  // 🌐: the page says why, with neither the kiosk layout nor a start page of the defaults.
  w.open_browser();
  KV_WAIT_TRUE(w.browser_open(), 10'000);
  EXPECT_FALSE(w.browser_navigation_enabled());
  EXPECT_EQ(w.browser_status_text(), said);
  EXPECT_TRUE(w.browser_url().isEmpty());
  w.close_browser();
  KV_WAIT_TRUE(page(win, "mainPageCell") != nullptr, 10'000);

  // It keeps asking: each answer of the panel's listing asks again.
  const auto asked = [&] {
    const auto names = svc.request_names();
    return std::ranges::count(names, std::string("GetConfig"));
  };
  testing::settle();
  const auto before = asked();
  gui_stick_refresh_tick(s->controller());
  KV_WAIT_TRUE(asked() > before, 10'000);
  testing::settle();
  EXPECT_EQ(w.config_status_text(), said);

  // The service can read it again: the types and their lists come.
  config::Config cfg;
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Month},
                     {"Chor", "/CH", "", config::ViewMode::All},
                     {"Jugend", "/JU", "", config::ViewMode::Year}};
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
  gui_stick_refresh_tick(s->controller());
  KV_WAIT_EQ(w.event_type_names(), (QStringList{"Gottesdienste", "Chor", "Jugend"}), 10'000);
  EXPECT_EQ(w.config_status_text(), QString());
  main = page(win, "mainPageCell");
  KV_WAIT_TRUE(find_item(main, "eventListCell")->property("active").toBool(), 10'000);
  EXPECT_EQ(find_item(main, "configStatusText"), nullptr);
}

}  // namespace
}  // namespace korvendal::gui

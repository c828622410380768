// The settings page's controller: opening, the login, the on-screen keyboard's edits, saving and
// the event-type and holiday lists, with the real window object and a fake service that records
// what was stored.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "browser/host.hpp"
#include "config/config.hpp"
#include "config/holidays.hpp"
#include "gui/handlers.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;

class SettingsHandlersTest : public testing::GuiFixture {
 protected:
  void SetUp() override {
    GuiFixture::SetUp();
    open_ui_dispatcher();  // "Speichern" hands its result back through it
    window_ = std::make_unique<AppWindow>();
    c_.window = window_.get();
    c_.shared.handle = WindowHandle(window_.get());
    c_.shared.state = std::make_shared<GuiState>();
    c_.shared.event_load = std::make_shared<EventLoadChannel>();
    install_settings_handlers(c_);
    install_types_holidays_handlers(c_);
  }
  void TearDown() override {
    window_.reset();
    GuiFixture::TearDown();
  }

  // A service that hands out `cfg` and takes every SetConfig.
  FakeService& serve(const config::Config& cfg) {
    FakeService& svc = start_service();
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
    svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
    return svc;
  }

  // The configurations the window stored, in order.
  std::vector<config::Config> stored() const {
    std::vector<config::Config> out;
    for (const std::string& line : service_->request_lines()) {
      auto r = ipc::parse_request(line);
      if (!r) continue;
      if (const auto* set = std::get_if<ipc::req::SetConfig>(&*r)) out.push_back(set->config);
    }
    return out;
  }

  AppWindow& w() { return *window_; }
  GuiState& state() { return *c_.shared.state; }

  // "Speichern", waited for: the store runs on a worker.
  void save(const QString& nextcloud_url, const QString& cache_path) {
    w().save_settings(nextcloud_url, cache_path);
    KV_WAIT_TRUE(!state().settings_saving, 10'000);
  }

  std::unique_ptr<AppWindow> window_;
  Controller c_;
};

config::Config sample_config() {
  config::Config cfg;
  cfg.nextcloud.server_url = "https://cloud.example.org";
  cfg.nextcloud.username = "kiosk";
  cfg.nextcloud.app_password = "secret-app-pw";
  cfg.event_types = {{"Gottesdienste", "/GD", "^GD", config::ViewMode::Month}};
  cfg.cache.path = "/var/cache/korvendal";
  cfg.cache.upper_limit_bytes = (std::uint64_t{31} << 30) + 123;  // 31.x GiB shows as 31
  cfg.cache.lower_limit_bytes = std::uint64_t{7} << 30;
  cfg.https_port = 9443;
  cfg.concurrency_limit = 5;
  cfg.update.window_hour = 4;
  cfg.update.auto_install = false;
  cfg.autoradio_default = true;
  cfg.holidays = {{"Neujahr", "2026-01-01", true}};
  cfg.homeassistant.url = "http://ha.local:8123";
  cfg.homeassistant.username = "ha-user";
  cfg.homeassistant.password = " pw ";
  cfg.homeassistant.kiosk = false;
  cfg.homeassistant.button_label = "HA";
  return cfg;
}

TEST_F(SettingsHandlersTest, OpenFillsEveryFieldAndAlwaysShowsTheLogin) {
  serve(sample_config());
  w().set_settings_unlocked(true);
  w().set_settings_status_text("alt");
  w().set_login_password_text("abc");
  w().set_login_flow_url("https://x/login");
  w().set_new_event_type_name("bleibt");
  std::vector<std::string> seen;
  QObject::connect(&w(), &AppWindow::settings_unlocked_changed,
                   [&] { seen.push_back("unlocked"); });
  QObject::connect(&w(), &AppWindow::settings_mode_changed, [&] { seen.push_back("mode"); });
  QObject::connect(&w(), &AppWindow::settings_status_text_changed,
                   [&] { seen.push_back("status"); });
  QObject::connect(&w(), &AppWindow::settings_https_port_changed, [&] { seen.push_back("port"); });

  w().open_settings();
  // The page is there at once, on its login, waiting for the configuration.
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "unlocked", "mode"}));
  EXPECT_EQ(w().settings_status_text(), QString::fromUtf8("Lade Einstellungen …"));
  testing::settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "unlocked", "mode", "port", "status"}));
  EXPECT_TRUE(w().settings_mode());
  EXPECT_FALSE(w().settings_unlocked());
  EXPECT_EQ(w().settings_https_port(), 9443);
  EXPECT_EQ(w().settings_concurrency(), 5);
  EXPECT_EQ(w().settings_update_hour(), 4);
  EXPECT_FALSE(w().settings_auto_install());
  EXPECT_TRUE(w().settings_autoradio_default());
  EXPECT_EQ(w().settings_cache_path(), "/var/cache/korvendal");
  EXPECT_EQ(w().settings_cache_upper_gib(), 31);
  EXPECT_EQ(w().settings_cache_lower_gib(), 7);
  EXPECT_EQ(w().settings_nextcloud_url(), "https://cloud.example.org");
  EXPECT_EQ(w().settings_ha_url(), "http://ha.local:8123");
  EXPECT_EQ(w().settings_ha_username(), "ha-user");
  EXPECT_EQ(w().settings_ha_password(), " pw ");
  EXPECT_FALSE(w().settings_ha_kiosk());
  EXPECT_EQ(w().settings_ha_button_label(), "HA");
  EXPECT_EQ(w().settings_holiday_year(), config::current_year());
  EXPECT_EQ(w().account_status_text(), "Verbunden als kiosk");
  EXPECT_EQ(w().login_flow_url(), "");
  EXPECT_EQ(w().settings_status_text(), "");
  EXPECT_EQ(w().login_password_text(), "");
  EXPECT_EQ(w().new_event_type_name(), "bleibt");  // the forms are left as they are
  EXPECT_EQ(w().event_type_rows_list(),
            (std::vector<EventTypeRow>{{"Gottesdienste", "/GD", "^GD"}}));
  EXPECT_EQ(w().holiday_rows_list(), (std::vector<HolidayRow>{{"2026-01-01", "Neujahr", true}}));
}

TEST_F(SettingsHandlersTest, OpenKeepsTheWindowsHolidaysWhenNoneAreStored) {
  config::Config cfg = sample_config();
  cfg.holidays.clear();
  cfg.nextcloud.app_password.reset();
  serve(cfg);
  state().holiday_list = {{"Tag", "2026-05-01", false}};
  w().open_settings();
  testing::settle();
  EXPECT_EQ(w().holiday_rows_list(), (std::vector<HolidayRow>{{"2026-05-01", "Tag", false}}));
  EXPECT_EQ(w().account_status_text(), "Nicht verbunden");
}

TEST_F(SettingsHandlersTest, LoginChecksTheHashStoredAtTheClick) {
  const auto hash = config::hash_password("geheim");
  ASSERT_TRUE(hash.has_value());
  struct Case {
    const char* what;
    std::optional<std::string> gui_hash;
    QString typed;
    bool accepted;
    bool locked_by_repair = false;
  };
  const std::string locked(config::kGuiLockedAfterRepair);
  const std::vector<Case> cases{
      {"no hash, empty input", std::nullopt, "", true},
      {"no hash, any input", std::nullopt, "x", true},
      {"right password", *hash, "geheim", true},
      {"wrong password", *hash, "Geheim", false},
      {"empty password against a hash", *hash, "", false},
      {"unparsable hash", std::string("$argon2id$kaputt"), "geheim", false},
      {"empty hash text", std::string(""), "", false},
      // A repair that could not read the password leaves the page locked, and says how it opens.
      {"locked by a repair, empty input", locked, "", false, true},
      {"locked by a repair, its own text typed", locked, QString::fromStdString(locked), false,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    config::Config cfg;
    cfg.passwords.gui_hash = k.gui_hash;
    service_.reset();
    serve(cfg);
    w().set_settings_mode(true);
    w().set_settings_unlocked(false);
    w().set_settings_status_text(k.accepted ? "Falsches Passwort." : "");
    w().set_login_password_text(k.typed);
    w().settings_login(k.typed);
    testing::settle();
    EXPECT_EQ(w().settings_unlocked(), k.accepted);
    const std::string refusal(k.locked_by_repair ? logic::kLockedAfterRepairText
                                                 : logic::kWrongPasswordText);
    EXPECT_EQ(w().settings_status_text().toStdString(), k.accepted ? "" : refusal);
    EXPECT_EQ(w().login_password_text(), k.typed);  // never cleared by the check
  }
}

// Without the service's own answer the settings stay locked: only a hash in a file of the
// window's own opens them, and only where no service runs at all.
TEST_F(SettingsHandlersTest, LoginWithoutTheServicesAnswerStaysLocked) {
  const auto hash = config::hash_password("geheim");
  ASSERT_TRUE(hash.has_value());
  config::Config with_hash;
  with_hash.passwords.gui_hash = *hash;
  const std::string hashed_file = config::config_serialize_pretty(with_hash);
  const std::string plain_file = config::config_serialize_pretty(config::Config{});
  struct Case {
    const char* what;
    std::optional<fakes::ServiceStep> get_config;  // none: the service is stopped
    const std::string* local;                      // none: no local file
    QString typed;
    bool unlocked;
    const char* status_prefix;
  };
  const char* kUnreachable = "Dienst nicht erreichbar: ";
  const std::vector<Case> cases{
      {"stopped, no file, empty", std::nullopt, nullptr, "", false, kUnreachable},
      {"stopped, no file, wrong", std::nullopt, nullptr, "falsch", false, kUnreachable},
      {"stopped, file without hash", std::nullopt, &plain_file, "", false, kUnreachable},
      {"stopped, file with hash, right", std::nullopt, &hashed_file, "geheim", true, ""},
      {"stopped, file with hash, empty", std::nullopt, &hashed_file, "", false,
       "Falsches Passwort."},
      // The service answered: its words, never that it cannot be reached.
      {"refused, file with hash", FakeService::error("Zugriff verweigert."), &hashed_file, "geheim",
       false, "Dienst meldet: Zugriff verweigert."},
      // Taken and dropped (a restart): the service did not answer, and no file stands in.
      {"closed, no file", FakeService::close_without_answer(), nullptr, "", false,
       "Dienst antwortet nicht: Verbindung ohne Antwort beendet"},
      {"closed, file with hash", FakeService::close_without_answer(), &hashed_file, "geheim", false,
       "Dienst antwortet nicht: Verbindung ohne Antwort beendet"},
      {"reset, file with hash", FakeService::reset_connection(), &hashed_file, "geheim", false,
       "Dienst antwortet nicht: Verbindung vom Dienst getrennt"},
      {"hung, no file", FakeService::never_answer(), nullptr, "", false,
       "Dienst antwortet nicht: "},
      {"hung, file with hash", FakeService::never_answer(), &hashed_file, "geheim", false,
       "Dienst antwortet nicht: "},
      {"wrong reply, no file", FakeService::reply(ipc::resp::Ok{}), nullptr, "", false,
       "Unerwartete Antwort des Dienstes."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    service_.reset();
    std::filesystem::remove(config_file_);
    if (k.local) testing::write_file(config_file_, *k.local);
    if (k.get_config) start_service().script("GetConfig", {*k.get_config});
    w().set_settings_mode(true);
    w().set_settings_unlocked(false);
    w().set_settings_status_text("");
    w().settings_login(k.typed);
    testing::settle();
    EXPECT_EQ(w().settings_unlocked(), k.unlocked);
    // A null text (cleared) starts with nothing only when compared as an empty one.
    const QString shown = w().settings_status_text().isNull() ? "" : w().settings_status_text();
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8(k.status_prefix))) << shown.toStdString();
    EXPECT_TRUE(w().settings_mode());
  }
}

// Opened while the service was away, the page held stand-in values; the login that the service
// answers shows the service's settings, so "Speichern" cannot store the stand-ins.
TEST_F(SettingsHandlersTest, LoginShowsTheSettingsTheServiceGave) {
  w().open_settings();
  testing::settle();  // no service: the defaults
  EXPECT_EQ(w().settings_https_port(), 8443);
  EXPECT_TRUE(w().event_type_rows_list().empty());
  serve(sample_config());
  w().settings_login("");
  testing::settle();
  ASSERT_TRUE(w().settings_unlocked());
  EXPECT_EQ(w().settings_https_port(), 9443);
  EXPECT_EQ(w().settings_nextcloud_url(), "https://cloud.example.org");
  EXPECT_EQ(w().account_status_text(), "Verbunden als kiosk");
  EXPECT_EQ(w().event_type_rows_list(),
            (std::vector<EventTypeRow>{{"Gottesdienste", "/GD", "^GD"}}));
  save(w().settings_nextcloud_url(), w().settings_cache_path());
  ASSERT_EQ(stored().size(), 1u);
  const config::Config s = stored().front();
  const config::Config want = sample_config();
  EXPECT_EQ(s.https_port, want.https_port);
  EXPECT_EQ(s.concurrency_limit, want.concurrency_limit);
  EXPECT_EQ(s.cache.path, want.cache.path);
  EXPECT_EQ(s.homeassistant, want.homeassistant);
  EXPECT_EQ(s.nextcloud, want.nextcloud);
  EXPECT_EQ(s.event_types, want.event_types);
  EXPECT_EQ(s.holidays, want.holidays);
}

TEST_F(SettingsHandlersTest, KeyboardAppendsAndBackspacesWholeCharacters) {
  w().login_key_backspace();
  EXPECT_EQ(w().login_password_text(), "");
  w().login_key_text("a");
  w().login_key_text(QString::fromUtf8("ü"));
  EXPECT_EQ(w().login_password_text().toUtf8(), QByteArray("a\xc3\xbc"));
  w().login_key_backspace();
  EXPECT_EQ(w().login_password_text(), "a");
  w().login_key_text(QString::fromUtf8("😀"));  // outside the BMP: one character, four bytes
  w().login_key_text(" ");
  w().login_key_backspace();
  w().login_key_backspace();
  EXPECT_EQ(w().login_password_text(), "a");
  w().leave_settings();
  EXPECT_FALSE(w().settings_mode());
  EXPECT_EQ(w().login_password_text(), "a");  // only the next opening clears it
}

TEST_F(SettingsHandlersTest, SaveClampsTrimsAndKeepsWhatThePageDoesNotShow) {
  config::Config cfg = sample_config();
  cfg.verify_checksum = false;
  cfg.update.channel = config::UpdateChannel::Test;
  serve(cfg);
  w().set_settings_https_port(70000);
  w().set_settings_concurrency(0);
  w().set_settings_update_hour(24);
  w().set_settings_weight_age(-5);
  w().set_settings_weight_usage(150);
  w().set_settings_cache_upper_gib(20);
  w().set_settings_cache_lower_gib(30);
  w().set_settings_auto_install(true);
  w().set_settings_ha_url(QString::fromUtf8("\u00a0 http://ha:8123 \u2003"));
  w().set_settings_ha_password(" pw ");
  w().set_settings_ha_button_label("   ");
  save(QString::fromUtf8("  https://neu.example.org\t"), "   ");

  const auto all = stored();
  ASSERT_EQ(all.size(), 1u);
  const config::Config& s = all.front();
  EXPECT_EQ(s.https_port, 65535);
  EXPECT_EQ(s.concurrency_limit, 1);
  EXPECT_EQ(s.update.window_hour, 23);
  EXPECT_EQ(s.cache.weight_age, 0);
  EXPECT_EQ(s.cache.weight_usage, 100);
  EXPECT_EQ(s.cache.upper_limit_bytes, std::uint64_t{20} << 30);
  EXPECT_EQ(s.cache.lower_limit_bytes, std::uint64_t{20} << 30);
  EXPECT_TRUE(s.update.auto_install);
  EXPECT_EQ(s.nextcloud.server_url, "https://neu.example.org");
  EXPECT_EQ(s.cache.path, "/var/cache/korvendal");  // a blank path keeps the stored one
  EXPECT_EQ(s.homeassistant.url, "http://ha:8123");
  EXPECT_EQ(s.homeassistant.password, " pw ");
  EXPECT_EQ(s.homeassistant.button_label, "🌐 Browser");
  // Untouched by the page.
  EXPECT_EQ(s.event_types, cfg.event_types);
  EXPECT_EQ(s.holidays, cfg.holidays);
  EXPECT_EQ(s.nextcloud.app_password, cfg.nextcloud.app_password);
  EXPECT_FALSE(s.verify_checksum);
  EXPECT_EQ(s.update.channel, config::UpdateChannel::Test);

  EXPECT_EQ(w().settings_status_text(), "Gespeichert.");
  EXPECT_EQ(w().browser_button_label(), "🌐 Browser");
  EXPECT_EQ(w().settings_https_port(), 70000);  // the fields are not written back
  EXPECT_EQ(w().settings_cache_lower_gib(), 30);
}

TEST_F(SettingsHandlersTest, SaveRefusedByTheServiceShowsItAndWritesNoFile) {
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{sample_config()})});
  svc.script("SetConfig", {FakeService::error("Zugriff verweigert.")});
  w().set_browser_button_label("alt");
  save("https://a", "/c");
  EXPECT_EQ(w().settings_status_text(), "Speichern fehlgeschlagen: Zugriff verweigert.");
  EXPECT_EQ(w().browser_button_label(), "alt");
  EXPECT_FALSE(std::filesystem::exists(config_file_));
}

TEST_F(SettingsHandlersTest, SaveWithoutAnyServiceWritesTheLocalFilePrivate) {
  w().set_settings_https_port(8444);
  w().set_settings_ha_button_label(" Dashboard ");
  save("https://a", " /srv/cache ");
  EXPECT_EQ(w().settings_status_text(),
            "Nur auf diesem Rechner gespeichert, weil der Dienst nicht erreichbar war.");
  EXPECT_EQ(w().browser_button_label(), "Dashboard");
  ASSERT_TRUE(std::filesystem::exists(config_file_));
  struct stat st {};
  ASSERT_EQ(::stat(config_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto loaded = config::load_config(config_file_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->https_port, 8444);
  EXPECT_EQ(loaded->cache.path, "/srv/cache");
  EXPECT_EQ(loaded->nextcloud.server_url, "https://a");
}

// The page was opened while the service ran; then the service went away. Only where nobody
// serves the socket (no socket file, connections refused) does "Speichern" write the kiosk
// user's own file, and then with the configuration the page showed (types, account, hashes) and
// the page's changes, never the defaults; the status line says it went to this machine only.
// A service that takes the connection and then says nothing is there: nothing is written, and
// the settings do not open against the local file.
TEST_F(SettingsHandlersTest, SaveWithTheServiceGoneKeepsThePagesConfiguration) {
  config::Config cfg = sample_config();
  cfg.passwords.gui_hash = config::hash_password("geheim").value();
  cfg.passwords.https_hash = config::hash_password("web").value();
  const config::EventType ko{"Konferenzen", "/KO", "", config::ViewMode::Month};
  // What an earlier local save left (with a hash of its own): the hung case must not use it.
  config::Config older_file;
  older_file.passwords.gui_hash = cfg.passwords.gui_hash;
  enum class Gone { NoSocket, Refusing, Hung };
  for (const Gone gone : {Gone::NoSocket, Gone::Refusing, Gone::Hung}) {
    SCOPED_TRACE(static_cast<int>(gone));
    testing::write_file(config_file_, config::config_serialize_pretty(older_file));
    service_.reset();
    serve(cfg);
    w().open_settings();
    testing::settle();
    w().settings_login("geheim");
    testing::settle();
    ASSERT_TRUE(w().settings_unlocked());
    w().add_event_type("Konferenzen", "/KO", "");
    testing::settle();  // stored by the service
    ASSERT_EQ(stored().size(), 1u);

    switch (gone) {
      case Gone::NoSocket:
        service_.reset();
        break;
      case Gone::Refusing:
        leave_refusing_socket();
        break;
      case Gone::Hung: {
        service_.reset();
        FakeService& svc = start_service();
        svc.script("GetConfig", {FakeService::never_answer()});
        svc.script("SetConfig", {FakeService::never_answer()});
        break;
      }
    }
    w().set_settings_https_port(9444);
    save(w().settings_nextcloud_url(), w().settings_cache_path());

    const auto file = config::load_config(config_file_);
    ASSERT_TRUE(file.has_value());
    if (gone == Gone::Hung) {
      EXPECT_TRUE(w().settings_status_text().startsWith(
          QString::fromUtf8("Speichern fehlgeschlagen: Dienst antwortet nicht: ")))
          << w().settings_status_text().toStdString();
      EXPECT_EQ(*file, older_file);
      w().set_settings_unlocked(false);
      w().settings_login("geheim");
      testing::settle();
      EXPECT_FALSE(w().settings_unlocked());
      continue;
    }
    EXPECT_EQ(w().settings_status_text(),
              "Nur auf diesem Rechner gespeichert, weil der Dienst nicht erreichbar war.");
    EXPECT_EQ(file->https_port, 9444);
    EXPECT_EQ(file->event_types, (std::vector<config::EventType>{cfg.event_types[0], ko}));
    EXPECT_EQ(file->nextcloud, cfg.nextcloud);
    EXPECT_EQ(file->passwords, cfg.passwords);
    EXPECT_EQ(file->holidays, cfg.holidays);
    EXPECT_EQ(file->homeassistant, cfg.homeassistant);
    EXPECT_EQ(file->cache.path, cfg.cache.path);
    // A list edit while the service is still away builds on the same configuration.
    w().add_holiday("Feier", "2026-06-01");
    testing::settle();
    EXPECT_EQ(w().settings_status_text(),
              "Nur auf diesem Rechner gespeichert, weil der Dienst nicht erreichbar war.");
    const auto after = config::load_config(config_file_);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->https_port, 9444);
    EXPECT_EQ(after->passwords, cfg.passwords);
    EXPECT_EQ(after->event_types.size(), 2u);
    EXPECT_EQ(after->holidays.back(), (config::Holiday{"Feier", "2026-06-01", true}));
  }
}

// What was saved on the settings page reaches the main page when it shows again, without a
// restart: new event types (with a load of their events), holiday colours, the car-radio
// preset and the Home Assistant start page. A save that leaves the preset as it was does not
// reset the user's own tick.
TEST_F(SettingsHandlersTest, SavedSettingsReachTheMainPageWhenItShowsAgain) {
  config::Config cfg = sample_config();
  cfg.autoradio_default = false;
  cfg.homeassistant.dashboard = "alt";
  cfg.nextcloud.app_password.reset();  // the load started below ends at once
  serve(cfg);
  // The window as it started with this configuration, on a list of January 2026.
  event::EventFolder neujahr;
  neujahr.folder_name = neujahr.album_name = "Neujahrsgottesdienst";
  neujahr.date = event::Date{2026, 1, 1};
  neujahr.path = "/GD/2026-01-01 Neujahrsgottesdienst";
  GuiState& st = state();
  st.type_names = {"Gottesdienste"};
  st.shared_type_names->set(st.type_names);
  st.type_events = {{neujahr}};
  st.event_type_list = cfg.event_types;
  st.holiday_list = cfg.holidays;
  st.year_filter = "2026";
  st.month_filter = "Januar";
  w().set_event_type_names({"Gottesdienste"});
  gui_rebuild_event_list(c_);
  ASSERT_EQ(w().event_rows_list().size(), 1u);
  ASSERT_TRUE(w().event_rows_list()[0].holiday);
  w().set_autoradio_enabled(false);
  w().set_browser_url("http://ha.local:8123/alt");
  browser::BrowserHost::instance().take_snapshot(cfg.homeassistant);

  w().open_settings();
  testing::settle();
  w().settings_login("");
  testing::settle();
  w().set_settings_autoradio_default(true);
  w().set_settings_ha_dashboard("neu");
  save(w().settings_nextcloud_url(), w().settings_cache_path());
  ASSERT_EQ(w().settings_status_text(), "Gespeichert.");
  w().add_event_type("Konferenzen", "/KO", "");
  testing::settle();
  w().toggle_holiday(0);
  testing::settle();
  w().leave_settings();

  EXPECT_FALSE(w().settings_mode());
  EXPECT_TRUE(w().autoradio_enabled());
  EXPECT_EQ(w().browser_url(), "http://ha.local:8123/neu");
  EXPECT_EQ(browser::BrowserHost::instance().snapshot()->dashboard, "neu");
  EXPECT_EQ(w().event_type_names(), (QStringList{"Gottesdienste", "Konferenzen"}));
  EXPECT_EQ(st.shared_type_names->get(), st.type_names);
  ASSERT_EQ(w().event_rows_list().size(), 1u);
  EXPECT_EQ(w().event_rows_list()[0].title, "Neujahrsgottesdienst");  // the list stayed
  EXPECT_FALSE(w().event_rows_list()[0].holiday);
  // The new set of types is loaded (from the cache, then from Nextcloud).
  std::optional<EventLoad> load;
  KV_WAIT_TRUE((load = c_.shared.event_load->try_receive()).has_value(), 5000);
  EXPECT_EQ(load->names, (std::vector<std::string>{"Gottesdienste", "Konferenzen"}));

  // The user unticks the box; saving other settings leaves that choice alone.
  w().set_autoradio_enabled(false);
  service_->script("GetConfig", {FakeService::reply(ipc::resp::Config{stored().back()})});
  w().open_settings();
  testing::settle();
  w().settings_login("");
  testing::settle();
  w().set_settings_https_port(9000);
  save(w().settings_nextcloud_url(), w().settings_cache_path());
  ASSERT_EQ(w().settings_status_text(), "Gespeichert.");
  w().leave_settings();
  EXPECT_FALSE(w().autoradio_enabled());
  EXPECT_EQ(w().browser_url(), "http://ha.local:8123/neu");
}

// Leaving the settings page changes on the main page only what was stored: a service that is
// stopped or silent at the opening, a "Speichern" or a list edit the service refused, all leave
// the main page's types, lists, selection and car-radio tick as they were. The page itself
// shows a stopped service's local file, but nothing of it for a silent service.
TEST_F(SettingsHandlersTest, LeavingWithoutAStoreKeepsTheMainPage) {
  const config::EventType gd{"Gottesdienste", "/GD", "^GD", config::ViewMode::Month};
  const config::EventType ko{"Konferenzen", "/KO", "", config::ViewMode::Month};
  const config::EventType an{"Andachten", "/AN", "", config::ViewMode::All};
  const config::EventType ju{"Jugend", "/JU", "", config::ViewMode::All};
  config::Config on_main = sample_config();
  on_main.event_types = {gd, ko, an};
  on_main.autoradio_default = false;
  on_main.nextcloud.app_password.reset();
  // What an older local save left: two types, other holidays.
  config::Config older_file = on_main;
  older_file.event_types = {gd, ko};
  older_file.holidays = {{"Alt", "2026-01-06", true}};
  // What the service holds now (changed elsewhere): the page shows it after the login.
  config::Config on_service = on_main;
  on_service.event_types = {ju};
  on_service.autoradio_default = true;
  const std::string older_json = config::config_serialize_pretty(older_file);

  event::EventFolder andacht;
  andacht.folder_name = andacht.album_name = "Morgenandacht";
  andacht.date = event::Date{2026, 1, 1};
  andacht.path = "/AN/2026-01-01 Morgenandacht";

  enum class Service { Stopped, Refusing, Hung, SaveRefused, ListStoreRefused, ListStoreHung };
  struct Case {
    const char* what;
    Service service;
  };
  const std::vector<Case> cases{
      {"stopped", Service::Stopped},
      {"connection refused", Service::Refusing},
      {"hung", Service::Hung},
      {"Speichern refused", Service::SaveRefused},
      {"list store refused", Service::ListStoreRefused},
      {"list store unanswered", Service::ListStoreHung},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    service_.reset();
    testing::write_file(config_file_, older_json);
    // The main page as it started with `on_main`, the third type chosen, the tick set by hand.
    GuiState& st = state();
    st = GuiState{};
    st.type_names = {"Gottesdienste", "Konferenzen", "Andachten"};
    st.shared_type_names->set(st.type_names);
    st.type_events = {{}, {}, {andacht}};
    st.event_type_list = on_main.event_types;
    st.holiday_list = on_main.holidays;
    st.selected_type = 2;
    w().set_event_type_names({"Gottesdienste", "Konferenzen", "Andachten"});
    w().set_autoradio_enabled(true);
    w().set_status_text("Geladen.");
    gui_rebuild_event_list(c_);
    const auto rows = w().event_rows_list();
    ASSERT_EQ(rows.size(), 1u);
    const auto holidays_before = st.holiday_list;

    switch (k.service) {
      case Service::Stopped:
        break;
      case Service::Refusing:
        leave_refusing_socket();
        break;
      case Service::Hung:
        start_service().script("GetConfig", {FakeService::never_answer()});
        break;
      case Service::SaveRefused:
      case Service::ListStoreRefused:
        start_service().script("GetConfig", {FakeService::reply(ipc::resp::Config{on_service})});
        service_->script("SetConfig", {FakeService::error("Zugriff verweigert.")});
        break;
      case Service::ListStoreHung:
        start_service().script("GetConfig", {FakeService::reply(ipc::resp::Config{on_service})});
        service_->script("SetConfig", {FakeService::never_answer()});
        break;
    }
    w().open_settings();
    testing::settle();
    ASSERT_TRUE(w().settings_mode());
    switch (k.service) {
      case Service::Stopped:
      case Service::Refusing:
        // Nobody serves the socket: the page may show this machine's own file.
        EXPECT_EQ(w().event_type_rows_list().size(), 2u);
        break;
      case Service::Hung:
        // Somebody took the connection: nothing of the local file is shown.
        EXPECT_TRUE(w().event_type_rows_list().empty());
        EXPECT_NE(st.holiday_list, older_file.holidays);
        break;
      case Service::SaveRefused:
        w().settings_login("");
        testing::settle();
        ASSERT_TRUE(w().settings_unlocked());
        w().set_settings_autoradio_default(false);
        save(w().settings_nextcloud_url(), w().settings_cache_path());
        EXPECT_EQ(w().settings_status_text(), "Speichern fehlgeschlagen: Zugriff verweigert.");
        break;
      case Service::ListStoreRefused:
      case Service::ListStoreHung:
        w().settings_login("");
        testing::settle();
        ASSERT_TRUE(w().settings_unlocked());
        w().add_event_type("Neu", "/Neu", "");
        testing::settle();
        w().toggle_holiday(0);
        testing::settle();
        EXPECT_TRUE(w().settings_status_text().startsWith("Speichern fehlgeschlagen: "))
            << w().settings_status_text().toStdString();
        break;
    }
    w().leave_settings();

    EXPECT_FALSE(w().settings_mode());
    EXPECT_EQ(w().event_type_names(), (QStringList{"Gottesdienste", "Konferenzen", "Andachten"}));
    EXPECT_EQ(st.type_names,
              (std::vector<std::string>{"Gottesdienste", "Konferenzen", "Andachten"}));
    EXPECT_EQ(st.shared_type_names->get(), st.type_names);
    EXPECT_EQ(st.event_type_list, on_main.event_types);
    EXPECT_EQ(st.holiday_list, holidays_before);
    EXPECT_EQ(st.selected_type, 2u);
    EXPECT_EQ(w().selected_type_index(), 2);
    EXPECT_EQ(w().event_rows_list(), rows);
    EXPECT_TRUE(w().autoradio_enabled());
    EXPECT_EQ(w().status_text(), "Geladen.");  // no load of other types started
    EXPECT_FALSE(c_.shared.event_load->try_receive().has_value());
  }
}

// "Speichern" against a service that takes the connection and then says nothing, at the load or
// at the store: the tap returns at once with "Speichere …", the window goes on answering, and the
// store ends with the service not answering (never "nicht erreichbar") and writes no file.
TEST_F(SettingsHandlersTest, SavingWithAHungServiceKeepsTheWindowAnswering) {
  using namespace std::chrono_literals;
  service_timeouts().quick = 1500ms;
  const std::vector<std::pair<const char*, bool>> cases{{"GetConfig unanswered", true},
                                                        {"SetConfig unanswered", false}};
  for (const auto& [what, load_hangs] : cases) {
    SCOPED_TRACE(what);
    service_.reset();
    FakeService& svc = start_service();
    svc.script("GetConfig", {load_hangs ? FakeService::never_answer()
                                        : FakeService::reply(ipc::resp::Config{sample_config()})});
    svc.script("SetConfig", {FakeService::never_answer()});
    w().set_settings_status_text("");
    QElapsedTimer tap;
    tap.start();
    w().save_settings("https://neu", "/neu");
    EXPECT_LT(tap.elapsed(), 200);
    EXPECT_EQ(w().settings_status_text(), QString::fromUtf8("Speichere …"));
    testing::LoopGapMeter gaps;
    KV_WAIT_TRUE(!state().settings_saving, 10'000);
    EXPECT_GE(tap.elapsed(), 1400);
    EXPECT_LT(gaps.worst(), 300);
    EXPECT_TRUE(w().settings_status_text().startsWith(
        QString::fromUtf8("Speichern fehlgeschlagen: Dienst antwortet nicht: ")))
        << w().settings_status_text().toStdString();
    EXPECT_FALSE(std::filesystem::exists(config_file_));
  }
}

// Every store loads the whole configuration first. When the service did not give it (refused,
// dropped, too slow), nothing is sent and the local file stays as it was: the edit fails.
TEST_F(SettingsHandlersTest, NoStoreIsBuiltOnAFailedLoad) {
  const std::string local_json = config::config_serialize_pretty(sample_config());
  c_.shared.restore = std::make_shared<RestoreSlot>();
  struct Edit {
    const char* what;
    std::function<void()> run;
    std::function<QString()> shown;
    const char* prefix;  // none: the edit reports nothing
  };
  const auto settings_text = [this] { return w().settings_status_text(); };
  const std::vector<Edit> edits{
      {"save settings", [&] { save("https://neu", "/neu"); }, settings_text,
       "Speichern fehlgeschlagen: "},
      {"add type",
       [&] {
         w().add_event_type("Neu", "/Neu", "");
         testing::settle();
       },
       settings_text, "Speichern fehlgeschlagen: "},
      {"remove type",
       [&] {
         w().remove_event_type(0);
         testing::settle();
       },
       settings_text, "Speichern fehlgeschlagen: "},
      {"add holiday",
       [&] {
         w().add_holiday("Feier", "2026-06-01");
         testing::settle();
       },
       settings_text, "Speichern fehlgeschlagen: "},
      {"remove holiday",
       [&] {
         w().remove_holiday(0);
         testing::settle();
       },
       settings_text, "Speichern fehlgeschlagen: "},
      {"toggle holiday",
       [&] {
         w().toggle_holiday(0);
         testing::settle();
       },
       settings_text, nullptr},
      {"statutory holidays",
       [&] {
         w().add_statutory_holidays(2026);
         testing::settle();
       },
       settings_text, "Speichern fehlgeschlagen: "},
      {"restored backup",
       [&] {
         c_.shared.restore->put(config::SettingsBackup{});
         gui_restore_result(c_);
         testing::settle();  // stored on a worker
       },
       [this] { return w().account_status_text(); }, "Geladen, aber Speichern fehlgeschlagen: "},
  };
  struct Failure {
    const char* what;
    std::vector<fakes::ServiceStep> get_config;
    const char* text;
  };
  const std::vector<Failure> failures{
      {"refused", {FakeService::error("Dienst startet neu.")}, "Dienst startet neu."},
      // Taken and dropped, read-and-close or reset (a restart): not answering, never absent.
      {"dropped",
       {FakeService::close_without_answer()},
       "Dienst antwortet nicht: Verbindung ohne Antwort beendet"},
      {"reset",
       {FakeService::reset_connection()},
       "Dienst antwortet nicht: Verbindung vom Dienst getrennt"},
      {"too slow, then back",
       {FakeService::reply(ipc::resp::Config{sample_config()}, std::chrono::milliseconds(1500)),
        FakeService::reply(ipc::resp::Config{sample_config()})},
       "Dienst antwortet nicht: "},
  };
  for (const Failure& f : failures) {
    for (const Edit& e : edits) {
      SCOPED_TRACE(std::string(f.what) + " / " + e.what);
      service_.reset();
      testing::write_file(config_file_, local_json);
      FakeService& svc = start_service();
      svc.script("GetConfig", f.get_config);
      svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
      state().event_type_list = sample_config().event_types;
      state().holiday_list = sample_config().holidays;
      w().set_settings_status_text("");
      w().set_account_status_text("");
      e.run();
      for (const std::string& name : svc.request_names()) EXPECT_NE(name, "SetConfig");
      EXPECT_EQ(testing::read_file(config_file_), local_json);
      if (e.prefix) {
        EXPECT_TRUE(e.shown().startsWith(QString::fromUtf8(e.prefix) + QString::fromUtf8(f.text)))
            << e.shown().toStdString();
      }
    }
  }
}

TEST_F(SettingsHandlersTest, EachListEditStoresOnlyThatList) {
  const config::Config cfg = sample_config();
  serve(cfg);
  state().event_type_list = cfg.event_types;
  state().holiday_list = cfg.holidays;
  const config::Holiday neujahr{"Neujahr", "2026-01-01", true};
  const config::EventType gd{"Gottesdienste", "/GD", "^GD", config::ViewMode::Month};
  const config::EventType ko{"Konferenzen", "/KO", "", config::ViewMode::Month};
  const config::Holiday heiligabend{"Heiligabend", "2026-12-24", true};

  struct Case {
    const char* what;
    std::function<void()> edit;
    std::vector<config::EventType> types;
    std::vector<config::Holiday> holidays;
    QString status;
  };
  const std::vector<Case> cases{
      {"add type",
       [&] {
         w().add_event_type(" Konferenzen ", " /KO ", "  ");
         testing::settle();
       },
       {gd, ko},
       {neujahr},
       "Gespeichert."},
      {"remove type past the end",
       [&] {
         w().remove_event_type(7);
         testing::settle();
       },
       {gd, ko},
       {neujahr},
       "Gespeichert."},
      {"remove type -1 = first",
       [&] {
         w().remove_event_type(-1);
         testing::settle();
       },
       {ko},
       {neujahr},
       "Gespeichert."},
      {"add holiday",
       [&] {
         w().add_holiday(" Heiligabend ", " 2026-12-24 ");
         testing::settle();
       },
       {gd},
       {neujahr, heiligabend},
       "Gespeichert."},
      {"toggle holiday",
       [&] {
         w().set_settings_status_text("unverändert");
         w().toggle_holiday(0);
         testing::settle();
       },
       {gd},
       {{"Neujahr", "2026-01-01", false}, heiligabend},
       "unverändert"},
      {"remove holiday",
       [&] {
         w().remove_holiday(0);
         testing::settle();
       },
       {gd},
       {heiligabend},
       "Gespeichert."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    service_.reset();
    serve(cfg);  // the stored copy is always the original: only the edited list may differ
    k.edit();
    const auto s = stored();
    ASSERT_EQ(s.size(), 1u);
    config::Config want = cfg;
    if (std::string(k.what).find("type") != std::string::npos)
      want.event_types = k.types;
    else
      want.holidays = k.holidays;
    EXPECT_EQ(s.front(), want);
    EXPECT_EQ(w().settings_status_text(), k.status);
  }
  EXPECT_EQ(w().event_type_rows_list(), (std::vector<EventTypeRow>{{"Konferenzen", "/KO", ""}}));
  EXPECT_EQ(w().holiday_rows_list(),
            (std::vector<HolidayRow>{{"2026-12-24", "Heiligabend", true}}));
}

TEST_F(SettingsHandlersTest, AddsClearTheFormOnlyWhenTaken) {
  serve(sample_config());
  auto fill = [&] {
    w().set_new_event_type_name("N");
    w().set_new_event_type_folder("");
    w().set_new_event_type_filter("F");
    w().set_new_holiday_name("Feier");
    w().set_new_holiday_date("morgen");
  };
  fill();
  w().add_event_type("N", "  ", "F");
  testing::settle();  // blank folder: refused with the service's words
  EXPECT_EQ(w().settings_status_text(),
            "Ungültiger Wert für „Nextcloud-Pfad“ (event_types.nextcloud_path): „“ – erlaubt "
            "ist ein Ordner, der nicht leer ist (/ für alle Dateien).");
  w().add_holiday("Feier", "morgen");
  testing::settle();  // refused date
  EXPECT_EQ(w().new_event_type_name(), "N");
  EXPECT_EQ(w().new_holiday_date(), "morgen");
  EXPECT_EQ(w().settings_status_text(),
            "Ungültiger Wert für „Datum“ (holidays.date): „morgen“ – erlaubt ist ein Tag, den es "
            "gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999.");
  // An empty name, an empty or blank date: each says why, in place of what was there.
  for (const auto& [name, date, said] : {
           std::tuple{"", "2026-01-01",
                      "Ungültiger Wert für „Name“ (holidays.name): „“ – erlaubt ist ein Name, der "
                      "nicht leer ist."},
           std::tuple{"Feier", "",
                      "Ungültiger Wert für „Datum“ (holidays.date): „“ – erlaubt ist ein Tag, den "
                      "es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999."},
           std::tuple{"Feier", " \t ",
                      "Ungültiger Wert für „Datum“ (holidays.date): „“ – erlaubt ist ein Tag, den "
                      "es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999."},
       }) {
    SCOPED_TRACE(std::string(name) + " / " + date);
    w().set_settings_status_text("Gespeichert.");
    w().add_holiday(name, date);
    testing::settle();
    EXPECT_EQ(w().settings_status_text().toStdString(), said);
  }
  EXPECT_TRUE(stored().empty());

  w().add_holiday("Feier", "24.12.2026");
  testing::settle();  // accepted, stored as the service stores it
  EXPECT_EQ(w().new_holiday_name(), "");
  EXPECT_EQ(w().new_holiday_date(), "");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored().back().holidays.back(), (config::Holiday{"Feier", "2026-12-24", true}));
}

// A holiday date is judged as the service judges it, before it becomes a row: a refused one stays
// in its field with the service's reason, and nothing is stored; a real day is listed and stored
// as the service stores it.
// Without any service the same dates are refused, and this machine's file holds none of them.
TEST_F(SettingsHandlersTest, HolidayDatesAreJudgedAsTheServiceJudgesThem) {
  const std::vector<std::string> refused{"2026-02-29", "2026-02-30", "2026-04-31", "0000-01-01",
                                         "31.4.2026",  "30.2.2026",  "1900-02-29"};
  // Each taken date and the day it is listed and stored as.
  const std::vector<std::pair<std::string, std::string>> taken{{"2024-02-29", "2024-02-29"},
                                                               {"29.2.2000", "2000-02-29"},
                                                               {"0001-01-01", "0001-01-01"},
                                                               {"9999-12-31", "9999-12-31"},
                                                               {"31.12.2026", "2026-12-31"}};
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "no service" : "service");
    service_.reset();
    std::filesystem::remove(config_file_);
    if (!alone) serve(config::Config{});
    w().set_holiday_rows({});
    state().holiday_list.clear();
    for (const std::string& date : refused) {
      SCOPED_TRACE(date);
      w().set_new_holiday_name("Fest");
      w().set_new_holiday_date(QString::fromStdString(date));
      w().add_holiday("Fest", QString::fromStdString(date));
      testing::settle();
      EXPECT_EQ(w().new_holiday_date().toStdString(), date);
      EXPECT_EQ(w().new_holiday_name(), "Fest");
      EXPECT_EQ(
          w().settings_status_text().toStdString(),
          fmt::format("Ungültiger Wert für „Datum“ (holidays.date): „{}“ – erlaubt ist ein "
                      "Tag, den es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999.",
                      date));
      EXPECT_TRUE(w().holiday_rows_list().empty());
    }
    if (!alone) {
      EXPECT_TRUE(stored().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(config_file_));
    std::vector<HolidayRow> rows;
    for (const auto& [date, day] : taken) {
      SCOPED_TRACE(date);
      w().set_new_holiday_date(QString::fromStdString(date));
      w().add_holiday("Fest", QString::fromStdString(date));
      KV_WAIT_TRUE(w().settings_status_text() != "Speichere …", 10'000);
      rows.push_back({day, "Fest", true});
      EXPECT_EQ(w().holiday_rows_list(), rows);
      EXPECT_EQ(w().new_holiday_date(), "");
    }
    std::vector<config::Holiday> listed;
    for (const auto& [date, day] : taken) listed.push_back({"Fest", day, true});
    if (alone) {
      const auto file = config::load_config(config_file_);
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->holidays, listed);
    } else {
      ASSERT_EQ(stored().size(), taken.size());
      EXPECT_EQ(stored().back().holidays, listed);
    }
  }
}

// This machine's file never takes a date the service would refuse, whatever brings it (a
// restored backup, say): the store fails with the service's reason and the file stays as it was.
TEST_F(SettingsHandlersTest, NoLocalWriteTakesADateTheServiceWouldRefuse) {
  config::Config file;
  file.holidays = {{"Alt", "2025-02-30", true}};  // written by an older window: it stays
  testing::write_file(config_file_, config::config_serialize_pretty(file));
  const std::string before = testing::read_file(config_file_);
  LoadedConfig loaded = gui_load_config_with_origin(config_file_);
  ASSERT_EQ(loaded.origin, ConfigOrigin::LocalFile);
  loaded.config.holidays.push_back({"Neu", "2026-04-31", true});
  const auto stored_here = gui_store_config(loaded, config_file_);
  ASSERT_FALSE(stored_here.has_value());
  EXPECT_EQ(stored_here.error(),
            "Ungültiger Wert für „Datum“ (holidays.date): „2026-04-31“ – erlaubt ist ein Tag, den "
            "es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999.");
  EXPECT_EQ(testing::read_file(config_file_), before);
  // What the file held already is no change: it is written again with a real new day.
  loaded.config.holidays.back().date = "2026-04-30";
  ASSERT_TRUE(gui_store_config(loaded, config_file_).has_value());
  const auto after = config::load_config(config_file_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->holidays.size(), 2u);
}

// A list store the service refuses or leaves unanswered takes its change back off the page: the
// page shows the lists as stored, says why, and the add form stays cleared.
TEST_F(SettingsHandlersTest, FailedListStoreShowsTheListAsStored) {
  using namespace std::chrono_literals;
  service_timeouts().quick = 600ms;
  struct Case {
    const char* what;
    fakes::ServiceStep set_config;
    std::function<void()> edit;
    const char* status_prefix;
  };
  const std::vector<Case> cases{
      {"add type refused", FakeService::error("voll"),
       [&] {
         w().set_new_event_type_name("X");
         w().add_event_type("X", "/X", "");
       },
       "Speichern fehlgeschlagen: voll"},
      {"remove type unanswered", FakeService::never_answer(), [&] { w().remove_event_type(0); },
       "Speichern fehlgeschlagen: Dienst antwortet nicht: "},
      {"remove holiday unanswered", FakeService::never_answer(), [&] { w().remove_holiday(0); },
       "Speichern fehlgeschlagen: Dienst antwortet nicht: "},
      {"switch refused", FakeService::error("voll"), [&] { w().toggle_holiday(0); },
       "Speichern fehlgeschlagen: voll"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    service_.reset();
    FakeService& svc = start_service();
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{sample_config()})});
    svc.script("SetConfig", {k.set_config});
    w().open_settings();
    testing::settle();
    w().settings_login("");
    testing::settle();
    ASSERT_TRUE(w().settings_unlocked());
    k.edit();
    testing::settle();
    EXPECT_TRUE(w().settings_status_text().startsWith(QString::fromUtf8(k.status_prefix)))
        << w().settings_status_text().toStdString();
    EXPECT_EQ(w().new_event_type_name(), "");
    EXPECT_EQ(w().event_type_rows_list(),
              (std::vector<EventTypeRow>{{"Gottesdienste", "/GD", "^GD"}}));
    EXPECT_EQ(w().holiday_rows_list(), (std::vector<HolidayRow>{{"2026-01-01", "Neujahr", true}}));
    w().leave_settings();
  }
}

// Opening the settings, the login and a list edit while "Speichern" waits for a service that
// took the connection and says nothing: every tap returns at once with its waiting text, the
// window goes on answering, and each ends with the service not answering.
TEST_F(SettingsHandlersTest, AHungServiceNeverHoldsTheSettingsTaps) {
  using namespace std::chrono_literals;
  service_timeouts().quick = 1200ms;
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::never_answer()});
  svc.script("SetConfig", {FakeService::never_answer()});
  const auto tap = [](const std::function<void()>& raise) {
    QElapsedTimer clock;
    clock.start();
    raise();
    return clock.elapsed();
  };
  testing::LoopGapMeter gaps;
  EXPECT_LT(tap([&] { w().open_settings(); }), 200);
  EXPECT_EQ(w().settings_status_text(), QString::fromUtf8("Lade Einstellungen …"));
  EXPECT_TRUE(w().settings_mode());
  testing::settle();
  EXPECT_TRUE(w().settings_status_text().startsWith(QString::fromUtf8("Dienst antwortet nicht: ")))
      << w().settings_status_text().toStdString();

  EXPECT_LT(tap([&] { w().settings_login(""); }), 200);
  EXPECT_EQ(w().settings_status_text(), QString::fromUtf8("Prüfe Passwort …"));
  testing::settle();
  EXPECT_FALSE(w().settings_unlocked());
  EXPECT_TRUE(w().settings_status_text().startsWith(QString::fromUtf8("Dienst antwortet nicht: ")));

  // The page as a service that answered would have filled it, then a save and a list edit.
  service_.reset();
  FakeService& hung = start_service();
  hung.script("GetConfig", {FakeService::reply(ipc::resp::Config{sample_config()}),
                            FakeService::never_answer()});
  hung.script("SetConfig", {FakeService::never_answer()});
  w().settings_login("");
  testing::settle();
  ASSERT_TRUE(w().settings_unlocked());
  EXPECT_LT(tap([&] { w().save_settings("https://neu", "/neu"); }), 200);
  EXPECT_LT(tap([&] { w().remove_event_type(0); }), 200);
  EXPECT_LT(tap([&] { w().toggle_holiday(0); }), 200);
  testing::settle(20'000);
  EXPECT_LT(gaps.worst(), 300);
  EXPECT_TRUE(w().settings_status_text().startsWith(
      QString::fromUtf8("Speichern fehlgeschlagen: Dienst antwortet nicht: ")))
      << w().settings_status_text().toStdString();
  EXPECT_EQ(w().event_type_rows_list(),
            (std::vector<EventTypeRow>{{"Gottesdienste", "/GD", "^GD"}}));
  EXPECT_EQ(w().holiday_rows_list(), (std::vector<HolidayRow>{{"2026-01-01", "Neujahr", true}}));
}

TEST_F(SettingsHandlersTest, StatutoryHolidaysCountWhatWasAdded) {
  serve(config::Config{});
  w().add_statutory_holidays(2026);
  testing::settle();
  EXPECT_EQ(w().settings_status_text(), "9 Feiertag(e) hinzugefügt.");
  EXPECT_EQ(w().holiday_rows_list().size(), 9u);
  w().add_statutory_holidays(2026);
  testing::settle();
  EXPECT_EQ(w().settings_status_text(), "0 Feiertag(e) hinzugefügt.");
  EXPECT_EQ(w().holiday_rows_list().size(), 9u);
  service_->script("SetConfig", {FakeService::error("nein")});
  w().add_statutory_holidays(2027);
  testing::settle();
  EXPECT_EQ(w().settings_status_text(), "Speichern fehlgeschlagen: nein");
  EXPECT_EQ(w().holiday_rows_list().size(), 18u);
}

}  // namespace
}  // namespace korvendal::gui

// The settings page and its login: opening fills every field from the stored configuration and
// always shows the login first; the login checks the hash stored at the click; both ask the
// service on a worker. "Speichern" clamps and trims the fields into a freshly loaded
// configuration and stores it whole on a worker (without any service: into the configuration
// the page shows). Only what was saved reaches the
// main page when it shows again; what the page merely showed or failed to store never does.
#include <string>
#include <string_view>
#include <utility>

#include "config/holidays.hpp"
#include "gui/handlers.hpp"
#include "gui/logic/keyboard.hpp"
#include "gui/logic/settings.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

constexpr std::string_view kSavingText = "Speichere …";
constexpr std::string_view kOpeningText = "Lade Einstellungen …";
constexpr std::string_view kCheckingText = "Prüfe Passwort …";
constexpr std::string_view kNoThreadText = "Fehler: kein Thread verfügbar";

void show_fields(AppWindow& w, const logic::SettingsFields& f) {
  w.set_settings_holiday_year(f.holiday_year);
  // Numbers and flags first, then the texts.
  w.set_settings_https_port(f.https_port);
  w.set_settings_concurrency(f.concurrency);
  w.set_settings_update_hour(f.update_hour);
  w.set_settings_auto_install(f.auto_install);
  w.set_settings_autoradio_default(f.autoradio_default);
  w.set_settings_cache_upper_gib(f.cache_upper_gib);
  w.set_settings_cache_lower_gib(f.cache_lower_gib);
  w.set_settings_weight_age(f.weight_age);
  w.set_settings_weight_usage(f.weight_usage);
  w.set_settings_ha_kiosk(f.ha_kiosk);
  w.set_settings_nextcloud_url(qs(f.nextcloud_url));
  w.set_settings_cache_path(qs(f.cache_path));
  w.set_settings_ha_url(qs(f.ha_url));
  w.set_settings_ha_dashboard(qs(f.ha_dashboard));
  w.set_settings_ha_username(qs(f.ha_username));
  w.set_settings_ha_password(qs(f.ha_password));
  w.set_settings_ha_button_label(qs(f.ha_button_label));
}

// The two-way fields as the page left them (the two one-way texts come as arguments).
logic::SettingsFields read_fields(const AppWindow& w) {
  logic::SettingsFields f;
  f.https_port = w.settings_https_port();
  f.concurrency = w.settings_concurrency();
  f.update_hour = w.settings_update_hour();
  f.auto_install = w.settings_auto_install();
  f.autoradio_default = w.settings_autoradio_default();
  f.cache_upper_gib = w.settings_cache_upper_gib();
  f.cache_lower_gib = w.settings_cache_lower_gib();
  f.weight_age = w.settings_weight_age();
  f.weight_usage = w.settings_weight_usage();
  f.ha_url = w.settings_ha_url().toStdString();
  f.ha_dashboard = w.settings_ha_dashboard().toStdString();
  f.ha_username = w.settings_ha_username().toStdString();
  f.ha_password = w.settings_ha_password().toStdString();
  f.ha_kiosk = w.settings_ha_kiosk();
  f.ha_button_label = w.settings_ha_button_label().toStdString();
  f.holiday_year = w.settings_holiday_year();
  return f;
}

// The page's lists and fields from `cfg` (everything the opening shows except the page flags).
void fill_page(AppWindow& w, GuiState& state, const config::Config& cfg) {
  state.settings_config = cfg;
  state.event_type_list = cfg.event_types;
  gui_show_event_types(w, state);
  logic::take_configured_holidays(state.holiday_list, cfg.holidays);
  gui_show_holidays(w, state);
  state.page_lists_stored = MainPageLists{state.event_type_list, state.holiday_list};
  show_fields(w, logic::settings_fields_from(cfg, config::current_year()));
  w.set_login_flow_url(QString());
  w.set_account_status_text(qs(logic::account_status_text(cfg.nextcloud)));
}

// What "Speichern" saved for the main page that it takes when it shows: the car-radio preset and
// the Home Assistant section.
void take_saved_into_main_page(AppWindow& w, GuiState& state) {
  if (state.saved_autoradio_default) w.set_autoradio_enabled(*state.saved_autoradio_default);
  state.saved_autoradio_default.reset();
  if (state.saved_homeassistant) gui_take_saved_homeassistant(w, *state.saved_homeassistant);
  state.saved_homeassistant.reset();
}

// UI thread: the end of a "Speichern" whose store ran on a worker.
void finish_save(const ControllerRef& c, const PageStore& store, const config::Config& before) {
  GuiState& state = *c.state;
  state.settings_saving = false;
  take_page_store(state, store);
  if (store.result) {
    if (store.stored.autoradio_default != before.autoradio_default)
      state.saved_autoradio_default = store.stored.autoradio_default;
    if (store.stored.homeassistant != before.homeassistant)
      state.saved_homeassistant = store.stored.homeassistant;
  }
  AppWindow* w = c.handle.upgrade();
  if (!w) return;
  if (store.result) w->set_browser_button_label(qs(store.stored.homeassistant.button_label));
  w->set_settings_status_text(qs(logic::store_result_text(store.result)));
  // The page was left while the store ran: the main page takes it now.
  if (!w->settings_mode()) take_saved_into_main_page(*w, state);
}

void fill_settings(const ControllerRef& c, Asking how = Asking::Anew);

// Why the page could not be filled or checked from the service: a login page still showing is
// filled anew once the service answers again after its silence or absence (whose line goes
// then), and at the panel's next answer after its words (which stay until that fill).
void show_settings_failure(const ControllerRef& c, AppWindow& w, const LoadedConfig& loaded) {
  gui_show_failure(c, w, ServiceLine::Settings, loaded.failure(kServiceReports),
                   std::string(kOpeningText), [](const ControllerRef& again, Asking how) {
                     AppWindow* win = again.handle.upgrade();
                     if (win && win->settings_mode() && !win->settings_unlocked() &&
                         !again.state->settings_checking)
                       fill_settings(again, how);
                     else if (win && win->settings_status_text() == qt_text(kOpeningText))
                       win->set_settings_status_text(QString());
                   });
}

// Loads the configuration on a worker and fills the page with it, saying meanwhile that it
// waits for it (asked quietly: the line stays as it is). Only the latest fill of the page
// changes it.
void fill_settings(const ControllerRef& c, Asking how) {
  AppWindow* w = c.handle.upgrade();
  if (!w) return;
  const std::uint64_t fill = ++c.state->settings_fills;
  if (how == Asking::Anew) w->set_settings_status_text(qt_text(kOpeningText));
  const auto filled = [c, fill](AppWindow* w, const LoadedConfig& loaded) {
    // Dropped when the page was left or filled anew meanwhile.
    if (!w || c.state->settings_fills != fill || !w->settings_mode()) return;
    fill_page(*w, *c.state, loaded.config);
    show_settings_failure(c, *w, loaded);
  };
  const bool started = run_on_worker(
      c.handle, "", [file = gui_config_path()] { return gui_load_config_with_origin(file); },
      filled);
  if (!started) {
    LoadedConfig none{config::Config::defaults(), ConfigOrigin::Defaults, std::nullopt, {}};
    filled(w, none);
    w->set_settings_status_text(qt_text(kNoThreadText));
  }
}

}  // namespace

namespace {

// The page opens at once on its login, saying that it waits for the configuration; the
// fields are filled when the service has answered (or could not be asked).
void install_open_settings_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_open_settings_handler([c = c.ref()] {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    GuiState& state = *c.state;
    // The page fills the lists the main page shows; the main page keeps its own until a store.
    if (!state.main_page_lists)
      state.main_page_lists = MainPageLists{state.event_type_list, state.holiday_list};
    w->set_settings_status_text(qt_text(kOpeningText));
    w->set_login_password_text(QString());
    w->set_settings_unlocked(false);
    w->set_settings_mode(true);
    fill_settings(c);
  });
}

// Checked against the hash stored at the click, not one read when the page opened, on a
// worker (the load waits for the service, the hash check takes a moment). Only the service's
// own answer can say that no password is set; a file of the window's own counts only where no
// service runs, and only with a hash in it. Anything else keeps the settings locked.
void install_settings_login_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_settings_login_handler([c = c.ref()](const QString& password) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    GuiState& state = *c.state;
    if (state.settings_checking) return;
    state.settings_checking = true;
    const std::uint64_t fill = ++state.settings_fills;
    w->set_settings_status_text(qt_text(kCheckingText));
    struct Check {
      LoadedConfig loaded;
      bool trusted = false;
      bool accepted = false;
    };
    const bool started = run_on_worker(
        c.handle, "",
        [file = gui_config_path(), typed = password.toStdString()] {
          Check out{gui_load_config_with_origin(file)};
          const LoadedConfig& loaded = out.loaded;
          out.trusted = loaded.origin == ConfigOrigin::Service ||
                        (loaded.local_stand_in() && loaded.config.passwords.gui_hash);
          out.accepted =
              out.trusted && logic::settings_login_accepts(loaded.config.passwords, typed);
          return out;
        },
        [c, fill](AppWindow* w, const Check& check) {
          c.state->settings_checking = false;
          if (!w || c.state->settings_fills != fill || !w->settings_mode()) return;
          if (!check.trusted) return show_settings_failure(c, *w, check.loaded);
          if (!check.accepted) {
            const bool locked =
                check.loaded.config.passwords.gui_hash == config::kGuiLockedAfterRepair;
            w->set_settings_status_text(qs(
                std::string(locked ? logic::kLockedAfterRepairText : logic::kWrongPasswordText)));
            return;
          }
          // The page shows what the check was made against: when the service was away at the
          // opening, the fields hold stand-in values that "Speichern" would store.
          fill_page(*w, *c.state, check.loaded.config);
          w->set_settings_status_text(QString());
          w->set_settings_unlocked(true);
        },
        [c](std::string text) {
          c.state->settings_checking = false;
          if (AppWindow* w = c.handle.upgrade()) w->set_settings_status_text(qs(text));
        });
    if (!started) {
      state.settings_checking = false;
      w->set_settings_status_text(qt_text(kNoThreadText));
    }
  });
}

// The main page shows again, with what was saved meanwhile: it is built after these writes.
// Lists the page only showed (a service away or silent at the opening) or failed to store stay
// on the page.
void install_leave_settings_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_leave_settings_handler([c = c.ref()] {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    GuiState& state = *c.state;
    if (state.main_page_lists) {
      state.event_type_list = std::move(state.main_page_lists->event_types);
      state.holiday_list = std::move(state.main_page_lists->holidays);
      state.main_page_lists.reset();
    }
    gui_show_configured_types(c);
    w = c.handle.upgrade();
    if (!w) return;
    // Nothing on the page waits for the service any more.
    gui_line_written(c, ServiceLine::Settings);
    take_saved_into_main_page(*w, state);
    w->set_settings_mode(false);
    w->set_settings_unlocked(false);
  });
}

void install_login_key_text_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_login_key_text_handler([c = c.ref()](const QString& text) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    std::string typed = w->login_password_text().toStdString();
    logic::append_key_text(typed, text.toStdString());
    w->set_login_password_text(qs(typed));
  });
}

void install_login_key_backspace_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_login_key_backspace_handler([c = c.ref()] {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    std::string typed = w->login_password_text().toStdString();
    logic::remove_last_code_point(typed);
    w->set_login_password_text(qs(typed));
  });
}

// The store waits for the service (up to the quick time-outs) on a worker; the page says so
// meanwhile. A second tap while it runs starts nothing: the running store reports first.
void install_save_settings_handler(Controller& c) {
  AppWindow& window = *c.window;
  window.set_save_settings_handler([c = c.ref()](const QString& nextcloud_url,
                                                 const QString& cache_path) {
    AppWindow* w = c.handle.upgrade();
    if (!w) return;
    GuiState& state = *c.state;
    if (state.settings_saving) return;
    const logic::SettingsFields fields = read_fields(*w);
    state.settings_saving = true;
    w->set_settings_status_text(qt_text(kSavingText));
    const auto failed = [c](std::string text) {
      c.state->settings_saving = false;
      if (AppWindow* still = c.handle.upgrade()) still->set_settings_status_text(qs(text));
    };
    struct Saved {
      PageStore store;
      config::Config before;
    };
    const bool started = run_on_worker(
        c.handle, std::string(fmt::format(fmt::runtime(kSaveFailed), "")),
        [fields, url = nextcloud_url.toStdString(), path = cache_path.toStdString(),
         page = gui_page_config(state), file = gui_config_path()] {
          Saved out;
          out.store = page_store_change(page, file, [&](config::Config& cfg) {
            out.before = cfg;
            logic::apply_settings(cfg, fields, url, path);
          });
          return out;
        },
        [c](AppWindow*, const Saved& saved) { finish_save(c, saved.store, saved.before); }, failed);
    if (!started) failed(fmt::format(fmt::runtime(kSaveFailed), "kein Thread verfügbar"));
  });
}

}  // namespace

void install_settings_handlers(Controller& c) {
  install_open_settings_handler(c);
  install_settings_login_handler(c);
  install_leave_settings_handler(c);
  install_login_key_text_handler(c);
  install_login_key_backspace_handler(c);
  install_save_settings_handler(c);
}

}  // namespace korvendal::gui

// The Nextcloud section of the settings page: connect (Login Flow v2), back the settings up and
// restore them. Each action runs on a worker thread; the account line and the login link come
// back through posted closures, a restore through the restore slot that a UI timer empties.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gui/handlers.hpp"
#include "gui/service.hpp"
#include "nextcloud/backup.hpp"
#include "nextcloud/login_flow.hpp"

namespace korvendal::gui {

namespace {

constexpr const char* kRuntimeError = "Runtime-Fehler: ";

// The window's configuration load from the file taken when the action started.
std::function<config::Config()> config_loader(std::filesystem::path file) {
  return [file = std::move(file)] { return gui_load_config(file); };
}

// A load-change-store sequence whose two requests count as in flight while they run (the Login
// Flow's thread polls for minutes and is not counted as a whole).
struct CountedEdit {
  explicit CountedEdit(std::filesystem::path file) : edit(std::move(file)) {}
  ConfigEdit edit;
  config::Config load() {
    RequestInFlight counted;
    return edit.load();
  }
  std::expected<void, std::string> store(const config::Config& changed) {
    RequestInFlight counted;
    return edit.store(changed);
  }
};

void show_account(AppWindow& w, const std::string& text) {
  w.set_account_status_text(QString::fromStdString(text));
}

// A worker's status update: the text always, the link only when the update carries one.
// With `current`, an update is dropped unless it still holds when it reaches the UI thread.
nextcloud::StatusSink account_sink(WindowHandle h, std::function<bool()> current = {}) {
  return [h, current](std::string text, std::optional<std::string> link) {
    post_to_ui([h, current, text = std::move(text), link = std::move(link)] {
      if (current && !current()) return;
      AppWindow* w = h.upgrade();
      if (!w) return;
      show_account(*w, text);
      if (link) w->set_login_flow_url(QString::fromStdString(*link));
    });
  };
}

// What a worker that threw (or could not start) leaves in the account line.
std::function<void(std::string)> account_error(WindowHandle h) {
  return [h](std::string text) {
    if (AppWindow* w = h.upgrade()) show_account(*w, text);
  };
}

void start_or_report(AppWindow& w, const WindowHandle& h, std::function<void()> body) {
  if (!run_on_worker(
          h, kRuntimeError, std::move(body), [](AppWindow*) {}, account_error(h)))
    show_account(w, std::string(kRuntimeError) + "kein Thread");
}

}  // namespace

void install_nextcloud_handlers(Controller& c) {
  // Each "Verbinden" starts a new Login Flow generation. Only the newest flow may write the
  // account line and the link or store its login; an older one stops before its next poll.
  auto login_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.window->set_connect_nextcloud_handler(
      [h = c.shared.handle, login_generation](const QString& typed) {
        AppWindow* w = h.upgrade();
        if (!w) return;
        const QString url = typed.trimmed();
        if (url.isEmpty()) return;
        const std::uint64_t generation = ++*login_generation;
        const auto current = [login_generation, generation] {
          return login_generation->load() == generation;
        };
        show_account(*w, "Verbinde …");
        w->set_login_flow_url(QString());
        const auto error = account_error(h);
        const bool started = start_background_worker(
            kRuntimeError,
            [url = url.toStdString(), sink = account_sink(h, current), current,
             file = gui_config_path()] {
              nextcloud::LoginFlowOptions options;
              options.superseded = [current] { return !current(); };
              // The login is stored into the configuration the service gives at that moment, never
              // into a stand-in.
              auto edit = std::make_shared<CountedEdit>(file);
              nextcloud::nc_login_flow_v2(
                  url, sink, [edit] { return edit->load(); },
                  [edit](const config::Config& changed) { return edit->store(changed); },
                  std::move(options));
            },
            [error, current](std::string text) {
              if (current()) error(std::move(text));
            });
        if (!started) show_account(*w, std::string(kRuntimeError) + "kein Thread");
      });

  c.window->set_backup_settings_handler([h = c.shared.handle] {
    AppWindow* w = h.upgrade();
    if (!w) return;
    show_account(*w, "Sichere in Nextcloud …");
    start_or_report(*w, h, [h, load = config_loader(gui_config_path())] {
      nextcloud::backup_settings_action(load, account_sink(h));
    });
  });

  c.window->set_restore_settings_handler([r = c.ref()] {
    AppWindow* w = r.handle.upgrade();
    if (!w) return;
    show_account(*w, "Lade Sicherung aus Nextcloud …");
    // The result goes through the slot (a later one replaces one not yet taken); a worker that
    // throws puts its text there too, so the timer reports it like any other failure.
    auto slot = r.restore;
    const bool started = run_on_worker(
        r.handle, kRuntimeError,
        [slot, load = config_loader(gui_config_path())] {
          try {
            slot->put(nextcloud::restore_settings_action(load));
          } catch (const std::exception& e) {
            slot->put(std::unexpected(std::string(kRuntimeError) + e.what()));
          } catch (...) {
            slot->put(std::unexpected(std::string(kRuntimeError) + "unbekannter Fehler"));
          }
        },
        [](AppWindow*) {});
    if (!started) show_account(*w, std::string(kRuntimeError) + "kein Thread");
  });
}

void gui_restore_result(Controller& c) {
  auto taken = c.shared.restore->take();
  if (!taken) return;
  AppWindow* w = c.shared.handle.upgrade();
  if (!w) return;
  if (!taken->has_value()) {
    show_account(*w, taken->error());
    return;
  }
  config::SettingsBackup backup = std::move(**taken);
  GuiState& state = *c.shared.state;
  // The page shows the backup even when storing it fails.
  state.event_type_list = backup.event_types;
  state.holiday_list = backup.holidays;
  gui_show_event_types(*w, state);
  gui_show_holidays(*w, state);
  // Stored on a worker like every other request. Without any service the restore goes into the
  // configuration the settings page shows.
  struct Restored {
    std::string text;
    std::optional<config::Config> stored;
  };
  const ControllerRef r = c.ref();
  const bool started = run_on_worker(
      r.handle, kRuntimeError,
      [page = gui_page_config(state), file = gui_config_path(),
       backup = std::move(backup)]() mutable {
        ConfigEdit edit(std::move(file), std::move(page));
        Restored out;
        out.text = nextcloud::apply_restored_backup(
            std::move(backup), [&edit] { return edit.load(); },
            [&edit, &out](const config::Config& changed) {
              auto stored = edit.store(changed);
              if (stored) out.stored = changed;
              return stored;
            });
        return out;
      },
      [r](AppWindow* w, const Restored& restored) {
        GuiState& st = *r.state;
        // Only a stored restore reaches the main page.
        if (restored.stored && st.main_page_lists)
          st.main_page_lists =
              MainPageLists{restored.stored->event_types, restored.stored->holidays};
        if (w) show_account(*w, restored.text);
      },
      account_error(r.handle));
  if (!started) show_account(*w, std::string(kRuntimeError) + "kein Thread");
}

}  // namespace korvendal::gui

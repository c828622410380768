#pragma once
// The controller split by area: each area file installs the handlers of its callbacks and
// provides the timer bodies and start-up steps that belong to it. run_gui calls them in the
// start-up order. An area that is not built yet installs nothing, so its callbacks do nothing.
#include <QString>
#include <QStringList>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/controller.hpp"
#include "gui/logic/settings.hpp"
#include "gui/service.hpp"

namespace korvendal::gui {

class CachedListsRead;  // gui/event_list.hpp

// A UTF-8 text of the controller as a Qt string.
inline QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A list of UTF-8 texts as a Qt string list (combo boxes and chips).
inline QStringList to_qt(const std::vector<std::string>& list) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(list.size()));
  for (const std::string& s : list) out.push_back(qt_text(s));
  return out;
}

// Event list (handlers_events.cpp): refresh_events, select_event_type, select_year_filter,
// rebuild_event_list.
void install_event_list_handlers(Controller& c);
void gui_apply_loaded(Controller& c);          // 300 ms: stick names and finished loads
void apply_loaded(const ControllerRef& c);     // the same at once (the cached lists at start)
void gui_periodic_reload_tick(Controller& c);  // 180 s: a reload thread
void start_reload_listener(Controller& c, std::shared_ptr<ReloadTriggerChannel> triggers);
void start_push_discovery(Controller& c, std::shared_ptr<ReloadTriggerChannel> triggers);
// The cached lists of `cached` as soon as they are read, then the first load, on one thread.
void start_first_load(Controller& c, std::shared_ptr<CachedListsRead> cached);
void gui_refresh_year_list(Controller& c);
void gui_rebuild_event_list(Controller& c);
// The main page shows again after the settings: the configured event types (event_type_list)
// become the shown ones (a load starts for a changed set), and the list is rebuilt with the
// holidays as they are now.
void gui_show_configured_types(const ControllerRef& c);

// The service's state as the window knows it (handlers_service_state.cpp).
// Loads the configuration on a worker into the snapshot (only the service's answer replaces it)
// and then runs `then` on the UI thread. A load already running is joined.
void gui_refresh_config_snapshot(const ControllerRef& c, SnapshotWaiter then = {});
// Writes `text` (why the service gave no answer) into `line`; when the service answers again the
// line says `afterwards` (empty: it goes) and `again` asks once more for what the line waited
// for, unless something else was written there meanwhile.
void gui_show_service_failure(const ControllerRef& c, AppWindow& w, ServiceLine line,
                              const std::string& text, std::string afterwards = {},
                              AskAgain again = {});
// A failure in `line` by its verdict: silence and absence as above. The service's words (an
// `Error`, a reply not expected) are shown until the line is written again, and: with `again`
// (a screen without a refresh of its own) the screen asks again, quietly, at each answer of the
// panel's listing; without it (the result of a tap) the line goes once the panel's listing shows
// that what it reported has ended (`scope`, ServiceWordsLine).
void gui_show_failure(const ControllerRef& c, AppWindow& w, ServiceLine line,
                      const ServiceFailure& failure, std::string afterwards = {},
                      AskAgain again = {}, FailureScope scope = {});
// `line` is written with something else than a failure (a tap's result, its pending text): what
// waited for the service there no longer does.
void gui_line_written(const ControllerRef& c, ServiceLine line);
// The panel's listing came (UI thread): with the mount points it lists, or without a list, by
// its verdict. Lines of the service's words go or ask again by it, and a start without its
// configuration asks for it again.
void gui_panel_listed(const ControllerRef& c, AppWindow& w, const std::vector<std::string>& mounts);
void gui_panel_got_no_list(const ControllerRef& c, AppWindow& w, ServiceState state);
// Something on screen waits for the service to answer again: the next answer runs
// gui_service_answered (once gui_watch_service_answers is in place).
void gui_await_service(const ControllerRef& c);
// From now on every answer of the service, to any request of the process, puts right what waits
// for it (the session's start; tests that build a controller themselves).
void gui_watch_service_answers(const ControllerRef& c);
// The service answered a request: the lines above are put right, an event page that waited for
// it lists its items, a stick panel without a list asks again, and a start-up that got no
// configuration asks for it again.
void gui_service_answered(const ControllerRef& c, AppWindow& w);
// A start without the service's configuration, whose service answered the load otherwise (an
// `Error`: it cannot read its configuration): the main page says so in place of the lists.
void gui_note_config_unreadable(const ControllerRef& c, AppWindow* w, const LoadedConfig& loaded);
// The start's configuration came while the browser page stood open without one: it opens now
// with the Home Assistant section of `cfg` (the service's, or this machine's own without any).
void gui_browser_config_came(AppWindow& w, const config::Config& cfg, bool from_service);
// Whether a load's configuration is one the window may take as its snapshot: the service's.
bool gui_counts_as_snapshot(const LoadedConfig& loaded);
// Takes a load into the snapshot when it counts (and, when the start-up had none, applies it as
// the start would have); whether it did.
bool gui_take_loaded_config(const ControllerRef& c, AppWindow* w, LoadedConfig loaded);
// Applies a configuration the start-up did not have yet: the car-radio preset, the event types,
// holidays and the browser button (run_gui.cpp).
void gui_apply_start_config(const ControllerRef& c, AppWindow& w, const config::Config& cfg);

// Completeness check (handlers_completeness.cpp): check_completeness.
void install_completeness_handlers(Controller& c);

// Copying (handlers_copy.cpp): copy_event, cancel_copy.
void install_copy_handlers(Controller& c);
void gui_copy_status_poll(Controller& c);  // 400 ms while a copy runs
// The copy start: the event of `selection` (none: nothing chosen) onto the stick the lookup
// finds, with the car-radio names when `autoradio`. copy_event and copy_selection both use it.
void gui_copy_event(const ControllerRef& c, const std::optional<EventSelection>& selection,
                    bool autoradio);

// Stick panel (handlers_sticks.cpp): confirm_format_usb, eject_usb, request_mount_usb,
// select_usb_device.
void install_stick_handlers(Controller& c);
void gui_stick_refresh_tick(Controller& c);  // 5 s
// The same refresh now (skipped while one still runs): the end of a copy, the service back.
void gui_refresh_sticks(const ControllerRef& c);
// Start-up: usb_ready and storage_status_text from the list the start asked for, or (not in yet)
// from a refresh on a worker.
using StickListing = std::expected<std::vector<records::UsbInfo>, ServiceFailure>;
void gui_apply_stick_label(Controller& c, const std::optional<StickListing>& early);
// A copy said that the stick at `mount` was pulled out: the panel asks the service now, and
// again for a few seconds while the service still lists it (it unmounts a pulled stick shortly
// after its device has gone).
void gui_refresh_sticks_after_removal(const ControllerRef& c, std::string mount);

// Free-space dialog (handlers_free_space.cpp): open_free_space, free_space_toggle,
// free_space_select_all, free_space_preselect, delete_selected.
void install_free_space_handlers(Controller& c);
// The stick panel heard nothing from the service (`failure`): while the dialog waits for a
// listing, a deletion or a proposal, its line says so until the service answers again.
void gui_free_space_heard_nothing(const ControllerRef& c, AppWindow& w,
                                  const ServiceFailure& failure);

// Event items (handlers_event_items.cpp): show_event_items, close_event_selection,
// copy_selection.
void install_event_item_handlers(Controller& c);
// Lists the open event's items again (the service answers again after it did not).
void gui_list_event_items(const ControllerRef& c);

// Settings page and login (handlers_settings.cpp): open_settings, settings_login, save_settings,
// leave_settings, login_key_text, login_key_backspace.
void install_settings_handlers(Controller& c);

// Event types and holidays (handlers_types_holidays.cpp): add_event_type, remove_event_type,
// add_holiday, remove_holiday, add_statutory_holidays, toggle_holiday.
void install_types_holidays_handlers(Controller& c);
// The page's two list models rebuilt from the state's lists (also after a restore or a take).
void gui_show_event_types(AppWindow& w, const GuiState& state);
void gui_show_holidays(AppWindow& w, const GuiState& state);
// Stores the page's event types and/or holidays as they are now on a worker (as "Speichern"
// does) and hands the store to `report` on the UI thread while the window is there. Once no other
// list store is under way the page shows the lists as stored: a failed one takes its change back.
void gui_store_page_lists(const ControllerRef& c, bool types, bool holidays,
                          std::function<void(AppWindow&, const PageStore&)> report);

// Nextcloud actions (handlers_nextcloud.cpp): connect_nextcloud, backup_settings,
// restore_settings.
void install_nextcloud_handlers(Controller& c);
void gui_restore_result(Controller& c);  // 400 ms: a finished restore

// Folder picker (handlers_folder_picker.cpp): open_folder_picker, folder_picker_enter,
// folder_picker_up, folder_picker_take, close_folder_picker.
void install_folder_picker_handlers(Controller& c);

// Browser page and dashboards (handlers_browser.cpp): open_browser, close_browser, open_url,
// load_ha_dashboards, open_external.
void install_browser_handlers(Controller& c);
// The dashboard list of the settings page (handlers_dashboards.cpp): load_ha_dashboards;
// installed by install_browser_handlers.
void install_dashboard_handlers(Controller& c);
// A Home Assistant section saved on the settings page: the next opening of the browser starts at
// its start page and logs in with it.
void gui_take_saved_homeassistant(AppWindow& w, const config::HomeAssistant& saved);

}  // namespace korvendal::gui

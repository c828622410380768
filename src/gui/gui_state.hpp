#pragma once
// The controller's state, kept on the UI thread, and the records it is made of.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "gui/app_window.hpp"
#include "gui/logic/event_list.hpp"
#include "gui/logic/free_space.hpp"
#include "gui/worker_channels.hpp"
#include "records/records.hpp"

namespace korvendal::gui {

// The event chosen for copying: its Nextcloud path and album name.
struct EventSelection {
  std::string event_path;
  std::string album_name;
  bool operator==(const EventSelection&) const = default;
};

// One entry of the chosen stick in the free-space dialog.
using StickItem = logic::StickItem;

// The event types and holidays the main page was built from.
struct MainPageLists {
  std::vector<config::EventType> event_types;
  std::vector<config::Holiday> holidays;
  bool operator==(const MainPageLists&) const = default;
};

struct ControllerRef;

// How a line that waited for the service asks again: anew (its pending text first: silence or
// absence went), or quietly (the service's words stay until the answer replaces them).
enum class Asking { Anew, Quietly };
using AskAgain = std::function<void(const ControllerRef&, Asking)>;

// The lines of the window that can say the service gave no answer (gui_show_service_failure).
enum class ServiceLine {
  CopyStatus,
  StickSummary,
  UsbAction,
  Status,
  EventItems,
  Settings,
  FolderPicker
};
struct ServiceFailureLine {
  ServiceLine line;
  std::string text;        // what the line says now
  std::string afterwards;  // what it says once the service answers again
  // Asks again what the line waited for, once it says `afterwards` (none: nothing to ask).
  AskAgain again = {};
};
// What a line that shows the service's own words (its `Error`) was about, for when it goes.
struct FailureScope {
  // The stick the request was about (none: no particular stick).
  std::optional<std::string> stick;
  // The failure was the stick list's own (`ListUsb`, the panel's own request).
  bool stick_list = false;
  // The mount points the panel listed when the line was written (none: not known): what the
  // line said of the sticks there ended once the panel lists others.
  std::optional<std::vector<std::string>> listed = std::nullopt;
};
// A line that shows the service's words. A screen without a refresh of its own asks again
// (`again`) at the panel's next answer, the line staying until that answer replaces it; the
// result of a tap goes once the panel's listing shows that what it reported has ended: the panel
// lists again after it got no list (or the failure was the list's own), the stick it was about is
// no longer listed, or the panel lists other sticks than it did then.
struct ServiceWordsLine {
  ServiceLine line;
  std::string text;
  FailureScope scope;
  bool panel_failed = false;  // the panel got no list since the line was shown
  AskAgain again = {};
};

// Runs when a snapshot load is done, with the window (or null) and, when no service could be
// reached at all, this machine's own configuration, which stands in for that once.
using SnapshotWaiter =
    std::function<void(AppWindow*, const std::optional<config::Config>& stand_in)>;

// The controller's state; UI thread only.
struct GuiState {
  // The configuration the window last had from the service (or stored itself); none until the
  // service gave one. A load that got no configuration from the service leaves it as it is. The
  // browser, the dashboards and the start take it instead of asking the service on the UI
  // thread; loads on workers keep it fresh.
  std::optional<config::Config> config_snapshot;
  // A snapshot load runs; the actions that wait for it (a browser opened before any snapshot).
  bool snapshot_loading = false;
  std::vector<SnapshotWaiter> snapshot_waiters;
  // The start-up took no snapshot: the first one that comes is applied as the start would have.
  bool start_config_pending = false;
  // Lines that say the service did not answer, put right when it answers again.
  std::vector<ServiceFailureLine> service_failure_lines;
  // Lines that show the service's words, put right by the panel's listings.
  std::vector<ServiceWordsLine> service_words_lines;
  // The service gave no configuration since the start and said why (an `Error`, or a reply
  // that is not one): the main page shows that in place of the event types and lists.
  std::optional<std::string> config_unreadable;
  // Which event types the list loads and shows: the configured ones, taken at start-up and again
  // when the main page shows after the settings (the same names in `shared_type_names`).
  std::vector<std::string> type_names;
  std::shared_ptr<SharedTypeNames> shared_type_names = std::make_shared<SharedTypeNames>();
  // Each type keeps its own list (index as in type_names).
  std::vector<logic::EventFolders> type_events;
  std::vector<std::string> stick_names;
  // Albums whose last copy from this window did not finish (not shown as copied).
  std::vector<std::string> unfinished_albums;
  std::vector<config::Holiday> holiday_list;
  std::size_t selected_type = 0;
  std::string year_filter;
  std::string month_filter;
  std::vector<config::EventType> event_type_list;
  // The configuration the settings page was filled from, kept up to date by its stores: a store
  // that finds no service at all builds the local file on it. None before the first opening.
  std::optional<config::Config> settings_config;
  // While the settings page is open (event_type_list and holiday_list are then the page's): the
  // lists the main page takes when it shows again. Taken at the opening, replaced only by what a
  // store put with the service (or, without any service, into the local file).
  std::optional<MainPageLists> main_page_lists;
  // The latest page store taken (a store that finished later but started earlier is older).
  std::uint64_t page_store_taken = 0;
  // Saved on the settings page, taken by the main page when it next shows: the car-radio preset
  // and the Home Assistant section (a new start page, auto-login, kiosk).
  std::optional<bool> saved_autoradio_default;
  std::optional<config::HomeAssistant> saved_homeassistant;
  // "Speichern" is being stored on a worker.
  bool settings_saving = false;
  // Fills of the page started (opening, login): only the latest one's load fills it. Whether a
  // login check waits for the service.
  std::uint64_t settings_fills = 0;
  bool settings_checking = false;
  // List edits of the page whose store still runs, and the page's lists as last stored (taken
  // at the filling): a failed store puts the page back to them.
  int page_list_stores = 0;
  std::optional<MainPageLists> page_lists_stored;
  std::string free_space_root;
  std::vector<StickItem> stick_items;
  // The free-space dialog's listing and deletion run on workers: the number of the latest one
  // (an older result is dropped) and whether it still runs.
  std::uint64_t free_space_request = 0;
  bool free_space_busy = false;
  // A proposal (FreePlan) is being worked out on a worker; the rows stay meanwhile.
  bool free_space_planning = false;
  std::optional<EventSelection> event_selection;
  // Completeness checks started; only the latest one writes the status line.
  std::uint64_t completeness_checks = 0;
  // The status line the latest check wrote (a format takes it away again).
  std::string completeness_text;
  // Copies started from this window (a status poll sent before the latest start is dropped),
  // and whether the previous poll still runs (then a tick is skipped).
  std::uint64_t copy_starts = 0;
  // A copy start (stick lookup and CopyEvent) waits for the service on a worker.
  bool copy_starting = false;
  // The service refused the last cancel (copy_cancel_text says why until the copy ends); a
  // cancel that did not reach it is said only until the service answers again.
  bool copy_cancel_refused = false;
  // The followed copy: its album and the stick it writes to.
  std::string copy_album;
  std::string copy_stick;
  std::shared_ptr<std::atomic<bool>> copy_poll_running = std::make_shared<std::atomic<bool>>(false);
  // Since when the polls of the followed copy find nobody at the socket, and for how long that
  // may last before the copy counts as lost (a restart takes a few seconds; tests shorten it).
  std::optional<std::chrono::steady_clock::time_point> copy_unreachable_since;
  std::chrono::milliseconds copy_lost_after{10'000};
  // Stick panel: the user's choice (read by the stick workers), the stick behind the
  // storage_status_text last written (a confirmed format is pinned to it), and whether the
  // previous 5 s refresh still runs (then a tick is skipped).
  std::shared_ptr<StickSelection> stick_selection = std::make_shared<StickSelection>();
  std::optional<records::UsbInfo> labelled_stick;
  std::shared_ptr<std::atomic<bool>> stick_refresh_running =
      std::make_shared<std::atomic<bool>>(false);
  // The entry names are read after the label is shown, so a stick that is slow to list never
  // holds the panel back: whether a listing still runs (then a tick lists nothing), the ticks
  // started, and their order.
  std::shared_ptr<std::atomic<bool>> stick_names_running =
      std::make_shared<std::atomic<bool>>(false);
  std::uint64_t stick_refresh_ticks = 0;
  std::shared_ptr<StickNamesOrder> stick_names_order = std::make_shared<StickNamesOrder>();
  // Something on screen waits for the service to answer again (a line above, a stick panel that
  // got no list, a start without its configuration): the next answer of any request tells the
  // UI thread (gui_watch_service_answers). Set on the UI thread, taken on any.
  std::shared_ptr<std::atomic<bool>> service_awaited = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvendal::gui

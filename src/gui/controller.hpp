#pragma once
// The window controller's core: its state, the hand-back from worker threads, and the table of
// handlers. Everything here except WorkerSlot, EventLoadChannel, SharedTypeNames and post_to_ui
// belongs to the UI thread.
//
// How an area of the window adds its behaviour:
//   - Each area has one file (handlers_<area>.cpp) with `void install_<area>_handlers(Controller&)`
//     and its timer bodies / start-up steps (all declared in gui/handlers.hpp); run_gui calls
//     them in start-up order. Install with `c.window->set_<callback>_handler(...)`. A handler
//     captures `c.ref()` (a ControllerRef: window handle, state, channels, slots), never a raw
//     pointer to the window, and starts with the guard:
//         c.window->set_leave_settings_handler([r = c.ref()] {
//           AppWindow* w = r.handle.upgrade();
//           if (!w) return;                      // the window is gone: do nothing
//           w->set_settings_mode(false);
//         });
//     Timer bodies get the Controller& and apply the same guard through c.shared.handle.
//   - A long action runs on a worker thread started by run_on_worker (the only road) and hands
//     its result back to its `done` on the UI thread:
//         run_on_worker(r.handle, "Fehler: ",
//             [cfg] { return do_slow_work(cfg); },        // worker thread: copies only
//             [](AppWindow* w, Result result) {           // UI thread; w is null when gone
//               if (w) w->set_usb_action_text(…result…);
//             },
//             [h = r.handle](std::string text) {          // the body threw: UI thread
//               if (AppWindow* w = h.upgrade())
//                 w->set_usb_action_text(QString::fromStdString(text));
//             });
//     or, on its way, posts to the UI (post_to_ui), puts it into a WorkerSlot that a UI timer
//     takes (r.stick_names, r.restore), or sends it on r.event_load. Handlers, timer bodies and
//     posted closures that throw are reported on standard error and the window goes on
//     (guarded_call).
//   - Service requests: gui/service.hpp (quick or long time-outs, the answer → message texts,
//     gui_load_config / gui_save_config / gui_try_list_usb / gui_look_up_stick).
//   - Tests: tests/gui/gui_fixture.hpp (offscreen Qt, temp config.json, a fake service at
//     KORVENDAL_SOCKET from tests/fakes/fake_service.hpp, short time-outs) and GuiSession
//     (gui/run_gui.hpp) for the whole start-up with the real QML.
#include <QPointer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/backup.hpp"
#include "config/config.hpp"
#include "event/event_folder.hpp"
#include "gui/app_window.hpp"
#include "gui/logic/event_list.hpp"
#include "gui/logic/free_space.hpp"
#include "push/channel.hpp"
#include "records/records.hpp"

namespace korvendal::gui {

// A weak reference to the window plus the thread that owns it. upgrade() gives the window only
// on that thread and only while it exists and is not torn down. Copies may travel to workers,
// but only the UI thread may upgrade them.
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(AppWindow* window)
      : window_(window), thread_(window ? window->thread() : nullptr) {}
  AppWindow* upgrade() const;

 private:
  QPointer<AppWindow> window_;
  QThread* thread_ = nullptr;
};

// Runs `closure` once on the UI thread, after everything posted before it. Callable from any
// thread. The closure must check its window handle itself. Closures posted while the UI
// dispatcher is shut (before run_gui set it up, after the window closed) are dropped unrun.
void post_to_ui(std::function<void()> closure);
// Creates the dispatcher on the calling (UI) thread; it lives for the rest of the process.
void open_ui_dispatcher();
// Stops the dispatcher: later posts, and posts not yet run, are dropped.
void close_ui_dispatcher();

// The requests run_on_worker started whose result has not been handed back (or dropped) yet.
int requests_in_flight();
// Counts one request in flight for as long as it lives (a request made on a thread that
// run_on_worker did not start, such as the live-reload discovery's configuration load).
class RequestInFlight {
 public:
  RequestInFlight();
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
};

namespace detail {
// The thread behind run_on_worker (gui/workers.cpp): runs `work` on a detached thread, counted
// in requests_in_flight() until the closure it gives has run on the UI thread (or was dropped).
// An exception from `work` becomes "{prefix}{what}" for `failed` on the UI thread.
bool run_counted(const WindowHandle& handle, std::string error_prefix,
                 std::function<std::function<void(AppWindow*)>()> work,
                 std::function<void(std::string)> failed);
}  // namespace detail

// The one road for a request to the service (and for any other work of the window that waits on
// the stick or the network): `request` runs on a worker and its result goes to `done` on the UI
// thread, with the window or nullptr when it is gone (state kept beside the window is still to be
// put right then). A `request` that returns nothing gives `done` the window alone. A request that
// throws gives `failed` its text ("{prefix}{what}", or "{prefix}unbekannter Fehler"). Returns
// false when no thread can be started: nothing runs. The body may post_to_ui on its way; those
// closures run before `done`.
//   run_on_worker(r.handle, "Fehler: ", [] { return service_request(ipc::req::Status{}); },
//                 [r](AppWindow* w, ServiceAnswer a) { if (w) … });
template <typename Request, typename Done>
bool run_on_worker(const WindowHandle& handle, std::string error_prefix, Request request, Done done,
                   std::function<void(std::string)> failed = {}) {
  return detail::run_counted(
      handle, std::move(error_prefix),
      [request = std::move(request),
       done = std::move(done)]() mutable -> std::function<void(AppWindow*)> {
        if constexpr (std::is_void_v<decltype(request())>) {
          request();
          return [done](AppWindow* w) mutable { done(w); };
        } else {
          auto result = request();
          return [done, result = std::move(result)](AppWindow* w) mutable {
            done(w, std::move(result));
          };
        }
      },
      std::move(failed));
}

// Work that waits for as long as the user or the server takes (a Login Flow polling until it is
// confirmed) or for the rest of the process (the live-reload listener and its discovery): not a
// request, so nothing waits for it to end; what it asks the service counts while it asks
// (RequestInFlight). Otherwise as run_on_worker: an exception becomes "{prefix}{what}" for
// `failed` on the UI thread; false when no thread can be started.
bool start_background_worker(std::string error_prefix, std::function<void()> body,
                             std::function<void(std::string)> failed = {});

// One result at a time between a worker (put) and a UI timer (take); a put replaces a value not
// yet taken.
template <typename T>
class WorkerSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// An unbounded queue from many senders to one receiver. Once the receiver is closed, sends fail.
template <typename T>
class Channel {
 public:
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    return true;
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }
  // The receiver is gone: drop what is queued, refuse new messages.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// Event lists, one per type name of a list of names, in that order.
using EventLists = std::vector<std::vector<event::EventFolder>>;
// One event-list load: the type names it was made for and their lists. The names travel with the
// lists because the shown types may change (settings) while a load runs.
struct EventLoad {
  std::vector<std::string> names;
  EventLists lists;
  // Not empty: the load could not read the configuration (the service did not answer); the
  // lists shown stay and the status line says this instead.
  std::string not_loaded = {};
  // The service did not answer or could not be reached (not an answer of its own): the load is
  // made again once it answers.
  bool load_again = false;
};
using EventLoadChannel = Channel<EventLoad>;

// The type names the event list shows now, for loads that start on other threads (the reload
// listener). Replaced by the UI thread when the configured event types change.
class SharedTypeNames {
 public:
  explicit SharedTypeNames(std::vector<std::string> names = {}) : names_(std::move(names)) {}
  void set(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};
// A notice per change notify_push reports: start_push_discovery takes the sending end,
// start_reload_listener the receiving end (the listener ends once every sender is gone).
struct ReloadTriggerChannel {
  ReloadTriggerChannel() {
    auto [tx, rx] = push::reload_channel();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  std::optional<push::ReloadSender> sender;
  std::optional<push::ReloadReceiver> receiver;
};
using StickNamesSlot = WorkerSlot<std::vector<std::string>>;

// Keeps the stick names of the refresh ticks in tick order: a slow listing of a stick that was
// pulled meanwhile must not bring its names back after a later tick found no stick.
class StickNamesOrder {
 public:
  // Puts the names tick `tick` found unless a later tick has put its own.
  void put(StickNamesSlot& slot, std::uint64_t tick, std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    if (tick <= last_) return;
    last_ = tick;
    slot.put(std::move(names));
  }

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;
};
using RestoreSlot = WorkerSlot<std::expected<config::SettingsBackup, std::string>>;

// The mount point the user last chose among several sticks. Shared with the stick workers; a
// new choice replaces it, nothing clears it.
class StickSelection {
 public:
  void set(std::string mount_point) {
    std::lock_guard lock(mutex_);
    value_ = std::move(mount_point);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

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
  std::function<void(const ControllerRef&)> again = {};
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

// Everything a handler, timer body or posted closure may capture. Cheap to copy.
struct ControllerRef {
  WindowHandle handle;
  std::shared_ptr<GuiState> state;
  std::shared_ptr<EventLoadChannel> event_load;
  std::shared_ptr<StickNamesSlot> stick_names;
  std::shared_ptr<RestoreSlot> restore;
  std::shared_ptr<bool> copy_running;  // UI thread only
};

// What run_gui builds and hands to the install functions.
struct Controller {
  AppWindow* window = nullptr;  // UI thread only; valid while the event loop runs
  ControllerRef shared;
  ControllerRef ref() const { return shared; }
};

// The German month names, January first.
const std::vector<std::string>& month_names();

}  // namespace korvendal::gui

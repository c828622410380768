#pragma once
// The event list's controller pieces shared by the event-list and event-item handlers and their
// tests: lending the controller state to the Qt-free list functions, writing a rebuilt view into
// the window, and the loads that run on worker threads.
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/event_cache.hpp"
#include "gui/controller.hpp"
#include "gui/logic/event_list.hpp"
#include "gui/service.hpp"
#include "nextcloud/listing.hpp"
#include "push/channel.hpp"

namespace korvendal::gui {

// Lends the event-list fields of GuiState to the Qt-free list functions for one step and puts
// them back afterwards; the lists are moved, never copied (a rebuild at 20,000 events stays
// cheap).
class ListStateLoan {
 public:
  explicit ListStateLoan(GuiState& state);
  ~ListStateLoan();
  ListStateLoan(const ListStateLoan&) = delete;
  ListStateLoan& operator=(const ListStateLoan&) = delete;
  logic::EventListState& operator*() { return list_; }
  logic::EventListState* operator->() { return &list_; }

 private:
  GuiState& state_;
  logic::EventListState list_;
};

// A rebuild of the list from the state: rows, selected_type_index and the two filter-bar flags.
void rebuild_event_rows(AppWindow& window, GuiState& state);
void write_event_list_view(AppWindow& window, logic::EventListView view);

// One load of every type's events (an empty list per type when nothing could be listed); the
// configuration is read with `config_file` as the local fallback. No configuration at all (the
// service gave none and there is no local file) is no load: its status text, and whether the
// service answered so itself. Worker threads only.
using EventLoader =
    std::function<std::expected<EventLists, ServiceFailure>(const std::vector<std::string>& names)>;
std::expected<EventLists, ServiceFailure> gui_load_events(
    const std::vector<std::string>& type_names, const std::filesystem::path& config_file);
EventLoader default_event_loader(std::filesystem::path config_file);

// The cached events of each type in `type_names` order (an empty list where none are cached),
// moved out of `cache`.
EventLists cached_event_lists(const std::vector<std::string>& type_names, config::EventCache cache);

// The cached lists, read from their file on a worker that starts with the window, alongside its
// set-up. Whoever takes them first sends them (the start-up once the window is built, or the
// first load's worker once the read is done), so they come once and before any load from
// Nextcloud on the same channel.
class CachedListsRead {
 public:
  static std::shared_ptr<CachedListsRead> start(std::filesystem::path file);
  // Waits for the read to end.
  void wait();
  // When the read is done and nobody took the lists yet: sends those of `names` on `out`, moved,
  // when any of them holds events. True when sent.
  bool send_if_ready(EventLoadChannel& out, const std::vector<std::string>& names);

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool taken_ = false;
  config::EventCache cache_;
};

// Starts a detached load thread whose result goes on `out` (a failed send is ignored).
void start_load_thread(std::shared_ptr<EventLoadChannel> out, std::vector<std::string> type_names,
                       EventLoader load);

// The reload listener's body: each notice, together with every notice already waiting, gives one
// load of the names shown at that moment, sent on `out`. Ends when every sender of `notices` is
// gone.
void gui_reload_listener(push::ReloadReceiver notices, std::shared_ptr<EventLoadChannel> out,
                         std::shared_ptr<const SharedTypeNames> type_names,
                         const EventLoader& load);

}  // namespace korvendal::gui

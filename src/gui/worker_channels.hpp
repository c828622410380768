#pragma once
// What the controller's workers and its UI thread share beside run_on_worker: the event-list
// loads, the type names loads start with, the reload notices, the stick names in tick order, the
// restored backup and the chosen stick.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/backup.hpp"
#include "event/event_folder.hpp"
#include "gui/hand_over.hpp"
#include "push/channel.hpp"

namespace korvendal::gui {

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

}  // namespace korvendal::gui

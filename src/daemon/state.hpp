#pragma once
// The one record every task of the service shares.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/guarded.hpp"
#include "daemon/log.hpp"
#include "records/records.hpp"

namespace korvendal::daemon {

using CopyStatusCell = Guarded<records::CopyStatus>;
using DeviceSet = Guarded<std::set<std::string>>;

// The stick a running copy writes to.
struct CopyTarget {
  std::string device;
  std::string mountpoint;
  bool operator==(const CopyTarget&) const = default;
};

// What the service found when it last read config.json.
struct ConfigReading {
  // Why the file cannot be read, while the service runs on the defaults for it.
  std::optional<std::string> unreadable;
  // Stored values it cannot honour, each with the value it uses instead.
  std::vector<std::string> notes;
  bool operator==(const ConfigReading&) const = default;
};

// Cache fills asked for by clients: one runs, and at most one more waits for it.
struct FillQueue {
  std::mutex mutex;
  bool running = false;
  bool pending = false;
};

struct DaemonState {
  std::string version;
  std::string config_path;
  std::shared_ptr<CopyStatusCell> copy_status = std::make_shared<CopyStatusCell>();
  DaemonLog log{200};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> rollback = std::make_shared<std::atomic<bool>>(false);
  // Set by the copy job, under the copy status lock, once its files start taking their
  // places: from then on a cancel could undo nothing, so none is taken.
  std::shared_ptr<std::atomic<bool>> finishing = std::make_shared<std::atomic<bool>>(false);
  // Device paths the user ejected; the USB watcher leaves them alone while attached.
  std::shared_ptr<DeviceSet> ejected = std::make_shared<DeviceSet>();

  // One lock over load → change → save of config.json, shared with the settings site.
  std::shared_ptr<std::mutex> config_lock = std::make_shared<std::mutex>();
  // Set by every read of config.json the service makes (see config_reading.hpp).
  std::shared_ptr<Guarded<ConfigReading>> config_reading =
      std::make_shared<Guarded<ConfigReading>>();
  // The stick of the running copy, so that it is not formatted or emptied underneath it.
  std::shared_ptr<Guarded<std::optional<CopyTarget>>> copy_target =
      std::make_shared<Guarded<std::optional<CopyTarget>>>();
  // Mounts run one at a time, so that the watcher and `MountUsb` never mount the same
  // device twice.
  std::shared_ptr<std::mutex> mount_lock = std::make_shared<std::mutex>();
  // Held while the service clears what an interrupted copy left on a stick (at start, after
  // a mount). A copy names its stick as the copy target first and then passes this lock:
  // a clear that began before it has ended, and one that begins later leaves that stick
  // alone, so no clear ever takes the copy's own mark for a leftover.
  std::shared_ptr<std::mutex> clear_lock = std::make_shared<std::mutex>();
  // USB devices the watcher saw attached: one of them that is gone while still mounted was
  // pulled out without being ejected.
  std::shared_ptr<DeviceSet> attached = std::make_shared<DeviceSet>();
  // Disks being formatted: their partitions count as ejected for the USB watcher.
  std::shared_ptr<DeviceSet> formatting = std::make_shared<DeviceSet>();
  std::shared_ptr<FillQueue> fills = std::make_shared<FillQueue>();
};

inline constexpr std::size_t kLogEntries = 200;

// The state as the `--daemon` entry builds it: a fresh copy status, an empty log ring of
// 200 entries, both flags cleared, nothing ejected.
std::shared_ptr<DaemonState> make_daemon_state(std::string version, std::string config_path);

}  // namespace korvendal::daemon

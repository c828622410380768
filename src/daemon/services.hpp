#pragma once
// What the service's request arms, watcher and scheduler call in other modules: the
// interface `ServiceModules`, one method per call. The `--daemon` entry hands them the
// real modules (`RealModules`, services_real.hpp); tests hand them fakes. Without any
// modules (a null pointer where they are expected) the arms that need one answer with an
// `Error` saying the request is not available in this build.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/folder.hpp"
#include "config/config.hpp"
#include "daemon/state.hpp"
#include "fsops/confined.hpp"
#include "fsops/fsops.hpp"
#include "ipc/messages.hpp"
#include "mounts/mount_table.hpp"
#include "mounts/usb.hpp"
#include "records/records.hpp"
#include "update/package.hpp"
#include "util/process.hpp"

namespace korvendal::daemon {

// A folder on a stick as a request names it (`path`: the mount point or a folder below
// it), with the mount point of the stick that holds it. File work starts at the mount
// point and walks down to the folder without following links.
struct StickFolder {
  std::string mountpoint;
  std::string path;
  // A copy is writing onto this stick now: its mark is its own, not one left behind.
  bool copy_running = false;
};

// Everything a copy job gets: copies of the texts and shared references to the state.
struct CopyJobArgs {
  std::string config_path;
  std::string event_path;
  std::string target_root;
  std::string stick_mountpoint;  // the mount point of the stick that holds target_root
  std::string album;
  bool autoradio = false;
  std::shared_ptr<CopyStatusCell> copy_status;
  DaemonLog log;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> rollback;
  std::string stick_device;  // the device mounted at stick_mountpoint
  std::shared_ptr<std::atomic<bool>> finishing;
};

// One file of a `Copy` request: its name in the source folder and on the stick.
using CopyPair = std::pair<std::string, std::string>;

// What `Delete` did with one name: the entries that went (see fsops::Deletion) and the texts
// of what stayed.
struct EntryDeletion {
  std::uint64_t removed = 0;
  std::vector<std::string> errors;
};

class ServiceModules {
 public:
  virtual ~ServiceModules() = default;

  // Configuration. A file that cannot be read is told in German (config::load_failure_text).
  virtual std::expected<config::Config, std::string> load_config(const std::string& path) const = 0;
  virtual std::expected<void, std::string> save_config(const config::Config& config,
                                                       const std::string& path) const = 0;
  virtual std::expected<std::string, std::string> hash_password(
      std::string_view password) const = 0;

  // External programs (systemctl, sync, umount), by name with an argument list.
  virtual std::expected<util::ProcessResult, std::string> run_program(
      std::string_view program, const std::vector<std::string>& args) const = 0;

  // The mount table: its text ("" when unreadable) and what the service asks of it.
  virtual std::string read_mount_table() const = 0;
  virtual std::vector<records::UsbInfo> stick_mounts(std::string_view table) const = 0;
  // The stick mount whose mount point is `path` or holds it, judged on real paths.
  virtual std::optional<records::UsbInfo> stick_holding(const std::string& path,
                                                        std::string_view table) const = 0;
  // The entry of the table that holds `path`, read as written.
  virtual std::optional<records::UsbInfo> mount_holding(const std::string& path,
                                                        std::string_view table) const {
    const auto entries = mounts::parse_mounts(table);
    const mounts::MountEntry* m = mounts::mount_for_path(path, entries);
    if (!m) return std::nullopt;
    return records::UsbInfo{m->device, m->mountpoint, m->fstype};
  }
  // The device of the first entry mounted exactly at `mountpoint`.
  virtual std::optional<std::string> device_at(std::string_view table,
                                               std::string_view mountpoint) const = 0;
  // The first field of every line: the mounted devices as the table writes them.
  virtual std::set<std::string> mounted_devices(std::string_view table) const = 0;

  // USB devices.
  // An error when the devices could not be read whole.
  virtual mounts::UsbListing list_usb_devices() const = 0;
  virtual std::expected<std::string, std::string> mount_usb(const std::string& device,
                                                            const DaemonLog& log) const = 0;
  virtual std::string parent_disk(std::string_view device) const = 0;
  // The success text, or the failure text.
  virtual std::expected<std::string, std::string> format_usb(const std::string& device,
                                                             const std::string& label) const = 0;

  // Stick contents. The listing and the plan leave out what an unfinished copy is writing.
  virtual std::expected<std::vector<records::FreeItem>, std::string> list_stick(
      const StickFolder& root) const = 0;
  virtual std::expected<std::vector<records::FreeItem>, std::string> free_plan(
      const StickFolder& root, std::uint64_t needed, ipc::FreeStrategy strategy) const = 0;
  // The entries of a stick folder as the site's file browser shows them: what `list_stick`
  // leaves out is left out here too.
  virtual std::expected<std::vector<fsops::DirItem>, std::string> list_stick_folder(
      const StickFolder& folder) const = 0;
  // Removes what a copy that was cut off (the service died, the stick was pulled) left on
  // the stick mounted at `mountpoint`, and logs it. Run at start-up and after each mount.
  virtual void clear_interrupted_copy(const std::string& mountpoint,
                                      const DaemonLog& log) const = 0;
  // Deletes one entry of `root`: the entries removed, and why part of it stayed.
  virtual EntryDeletion delete_entry(const StickFolder& root, const std::string& name) const = 0;

  // Copying local files (`Copy`): the pairs of source and target names, then the copy from
  // the source folder held open (a folder of the cache) onto the stick.
  virtual std::vector<CopyPair> copy_pairs(const std::vector<std::string>& files,
                                           const std::string& album, bool autoradio) const = 0;
  virtual std::expected<records::CopyResult, std::string> copy_listed_files(
      const std::vector<CopyPair>& pairs, const fsops::ConfinedDir& source,
      const StickFolder& target_root, const std::shared_ptr<CopyStatusCell>& copy_status) const = 0;

  // Long jobs; both block until done and report through the state and the log.
  virtual void copy_job(const CopyJobArgs& args) const = 0;
  virtual void fill_cache(const std::string& config_path, const DaemonLog& log) const = 0;
  // At start-up: makes the cache folder when it is absent, gives it the marker of the
  // service's own cache when it lacks one, and removes the temporary files of downloads that
  // a killed copy or fill left there. Returns how many, and the folders left unjudged, or why
  // the folder is not used.
  virtual std::expected<cache::Cleared, std::string> remove_partial_downloads(
      const std::string& cache_dir) const = 0;
  // What a folder named as the cache is, judged where this machine mounts its sticks.
  virtual std::expected<cache::CacheFolder, std::string> judge_cache_folder(
      const std::string& dir) const {
    return cache::judge_cache_folder(dir);
  }
  // Why `dir` cannot be the update folder, judged where this machine mounts its sticks.
  virtual std::optional<std::string> update_folder_refusal(const std::string& dir) const {
    return update::update_folder_refusal(dir);
  }
  // Why a fill or a copy would find no cache folder at `dir` (absent or empty), or nothing.
  virtual std::optional<std::string> cache_folder_gone(const std::string& dir) const {
    return cache::cache_folder_gone(dir);
  }
  // The cache folder `dir` held open for reading, judged as judge_cache_folder judges it; it
  // must exist.
  virtual std::expected<fsops::ConfinedDir, std::string> open_cache_folder(
      const std::string& dir) const {
    return cache::open_cache_folder(dir);
  }
  // A folder of the cache that a request names, reached from the judged cache folder
  // `cache_dir` without following a link.
  virtual std::expected<fsops::ConfinedDir, std::string> open_cache_source(
      const std::string& cache_dir, const std::string& source_dir) const {
    return cache::open_cache_source(cache_dir, source_dir);
  }
  // Whether the stick folder is known to hold no entry `name` of any kind (a link is not
  // followed); false also when that cannot be told.
  virtual bool stick_entry_gone(const StickFolder& folder, const std::string& name) const {
    auto opened = fsops::ConfinedDir::open_below(folder.mountpoint, folder.path);
    if (!opened) return false;
    auto st = opened->lstat(name);
    return !st && st.error() == std::errc::no_such_file_or_directory;
  }
  // A cache folder just chosen: made when absent and marked (fills and copies never make
  // one).
  virtual std::expected<void, std::string> prepare_cache_folder(const std::string& dir) const {
    auto made = cache::create_cache_folder(dir);
    if (!made) return std::unexpected(made.error());
    return {};
  }
};

}  // namespace korvendal::daemon

#pragma once
// The copy job: the audio files of one event folder on Nextcloud onto a stick,
// taken from the cache or downloaded into it, staged as hard links, copied with
// plain or car-radio names, checked by size and (when configured) SHA-256 read
// back from the device, with progress in the shared CopyStatus, cancel between
// files and a rollback that removes only what this copy created.
//
// The job is one blocking call: the service runs it on its blocking pool (the
// Nextcloud client blocks too). It reaches the service only through
// CopyContext, which the service fills from its shared state.
//
// The job's work on the cache folder (index load, downloads, staging, index
// save) holds the cache folder's lock, so it never overlaps a cache fill; while
// a fill holds it the job waits, and a cancel ends that wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/index.hpp"
#include "fsops/fsops.hpp"
#include "nextcloud/client.hpp"
#include "records/records.hpp"

namespace korvendal::copyjob {

using records::LogLevel;

// What the `CopyEvent` request asks for.
struct CopyRequest {
  std::string event_path;   // the event folder on Nextcloud, relative to the user's root
  std::string target_root;  // the stick's folder the album goes into (its mount point)
  std::string album;        // album title: texts, album folder and car-radio names
  bool autoradio = false;   // car-radio names in the stick's root
  // The mount point of the stick that holds target_root: the job reaches target_root
  // from there without following links. Empty: target_root itself is where that starts.
  std::string stick_root;
};

using StatusEdit = std::function<void(records::CopyStatus&)>;

struct CopyContext {
  std::filesystem::path config_path;  // read once at the start
  // Applies `edit` to the shared status under its lock; skips it when the lock
  // is poisoned. The job never calls it while it reads, writes or downloads.
  std::function<void(const StatusEdit&)> update_status;
  std::function<void(LogLevel, std::string)> log;
  // Set by the service's cancel request; `rollback` is stored before `cancel`.
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::shared_ptr<const std::atomic<bool>> rollback;
  // Set by the job, inside a status update (under the status lock), once no cancel has come
  // and its files start taking their places: a cancel after that could undo nothing.
  std::shared_ptr<std::atomic<bool>> finishing;

  // Injected for tests; the defaults are the machine's.
  nextcloud::ClientOptions client;         // time-outs, retry pauses, CA file
  std::optional<std::string> search_path;  // where "df" is found; absent: PATH
  cache::Clock clock;                      // the index's times; empty: system clock
  // Pause between looks at a busy cache folder, and at the device list after a failed
  // copy; empty: sleeping the thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // True once the stick the job writes to is gone (pulled out): asked before the copy phase
  // and after each file. Empty: the stick never goes.
  std::function<bool()> stick_removed;
  // True while the system has set the stick read-only under a mount that allows writing (a
  // file-system error): asked before anything is fetched or written, and after a failure.
  // Empty: it never is.
  std::function<bool()> stick_set_read_only;
};

// The failure text of a copy whose stick was pulled out.
std::string stick_removed_text(std::string_view album);

// Where a copy that ended unfinished keeps the album folder it created: "{album}
// (unvollständig)" (a number added when that is taken), so that the event's own album name
// is never taken by a part of it.
std::string unfinished_album_name(std::string_view album_dir, std::uint64_t n);
// The album's staging folder below "copy-staging" in the cache: its folder name, cut to fit
// the cache's file system where a stick could hold a longer one.
std::string staging_folder_name(std::string_view album_dir);

// Runs one job to its end: success, failure or cancel, each written to the
// status (`active` false at every ending) and the log. Throws nothing.
void run_copy_job(const CopyRequest& request, const CopyContext& context);

// A status updater over a shared cell with `lock()` returning a guard with
// `poisoned()` and `operator*` (the service's guarded CopyStatus).
template <class Cell>
std::function<void(const StatusEdit&)> status_updater(std::shared_ptr<Cell> cell) {
  return [cell = std::move(cell)](const StatusEdit& edit) {
    auto lock = cell->lock();
    if (lock.poisoned()) return;
    edit(*lock);
  };
}

// --- Pieces of the job, exposed for tests ------------------------------------

// Names for the staging folder and the stick: the first of equal names (equal
// after lower-casing, as FAT compares them) keeps its name, each later one gets
// " (2)", " (3)", … before its extension, never meeting another name of the list.
std::vector<std::string> distinct_names(const std::vector<std::string>& names);

struct CopyPhaseResult {
  fsops::CopyReport report;
  std::vector<std::string> verify_errors;
  std::vector<bool> verify_failed;  // per pair, once checked
};
struct CopyPhaseError {
  fsops::IoError error;
};

// The copy phase: copy loop, then (when it found no error and `cancel` is clear) the size
// check and (with `verify_checksum`) the checksum check of each file whose size held. `reached`
// ends as the number of pairs the loop started, also when it fails or throws.
std::expected<CopyPhaseResult, CopyPhaseError> copy_files_blocking(
    const fsops::ConfinedDir& target, std::span<const fsops::CopyPair> pairs,
    const fsops::ConfinedDir& staging, const std::atomic<bool>& cancel,
    const std::function<void(const StatusEdit&)>& update_status, bool verify_checksum,
    std::uint64_t& reached);

}  // namespace korvendal::copyjob

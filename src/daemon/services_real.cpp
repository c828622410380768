/*
 * Connects the service's requests to the modules that do the work, with the machine's paths, stick
 * prefixes and program settings taken from one stored `host_`. Work on a stick folder first opens
 * it by walking down from the mount point, and listings then drop the names an unfinished copy is
 * writing. A `Copy` request goes further: it marks the stick, writes beside the existing files,
 * verifies, gives the verified files their names and removes the mark last. Long jobs get a
 * context of callbacks and shared flags through which they report to the service and hear from it.
 * Questions about cache and update folders share one description of where sticks are mounted, so
 * their answers agree.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "autoradio/autoradio.hpp"
#include "cache/download.hpp"
#include "cache/filler.hpp"
#include "cache/folder.hpp"
#include "cache/lock.hpp"
#include "config/config.hpp"
#include "copyjob/copyjob.hpp"
#include "copyjob/stick_write.hpp"
#include "daemon/services_real.hpp"
#include "format/format.hpp"
#include "fsops/fsops.hpp"
#include "mounts/copy_marker.hpp"
#include "mounts/mount_table.hpp"
#include "mounts/read_only.hpp"
#include "mounts/stick.hpp"
#include "mounts/stick_watch.hpp"
#include "mounts/usb.hpp"

namespace korvendal::daemon {

namespace {

// Any value other than `OldestEvent` becomes `EarliestCopied`, so a strategy added to the request
// type would silently plan as `EarliestCopied` until it gets a case here.
mounts::FreeStrategy to_mounts(ipc::FreeStrategy s) {
  return s == ipc::FreeStrategy::OldestEvent ? mounts::FreeStrategy::OldestEvent
                                             : mounts::FreeStrategy::EarliestCopied;
}

// A stick folder opened from its mount point, or the text of why not. A folder on another
// mount (another file system or a bind mount inside the stick) is no folder of the stick's.
std::expected<fsops::ConfinedDir, std::string> open_stick_folder(const StickFolder& folder,
                                                                 std::string_view consequence) {
  // Gives the failures below one wording; `consequence` is the German phrase for what did not
  // happen because of it, such as "nicht gelesen".
  auto failed = [&](const fsops::IoError& ec) {
    return std::unexpected(
        fsops::open_below_failure(folder.mountpoint, folder.path, ec, consequence));
  };
  // Settled on the two path texts before anything is opened. A folder that does not lie below the
  // mount point is reported like one on another file system.
  const auto rel = fsops::ConfinedDir::relative_below(folder.mountpoint, folder.path);
  if (!rel) return failed(std::make_error_code(std::errc::cross_device_link));
  auto stick = fsops::ConfinedDir::open(folder.mountpoint);
  if (!stick) return failed(stick.error());
  // Each step judged on what it opened: the folder handed on is the one judged.
  auto opened = stick->dir_on_mount(*rel);
  if (opened) return std::move(*opened);
  // A mount met on the way down gets its own text, which names that mount point; other errors keep
  // the general wording.
  if (opened.error().code == fsops::other_mount_error()) {
    return std::unexpected(fsops::mount_point_refusal(opened.error().mount_point, consequence));
  }
  return failed(opened.error().code);
}

// What no listing of a stick folder shows: what an unfinished copy is writing (its album,
// its files, its mark) is no entry of the stick until verified.
std::set<std::string> unlisted_in(const StickFolder& root) {
  // A mount point that cannot be opened yields an empty set, so callers then hide nothing. Both
  // callers have opened the folder from the same mount point before they ask.
  auto stick = fsops::ConfinedDir::open(root.mountpoint);
  if (!stick) return {};
  // The names depend on the folder being listed, hence its path relative to the mount point;
  // `copy_running` tells a live copy's mark from one left behind.
  return mounts::unlisted_names(
      *stick, fsops::ConfinedDir::relative_below(root.mountpoint, root.path).value_or(""),
      root.copy_running);
}

// The entries of a stick folder, without what an unfinished copy is writing.
std::expected<std::vector<mounts::StickEntry>, std::string> finished_entries(
    const StickFolder& root) {
  // Opening comes first, so a folder on another mount is refused before any entry is read.
  auto folder = open_stick_folder(root, "nicht gelesen");
  if (!folder) return std::unexpected(folder.error());
  auto entries = mounts::list_stick(*folder);
  if (!entries) return std::unexpected(entries.error());
  // Fetched once for the whole listing, since each call opens the mount point again.
  const std::set<std::string> unlisted = unlisted_in(root);
  std::erase_if(*entries, [&](const mounts::StickEntry& e) { return unlisted.contains(e.name); });
  return std::move(*entries);
}

// The pointers refer into `entries`, which must outlive the result and must not grow or shrink
// meanwhile. An empty list gives an empty result.
std::vector<const mounts::StickEntry*> all_of(const std::vector<mounts::StickEntry>& entries) {
  std::vector<const mounts::StickEntry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

}  // namespace

// Builds what the job uses to talk to the service. The log callback holds its own copy of the log,
// and the three flags are passed on as shared pointers, so a flag set by another holder is seen by
// the running job.
copyjob::CopyContext copy_context(const CopyJobArgs& args,
                                  const std::optional<std::string>& search_path,
                                  const mounts::Host* host) {
  copyjob::CopyContext context;
  context.config_path = args.config_path;
  context.update_status = copyjob::status_updater(args.copy_status);
  context.log = [log = args.log](copyjob::LogLevel level, std::string line) {
    log.push(level, std::move(line));
  };
  context.cancel = args.cancel;
  context.rollback = args.rollback;
  context.finishing = args.finishing;
  context.search_path = search_path;
  // Without a host or a device name there is nothing to watch, and `stick_removed` stays unset.
  if (host && !args.stick_device.empty()) {
    // The watch starts here, while the closure is being built, and not at the first question; it
    // therefore knows the stick as it was before the job began. The closure owns it, so it lasts
    // as long as the context does.
    context.stick_removed =
        [watch = mounts::StickWatch::start(*host, args.stick_device, args.stick_mountpoint)] {
          return watch->gone();
        };
  }
  return context;
}

// The loader reports a structured fault; callers expect a text, so it is translated here.
std::expected<config::Config, std::string> RealModules::load_config(const std::string& path) const {
  auto loaded = config::load_config_with_fault(path);
  if (!loaded) return std::unexpected(config::load_failure_text(loaded.error()));
  return std::move(*loaded);
}

std::expected<void, std::string> RealModules::save_config(const config::Config& config,
                                                          const std::string& path) const {
  return config::save_config(config, path);
}

std::expected<std::string, std::string> RealModules::hash_password(
    std::string_view password) const {
  return config::hash_password(password);
}

std::expected<util::ProcessResult, std::string> RealModules::run_program(
    std::string_view program, const std::vector<std::string>& args) const {
  // Mounting and unmounting need the whole host description; other programs need only its run
  // settings.
  if (program == "mount" || program == "umount")
    return mounts::run_mount_tool(program, args, host_);
  return util::run_process(program, args, host_.run);
}

std::string RealModules::read_mount_table() const {
  return mounts::read_mount_table(host_.proc_mounts);
}

// The table comes in as text, so a caller can put several questions to one reading of it and get
// answers that fit together.
std::vector<records::UsbInfo> RealModules::stick_mounts(std::string_view table) const {
  const auto entries = mounts::parse_mounts(table);
  return mounts::to_usb_infos(mounts::stick_mounts(entries, host_.stick_prefixes));
}

std::optional<records::UsbInfo> RealModules::stick_holding(const std::string& path,
                                                           std::string_view table) const {
  // Only `stick_prefixes` count here; the media folder that `stick_places` adds is not considered.
  auto m = mounts::stick_mount_holding(path, mounts::parse_mounts(table), host_.stick_prefixes);
  if (!m) return std::nullopt;
  return records::UsbInfo{m->device, m->mountpoint, m->fstype};
}

std::optional<std::string> RealModules::device_at(std::string_view table,
                                                  std::string_view mountpoint) const {
  auto m = mounts::find_by_mountpoint(mounts::parse_mounts(table), mountpoint);
  if (!m) return std::nullopt;
  return m->device;
}

std::set<std::string> RealModules::mounted_devices(std::string_view table) const {
  return mounts::mounted_device_set(table);
}

mounts::UsbListing RealModules::list_usb_devices() const {
  return mounts::list_usb_devices(host_);
}

std::expected<std::string, std::string> RealModules::mount_usb(const std::string& device,
                                                               const DaemonLog& log) const {
  return mounts::mount_usb(
      device, [log](std::string line) { log.info(std::move(line)); }, host_);
}

std::string RealModules::parent_disk(std::string_view device) const {
  return format::disk_of(device, host_);
}

std::expected<std::string, std::string> RealModules::format_usb(const std::string& device,
                                                                const std::string& label) const {
  return format::format_usb(device, label, host_);
}

std::expected<std::vector<records::FreeItem>, std::string> RealModules::list_stick(
    const StickFolder& root) const {
  auto entries = finished_entries(root);
  // `entries` must stay alive through the next call, because `all_of` hands over pointers into it.
  if (!entries) return std::unexpected(entries.error());
  return mounts::to_free_items(all_of(*entries));
}

std::expected<std::vector<records::FreeItem>, std::string> RealModules::free_plan(
    const StickFolder& root, std::uint64_t needed, ipc::FreeStrategy strategy) const {
  auto entries = finished_entries(root);
  if (!entries) return std::unexpected(entries.error());
  // Planned on the finished entries only, so what a running copy is writing is not offered for
  // deletion.
  return mounts::to_free_items(mounts::plan_free_space(*entries, needed, to_mounts(strategy)));
}

std::expected<std::vector<fsops::DirItem>, std::string> RealModules::list_stick_folder(
    const StickFolder& folder) const {
  auto opened = open_stick_folder(folder, "nicht gelesen");
  if (!opened) return std::unexpected(opened.error());
  // Listing uses up the opened folder's descriptor, so `opened` must not be used afterwards;
  // `unlisted_in` opens the stick anew from its mount point.
  auto items = fsops::list_dir(std::move(*opened).take_fd());
  if (!items) return std::unexpected(fsops::failure_text(items.error()));
  const std::set<std::string> unlisted = unlisted_in(folder);
  std::erase_if(*items, [&](const fsops::DirItem& e) { return unlisted.contains(e.name); });
  return std::move(*items);
}

void RealModules::clear_interrupted_copy(const std::string& mountpoint,
                                         const DaemonLog& log) const {
  auto stick = fsops::ConfinedDir::open(mountpoint);
  // A stick that cannot be opened is passed over without a log line.
  if (!stick) return;
  auto cleared = mounts::clear_interrupted_copy(*stick);
  if (!cleared) {
    log.warn(fmt::format("Unterbrochener Kopiervorgang auf {}: Reste nicht entfernt: {}",
                         mountpoint, cleared.error()));
  } else if (*cleared) {
    log.warn(mounts::cleared_copy_text(**cleared, mountpoint));
  }
}

// Partial success is normal: `removed` is kept even when errors follow. If three entries went and
// one mount point inside the folder stayed, the result is `removed` 3 with one error text.
EntryDeletion RealModules::delete_entry(const StickFolder& root, const std::string& name) const {
  EntryDeletion out;
  auto folder = open_stick_folder(root, "nichts gelöscht");
  if (!folder) {
    out.errors.push_back(name + ": " + folder.error());
    return out;
  }
  const std::string names[] = {name};
  fsops::Deletion done = fsops::delete_entries(*folder, names);
  out.removed = done.removed;
  for (const std::string& m : done.mount_points) {
    out.errors.push_back(fsops::mount_point_refusal(m, "nicht gelöscht"));
  }
  if (done.error) {
    // When the system has set the stick read-only, that cause replaces the plain error text, since
    // it explains the failure better.
    out.errors.push_back(name + ": " +
                         (mounts::set_read_only_by_system(root.mountpoint, host_)
                              ? std::string(mounts::kSetReadOnlyText)
                              : fsops::failure_text(*done.error)));
  }
  return out;
}

std::vector<CopyPair> RealModules::copy_pairs(const std::vector<std::string>& files,
                                              const std::string& album, bool autoradio) const {
  std::vector<CopyPair> pairs;
  // Files are numbered before names are formed, and each pair keeps the order source, then target,
  // which the copy relies on.
  for (auto& p : autoradio::copy_target_names(album, autoradio::number_files(files), autoradio)) {
    pairs.emplace_back(std::move(p.source), std::move(p.target));
  }
  return pairs;
}

namespace {

// The `Copy` request's way onto the stick.
std::expected<records::CopyResult, std::string> copy_listed_onto(
    const std::vector<CopyPair>& pairs, const fsops::ConfinedDir& source,
    const StickFolder& target_root, const std::shared_ptr<CopyStatusCell>& copy_status) {
  auto folder = open_stick_folder(target_root, "nicht überschrieben");
  if (!folder) return std::unexpected(folder.error());
  std::vector<fsops::CopyPair> fs_pairs;
  fs_pairs.reserve(pairs.size());
  // Inside this loop `source` is a file name and hides the parameter of the same name, the open
  // source folder.
  for (const auto& [source, target] : pairs) fs_pairs.push_back({source, target});
  // The copy job's way onto the stick: marked while it runs, beside the files that are there,
  // each file verified before it takes its name; a service that dies half-way leaves the old
  // files or the new ones whole, and the next start clears what it made.
  auto stick = fsops::ConfinedDir::open(target_root.mountpoint);
  if (!stick) return std::unexpected(fsops::failure_text(stick.error()));
  std::optional<std::string> album;
  // The first target with a slash decides the album: "Album/01.mp3" gives "Album". If no target
  // has one, `album` stays empty and the files go straight into the folder.
  for (const fsops::CopyPair& p : fs_pairs) {
    if (const std::size_t slash = p.target.find('/'); slash != std::string::npos) {
      album = p.target.substr(0, slash);
      break;
    }
  }
  const auto target = std::make_shared<const fsops::ConfinedDir>(std::move(*folder));
  // From here on, `writes()` holds the names written to during the copy and `pairs()` the names
  // the files are to get; index i means the same file in both, in the report and in the vectors
  // below.
  auto begun = copyjob::StickWrite::begin(
      {std::make_shared<const fsops::ConfinedDir>(std::move(*stick)), target,
       fsops::ConfinedDir::relative_below(target_root.mountpoint, target_root.path).value_or(""),
       target_root.mountpoint},
      std::move(fs_pairs), album, {});
  if (!begun) return std::unexpected(begun.error());
  const copyjob::StickWrite& write = *begun;
  const auto& writes = write.writes();
  auto report = fsops::copy_listed_files(
      writes, source, *target,
      [copy_status](std::uint64_t done, std::uint64_t total, const std::string& current) {
        auto lock = copy_status->lock();
        // A poisoned status only costs the progress display; the copy goes on.
        if (lock.poisoned()) return;
        lock->done = done;
        lock->total = total;
        lock->current = current;
      });
  if (!report) {
    (void)write.undo();
    return std::unexpected(write.loop_failure(report.error()));
  }
  // The request says what it copied: each verified file takes its name, each failed one goes.
  std::vector<bool> unwritten(writes.size(), true);
  // Everything starts as unwritten, so a report shorter than the list counts the rest as failed:
  // three writes with `written` {true, false} give `unwritten` {false, true, true}.
  for (std::size_t i = 0; i < writes.size() && i < report->written.size(); ++i) {
    unwritten[i] = !report->written[i];
  }
  // Nothing sets this flag, so verification of a request runs to its end.
  const std::atomic<bool> never{false};
  const copyjob::Verification checked = copyjob::verify_written(
      writes, source, *target, report->source_sha256, true, unwritten, never,
      [copy_status](std::string_view step) {
        auto lock = copy_status->lock();
        if (!lock.poisoned()) lock->current = std::string(step);
      },
      report->source_size);
  // Errors from copying come first in the list; those from verification are appended after the
  // loop.
  records::CopyResult result{0, 0, std::move(report->errors)};
  std::vector<bool> keep(writes.size(), false);
  fsops::HeldFolder held(*target);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (unwritten[i] || checked.failed[i]) {
      // A failed file is removed before any file gets its final name. If even that fails, the
      // request ends here, with no new name given and the mark not yet removed.
      if (auto gone = write.drop(i); !gone) {
        return std::unexpected(
            fmt::format("{}: {}", write.pairs()[i].target, fsops::failure_text(gone.error())));
      }
      continue;
    }
    // With sizes 10, 20 and 30 and the second file failed, `keep` becomes {true, false, true},
    // `copied` 2 and `bytes` 40. The size is read under the name used for writing, as the final
    // name is not given yet; a file whose size cannot be read still counts as copied, with 0
    // bytes.
    keep[i] = true;
    ++result.copied;
    if (auto st = held.lstat(writes[i].target)) {
      result.bytes += static_cast<std::uint64_t>(st->st_size);
    }
  }
  // Verification speaks of the names used for writing; `album_name` turns them into those the user
  // knows.
  for (const std::string& e : checked.errors) result.errors.push_back(write.album_name(e));
  // Here a value means failure and holds its text, the reverse of the `expected` results around
  // it.
  if (auto placed = write.put_in_place(keep)) return std::unexpected(*placed);
  // The mark goes last. Removed earlier, a service dying while names are being given would leave
  // remains that the next start could not recognise.
  if (auto gone = write.unmark(); !gone) return std::unexpected(fsops::failure_text(gone.error()));
  return result;
}

}  // namespace

std::expected<records::CopyResult, std::string> RealModules::copy_listed_files(
    const std::vector<CopyPair>& pairs, const fsops::ConfinedDir& source,
    const StickFolder& target_root, const std::shared_ptr<CopyStatusCell>& copy_status) const {
  // A stick the system stopped writing to fails every file for that one reason.
  const auto set_read_only = [&] {
    return mounts::set_read_only_by_system(target_root.mountpoint, host_);
  };
  // Asked before anything is written, so that such a stick is refused at once.
  if (set_read_only()) return std::unexpected(std::string(mounts::kSetReadOnlyText));
  auto copied = copy_listed_onto(pairs, source, target_root, copy_status);
  // Asked again because the stick can turn read-only during the copy. The one reason then replaces
  // the whole result, including the count of files already copied; a copy without errors is not
  // questioned.
  if ((!copied || !copied->errors.empty()) && set_read_only()) {
    return std::unexpected(std::string(mounts::kSetReadOnlyText));
  }
  return copied;
}

// The values are matched by position, and several are plain strings, so swapping two would still
// compile.
copyjob::CopyRequest copy_request(const CopyJobArgs& args) {
  return {args.event_path, args.target_root, args.album, args.autoradio, args.stick_mountpoint};
}

void RealModules::copy_job(const CopyJobArgs& args) const {
  copyjob::CopyContext context = copy_context(args, host_.run.search_path, &host_);
  if (!args.stick_mountpoint.empty()) {
    // The closure takes its own copies of the mount point and the host and so does not depend on
    // `args` or this object. Without a mount point the callback stays unset.
    context.stick_set_read_only = [mountpoint = args.stick_mountpoint, host = host_] {
      return mounts::set_read_only_by_system(mountpoint, host);
    };
  }
  copyjob::run_copy_job(copy_request(args), context);
}

void RealModules::fill_cache(const std::string& config_path, const DaemonLog& log) const {
  cache::FillOptions options;
  // The fill gets the same program search path and stick places as the other cache calls, so it
  // judges the folder as they do.
  options.search_path = host_.run.search_path;
  options.places = stick_places();
  cache::fill_cache(
      config_path,
      [log](cache::LogLevel level, std::string line) { log.push(level, std::move(line)); },
      options);
}

std::expected<cache::Cleared, std::string> RealModules::remove_partial_downloads(
    const std::string& cache_dir) const {
  // No configured folder means nothing to tidy, and the lock is not taken.
  if (cache_dir.empty()) return cache::Cleared{};
  // Held in a named variable until the return, so that the tidying runs under the lock.
  auto lock = cache::lock_cache_dir();
  return cache::tidy_cache_folder_at_start(cache_dir, stick_places());
}

std::expected<cache::CacheFolder, std::string> RealModules::judge_cache_folder(
    const std::string& dir) const {
  // The base class judges with default places; passing this host's places is the reason for this
  // override and the cache ones below.
  return cache::judge_cache_folder(dir, stick_places());
}

std::expected<void, std::string> RealModules::prepare_cache_folder(const std::string& dir) const {
  auto made = cache::create_cache_folder(dir, stick_places());
  // Only failure matters to the caller; what the creation returns on success is dropped.
  if (!made) return std::unexpected(made.error());
  return {};
}

std::expected<fsops::ConfinedDir, std::string> RealModules::open_cache_folder(
    const std::string& dir) const {
  return cache::open_cache_folder(dir, stick_places());
}

std::expected<fsops::ConfinedDir, std::string> RealModules::open_cache_source(
    const std::string& cache_dir, const std::string& source_dir) const {
  return cache::open_cache_source(cache_dir, source_dir, stick_places());
}

std::optional<std::string> RealModules::cache_folder_gone(const std::string& dir) const {
  return cache::cache_folder_gone(dir, stick_places());
}

std::optional<std::string> RealModules::update_folder_refusal(const std::string& dir) const {
  // Updates use the same places as the cache, so a folder counted as a stick for one is counted so
  // for the other.
  const cache::StickPlaces places = stick_places();
  update::FolderPolicy policy;
  policy.stick_roots = places.prefixes;
  policy.mount_table = places.mount_table;
  return update::update_folder_refusal(dir, policy);
}

// Built afresh from `host_` on each call, so adding the media folder leaves `host_.stick_prefixes`
// unchanged.
cache::StickPlaces RealModules::stick_places() const {
  cache::StickPlaces places;
  places.prefixes = host_.stick_prefixes;
  // The closing slash keeps the prefix to whole folder names: "/media/" matches "/media/stick" but
  // not "/media2/stick".
  places.prefixes.push_back(host_.media_dir + "/");
  places.mount_table = host_.proc_mounts;
  return places;
}

}  // namespace korvendal::daemon

/*
 * Answers a daemon's module calls from one in-memory world, so its logic can run without real
 * mounts, USB sticks or programs. A test fills the world's fields to set results and failures,
 * hands the object from services() to the code under test, then reads back the recorded calls and
 * counters. Config loading and saving are the exception and go through to the config module with
 * the given path. The stick queries ignore the mount table text they are passed and read the
 * world's stick list, which mount_usb extends.
 */
#include "fake_world.hpp"

#include <fmt/core.h>

namespace korvendal::daemon::testing {

namespace {

bool under(std::string_view path, std::string_view mount) {
  // The slash check keeps siblings apart: /media/a covers /media/a/x but not /media/ab. The size
  // test comes first so that the index after it stays in range.
  return path == mount || (path.size() > mount.size() && path.substr(0, mount.size()) == mount &&
                           path[mount.size()] == '/');
}

}  // namespace

std::shared_ptr<FakeModules> FakeWorld::services() {
  // The modules hold a reference to this world, not a copy, so the world must outlive the returned
  // pointer and everyone who shares it.
  return std::make_shared<FakeModules>(*this);
}

std::expected<config::Config, std::string> FakeModules::load_config(const std::string& path) const {
  auto loaded = config::load_config_with_fault(path);
  if (!loaded) return std::unexpected(config::load_failure_text(loaded.error()));
  return std::move(*loaded);
}

std::expected<void, std::string> FakeModules::save_config(const config::Config& config,
                                                          const std::string& path) const {
  {
    // The lock covers only the check of the preset error and is released before the file is
    // written.
    std::lock_guard lock(world_.mutex);
    if (!world_.save_error.empty()) return std::unexpected(world_.save_error);
  }
  return config::save_config(config, path);
}

std::expected<std::string, std::string> FakeModules::hash_password(
    std::string_view password) const {
  if (password == "kaputt") return std::unexpected(std::string("Hash geht nicht"));
  return "$argon2id$fake$" + std::string(password);
}

std::expected<util::ProcessResult, std::string> FakeModules::run_program(
    std::string_view program, const std::vector<std::string>& args) const {
  std::lock_guard lock(world_.mutex);
  // Recorded before the check for missing programs, so a test also sees attempts that could not
  // start.
  world_.calls.push_back({std::string(program), args});
  if (world_.missing_programs.contains(std::string(program))) {
    return std::unexpected(std::string("nicht vorhanden"));
  }
  util::ProcessResult r;
  auto it = world_.program_status.find(std::string(program));
  // A program without a preset status succeeds with 0. A non-zero status still comes back as a
  // result; only a missing program yields an error.
  r.exit_code = it == world_.program_status.end() ? 0 : it->second;
  if (auto e = world_.program_err.find(std::string(program)); e != world_.program_err.end()) {
    r.err = e->second;
  }
  return r;
}

std::string FakeModules::read_mount_table() const {
  std::lock_guard lock(world_.mutex);
  return table_text(world_);
}

std::vector<records::UsbInfo> FakeModules::stick_mounts(std::string_view) const {
  std::lock_guard lock(world_.mutex);
  return world_.sticks;
}

std::optional<records::UsbInfo> FakeModules::stick_holding(const std::string& path,
                                                           std::string_view) const {
  std::lock_guard lock(world_.mutex);
  // Lexical only: the real one judges real paths.
  if (path.find("..") != std::string::npos) return std::nullopt;
  // The first match in list order wins, not the longest mount point, so order matters when mounts
  // are nested.
  for (const auto& m : world_.sticks) {
    if (under(path, m.mountpoint)) return m;
  }
  return std::nullopt;
}

std::optional<std::string> FakeModules::device_at(std::string_view, std::string_view mp) const {
  std::lock_guard lock(world_.mutex);
  for (const auto& m : world_.sticks) {
    if (m.mountpoint == mp) return m.device;
  }
  return std::nullopt;
}

std::set<std::string> FakeModules::mounted_devices(std::string_view) const {
  std::lock_guard lock(world_.mutex);
  std::set<std::string> out;
  for (const auto& m : world_.sticks) out.insert(m.device);
  return out;
}

mounts::UsbListing FakeModules::list_usb_devices() const {
  std::lock_guard lock(world_.mutex);
  // Counted before the failure check, so scans that fail count too.
  ++world_.usb_scans;
  if (world_.usb_unread) return std::unexpected(*world_.usb_unread);
  return world_.usb_devices;
}

std::expected<std::string, std::string> FakeModules::mount_usb(const std::string& device,
                                                               const DaemonLog& log) const {
  // Takes the part after the last slash: /dev/sdb1 mounts at /run/media/korvendal/sdb1. Without a
  // slash, rfind gives npos, adding 1 wraps to 0, and the whole name is used.
  std::string mp = "/run/media/korvendal/" + device.substr(device.rfind('/') + 1);
  {
    std::lock_guard lock(world_.mutex);
    // Failed attempts are recorded as well, but only a success adds a stick that later queries and
    // the mount table show.
    world_.mounted.push_back(device);
    if (world_.failing_mounts.contains(device)) {
      return std::unexpected(std::string("wrong fs type, bad option"));
    }
    world_.sticks.push_back({device, mp, "vfat"});
  }
  log.info(fmt::format("USB eingebunden: {} → {}", device, mp));
  return mp;
}

std::string FakeModules::parent_disk(std::string_view device) const {
  // Strips trailing digits, so /dev/sdb1 gives /dev/sdb; a name without them comes back unchanged.
  std::string d(device);
  while (!d.empty() && d.back() >= '0' && d.back() <= '9') d.pop_back();
  return d;
}

std::expected<std::string, std::string> FakeModules::format_usb(const std::string& device,
                                                                const std::string& label) const {
  std::lock_guard lock(world_.mutex);
  if (!world_.format_error.empty()) return std::unexpected(world_.format_error);
  return fmt::format("{} als FAT32 formatiert (Label {})", device, label);
}

std::expected<std::vector<records::FreeItem>, std::string> FakeModules::list_stick(
    const StickFolder&) const {
  std::lock_guard lock(world_.mutex);
  return world_.stick_items;
}

std::expected<std::vector<records::FreeItem>, std::string> FakeModules::free_plan(
    const StickFolder&, std::uint64_t needed, ipc::FreeStrategy) const {
  std::lock_guard lock(world_.mutex);
  std::vector<records::FreeItem> out;
  std::uint64_t freed = 0;
  // Takes items in stored order, whatever the strategy, until their sum reaches the need. With
  // sizes 40, 70 and 50 and a need of 100, it returns the first two (110). A need of 0 gives an
  // empty plan; too little content gives all items, not an error.
  for (const auto& i : world_.stick_items) {
    if (freed >= needed) break;
    out.push_back(i);
    freed += i.size;
  }
  return out;
}

void FakeModules::clear_interrupted_copy(const std::string& mountpoint, const DaemonLog&) const {
  std::lock_guard lock(world_.mutex);
  world_.cleared.push_back(mountpoint);
}

std::expected<std::vector<fsops::DirItem>, std::string> FakeModules::list_stick_folder(
    const StickFolder&) const {
  return std::unexpected(std::string("in diesem Build nicht verfügbar"));
}

EntryDeletion FakeModules::delete_entry(const StickFolder& root, const std::string& name) const {
  std::lock_guard lock(world_.mutex);
  // A failing name returns here and is not recorded as deleted.
  if (world_.failing_deletes.contains(name)) return {0, {name + ": nicht vorhanden"}};
  world_.deleted.push_back(root.path + "|" + name);
  return {1, {}};
}

std::vector<CopyPair> FakeModules::copy_pairs(const std::vector<std::string>& files,
                                              const std::string& album, bool) const {
  std::vector<CopyPair> pairs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Numbers start at 1 and are padded to two digits: album A with x.mp3 first gives "A/01
    // x.mp3".
    pairs.emplace_back(files[i], fmt::format("{}/{:02} {}", album, i + 1, files[i]));
  }
  return pairs;
}

std::expected<records::CopyResult, std::string> FakeModules::copy_listed_files(
    const std::vector<CopyPair>& pairs, const fsops::ConfinedDir&, const StickFolder&,
    const std::shared_ptr<CopyStatusCell>& copy_status) const {
  records::CopyResult r;
  std::size_t n = 0;
  for (const auto& [src, dst] : pairs) {
    ++n;
    // Matches anywhere in the source path, folders included. A bad file adds an error but does not
    // stop the loop or fail the call.
    if (src.find("bad") != std::string::npos) {
      r.errors.push_back(src + ": kaputt");
    } else {
      ++r.copied;
      r.bytes += 100;
    }
    // Locked afresh for each file, so a reader can see progress in between. Failed files count as
    // done: three pairs with one bad end at done 3, copied 2 and 200 bytes.
    auto lock = copy_status->lock();
    lock->done = n;
    lock->current = "Kopiere " + src;
  }
  return r;
}

void FakeModules::copy_job(const CopyJobArgs& args) const {
  {
    std::lock_guard lock(world_.mutex);
    ++world_.copy_jobs;
  }
  // Taken after the world's mutex is released, so the two locks are never held together here.
  auto lock = args.copy_status->lock();
  lock->active = false;
}

void FakeModules::fill_cache(const std::string&, const DaemonLog& log) const {
  std::lock_guard lock(world_.mutex);
  ++world_.fill_runs;
  log.info("Cache-Füllung gestartet");
}

// Takes no lock itself; read_mount_table calls it with the world's mutex held, and locking that
// non-recursive mutex again here would break it. The root line comes first, so the table is never
// empty.
std::string table_text(const FakeWorld& w) {
  std::string t = "/dev/root / ext4 rw 0 0\n";
  for (const auto& m : w.other_mounts) t += "tmpfs " + m + " tmpfs rw 0 0\n";
  for (const auto& m : w.sticks) t += m.device + " " + m.mountpoint + " " + m.fstype + " rw 0 0\n";
  return t;
}

std::expected<cache::Cleared, std::string> FakeModules::remove_partial_downloads(
    const std::string&) const {
  return cache::Cleared{};
}

std::expected<void, std::string> FakeModules::prepare_cache_folder(const std::string& dir) const {
  world_.prepared_caches.push_back(dir);
  return {};
}

std::optional<std::string> FakeModules::cache_folder_gone(const std::string&) const {
  return world_.cache_gone;
}

}  // namespace korvendal::daemon::testing

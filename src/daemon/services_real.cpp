#include <filesystem>

#include "autoradio/autoradio.hpp"
#include "cache/filler.hpp"
#include "config/config.hpp"
#include "copyjob/copyjob.hpp"
#include "daemon/services.hpp"
#include "format/format.hpp"
#include "fsops/fsops.hpp"
#include "mounts/mount_table.hpp"
#include "mounts/stick.hpp"
#include "mounts/usb.hpp"

namespace korvendal::daemon {

namespace {

mounts::FreeStrategy to_mounts(ipc::FreeStrategy s) {
  return s == ipc::FreeStrategy::OldestEvent ? mounts::FreeStrategy::OldestEvent
                                             : mounts::FreeStrategy::EarliestCopied;
}

std::vector<const mounts::StickEntry*> all_of(const std::vector<mounts::StickEntry>& entries) {
  std::vector<const mounts::StickEntry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

}  // namespace

copyjob::CopyContext copy_context(const CopyJobArgs& args,
                                  const std::optional<std::string>& search_path) {
  copyjob::CopyContext context;
  context.config_path = args.config_path;
  context.update_status = copyjob::status_updater(args.copy_status);
  context.log = [log = args.log](copyjob::LogLevel level, std::string line) {
    log.push(level, std::move(line));
  };
  context.cancel = args.cancel;
  context.rollback = args.rollback;
  context.search_path = search_path;
  return context;
}

Services real_services(const mounts::Host& host) {
  Services s;
  s.load_config = [](const std::string& path) { return config::load_config(path); };
  s.save_config = [](const config::Config& c, const std::string& path) {
    return config::save_config(c, path);
  };
  s.hash_password = [](std::string_view password) { return config::hash_password(password); };

  s.run_program = [run = host.run](std::string_view program, const std::vector<std::string>& args) {
    return util::run_process(program, args, run);
  };

  s.read_mount_table = [path = host.proc_mounts] { return mounts::read_mount_table(path); };
  s.stick_mounts = [prefixes = host.stick_prefixes](std::string_view table) {
    const auto entries = mounts::parse_mounts(table);
    return mounts::to_usb_infos(mounts::stick_mounts(entries, prefixes));
  };
  s.stick_holding = [prefixes = host.stick_prefixes](
                        const std::string& path,
                        std::string_view table) -> std::optional<records::UsbInfo> {
    auto m = mounts::stick_mount_holding(path, mounts::parse_mounts(table), prefixes);
    if (!m) return std::nullopt;
    return records::UsbInfo{m->device, m->mountpoint, m->fstype};
  };
  s.device_at = [](std::string_view table,
                   std::string_view mountpoint) -> std::optional<std::string> {
    auto m = mounts::find_by_mountpoint(mounts::parse_mounts(table), mountpoint);
    if (!m) return std::nullopt;
    return m->device;
  };
  s.mounted_devices = [](std::string_view table) { return mounts::mounted_device_set(table); };

  s.list_usb_devices = [host] { return mounts::list_usb_devices(host); };
  s.mount_usb = [host](const std::string& device, const DaemonLog& log) {
    return mounts::mount_usb(
        device, [log](std::string line) { log.info(std::move(line)); }, host);
  };
  s.parent_disk = [](std::string_view device) { return format::parent_disk(device); };
  s.format_usb = [host](const std::string& device, const std::string& label) {
    return format::format_usb(device, label, host);
  };

  s.list_stick =
      [](const std::string& root) -> std::expected<std::vector<records::FreeItem>, std::string> {
    auto entries = mounts::list_stick(root);
    if (!entries) return std::unexpected(entries.error());
    return mounts::to_free_items(all_of(*entries));
  };
  s.free_plan =
      [](const std::string& root, std::uint64_t needed,
         ipc::FreeStrategy strategy) -> std::expected<std::vector<records::FreeItem>, std::string> {
    auto entries = mounts::list_stick(root);
    if (!entries) return std::unexpected(entries.error());
    return mounts::to_free_items(mounts::plan_free_space(*entries, needed, to_mounts(strategy)));
  };
  s.delete_entry = [](const std::string& root,
                      const std::string& name) -> std::expected<std::uint64_t, std::string> {
    const std::string names[] = {name};
    auto removed = fsops::delete_entries(root, names);
    if (!removed) return std::unexpected(fsops::error_text(removed.error()));
    return *removed;
  };

  s.copy_pairs = [](const std::vector<std::string>& files, const std::string& album,
                    bool autoradio) {
    std::vector<CopyPair> pairs;
    for (auto& p : autoradio::copy_target_names(album, autoradio::number_files(files), autoradio)) {
      pairs.emplace_back(std::move(p.source), std::move(p.target));
    }
    return pairs;
  };
  s.copy_listed_files = [](const std::vector<CopyPair>& pairs, const std::string& source_dir,
                           const std::string& target_root,
                           const std::shared_ptr<CopyStatusCell>& status)
      -> std::expected<records::CopyResult, std::string> {
    std::vector<fsops::CopyPair> fs_pairs;
    fs_pairs.reserve(pairs.size());
    for (const auto& [source, target] : pairs) fs_pairs.push_back({source, target});
    auto report = fsops::copy_listed_files(
        fs_pairs, source_dir, target_root,
        [status](std::uint64_t done, std::uint64_t total, const std::string& current) {
          auto lock = status->lock();
          if (lock.poisoned()) return;
          lock->done = done;
          lock->total = total;
          lock->current = current;
        });
    if (!report) return std::unexpected(fsops::error_text(report.error()));
    return records::CopyResult{report->copied, report->bytes, std::move(report->errors)};
  };

  s.copy_job = [search_path = host.run.search_path](const CopyJobArgs& args) {
    const copyjob::CopyRequest request{args.event_path, args.target_root, args.album,
                                       args.autoradio};
    copyjob::run_copy_job(request, copy_context(args, search_path));
  };

  s.fill_cache = [search_path = host.run.search_path](const std::string& config_path,
                                                      const DaemonLog& log) {
    cache::FillOptions options;
    options.search_path = search_path;
    cache::fill_cache(
        config_path,
        [log](cache::LogLevel level, std::string line) { log.push(level, std::move(line)); },
        options);
  };
  return s;
}

}  // namespace korvendal::daemon

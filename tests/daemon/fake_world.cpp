#include "fake_world.hpp"

#include <fmt/core.h>

namespace korvendal::daemon::testing {

namespace {

bool under(std::string_view path, std::string_view mount) {
  return path == mount || (path.size() > mount.size() && path.substr(0, mount.size()) == mount &&
                           path[mount.size()] == '/');
}

}  // namespace

Services FakeWorld::services() {
  Services s;
  s.load_config = [](const std::string& path) { return config::load_config(path); };
  s.save_config = [](const config::Config& c, const std::string& path) {
    return config::save_config(c, path);
  };
  s.hash_password = [](std::string_view p) -> std::expected<std::string, std::string> {
    if (p == "kaputt") return std::unexpected(std::string("Hash geht nicht"));
    return "$argon2id$fake$" + std::string(p);
  };
  s.run_program = [this](std::string_view program, const std::vector<std::string>& args)
      -> std::expected<util::ProcessResult, std::string> {
    std::lock_guard lock(mutex);
    calls.push_back({std::string(program), args});
    if (missing_programs.contains(std::string(program))) {
      return std::unexpected(std::string("No such file or directory (os error 2)"));
    }
    util::ProcessResult r;
    auto it = program_status.find(std::string(program));
    r.exit_code = it == program_status.end() ? 0 : it->second;
    if (auto e = program_err.find(std::string(program)); e != program_err.end()) r.err = e->second;
    return r;
  };
  s.read_mount_table = [this] {
    std::lock_guard lock(mutex);
    return table_text(*this);
  };
  s.stick_mounts = [this](std::string_view) {
    std::lock_guard lock(mutex);
    return sticks;
  };
  s.stick_holding = [this](const std::string& path,
                           std::string_view) -> std::optional<records::UsbInfo> {
    std::lock_guard lock(mutex);
    // Lexical only: the real one judges real paths.
    if (path.find("..") != std::string::npos) return std::nullopt;
    for (const auto& m : sticks) {
      if (under(path, m.mountpoint)) return m;
    }
    return std::nullopt;
  };
  s.device_at = [this](std::string_view, std::string_view mp) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    for (const auto& m : sticks) {
      if (m.mountpoint == mp) return m.device;
    }
    return std::nullopt;
  };
  s.mounted_devices = [this](std::string_view) {
    std::lock_guard lock(mutex);
    std::set<std::string> out;
    for (const auto& m : sticks) out.insert(m.device);
    return out;
  };
  s.list_usb_devices = [this] {
    std::lock_guard lock(mutex);
    ++usb_scans;
    return usb_devices;
  };
  s.mount_usb = [this](const std::string& device,
                       const DaemonLog& log) -> std::expected<std::string, std::string> {
    std::string mp = "/run/media/korvendal/" + device.substr(device.rfind('/') + 1);
    {
      std::lock_guard lock(mutex);
      mounted.push_back(device);
      if (failing_mounts.contains(device)) {
        return std::unexpected(std::string("wrong fs type, bad option"));
      }
      sticks.push_back({device, mp, "vfat"});
    }
    log.info(fmt::format("USB eingebunden: {} → {}", device, mp));
    return mp;
  };
  s.parent_disk = [](std::string_view device) {
    std::string d(device);
    while (!d.empty() && d.back() >= '0' && d.back() <= '9') d.pop_back();
    return d;
  };
  s.format_usb = [this](const std::string& device,
                        const std::string& label) -> std::expected<std::string, std::string> {
    std::lock_guard lock(mutex);
    if (!format_error.empty()) return std::unexpected(format_error);
    return fmt::format("{} als FAT32 formatiert (Label {})", device, label);
  };
  s.list_stick =
      [this](const std::string&) -> std::expected<std::vector<records::FreeItem>, std::string> {
    std::lock_guard lock(mutex);
    return stick_items;
  };
  s.free_plan =
      [this](const std::string&, std::uint64_t needed,
             ipc::FreeStrategy) -> std::expected<std::vector<records::FreeItem>, std::string> {
    std::lock_guard lock(mutex);
    std::vector<records::FreeItem> out;
    std::uint64_t freed = 0;
    for (const auto& i : stick_items) {
      if (freed >= needed) break;
      out.push_back(i);
      freed += i.size;
    }
    return out;
  };
  s.delete_entry = [this](const std::string& root,
                          const std::string& name) -> std::expected<std::uint64_t, std::string> {
    std::lock_guard lock(mutex);
    if (failing_deletes.contains(name)) {
      return std::unexpected(std::string("No such file or directory (os error 2)"));
    }
    deleted.push_back(root + "|" + name);
    return 1;
  };
  s.copy_pairs = [](const std::vector<std::string>& files, const std::string& album, bool) {
    std::vector<CopyPair> pairs;
    for (std::size_t i = 0; i < files.size(); ++i) {
      pairs.emplace_back(files[i], fmt::format("{}/{:02} {}", album, i + 1, files[i]));
    }
    return pairs;
  };
  s.copy_listed_files = [](const std::vector<CopyPair>& pairs, const std::string&,
                           const std::string&, const std::shared_ptr<CopyStatusCell>& status)
      -> std::expected<records::CopyResult, std::string> {
    records::CopyResult r;
    std::size_t n = 0;
    for (const auto& [src, dst] : pairs) {
      ++n;
      if (src.find("bad") != std::string::npos) {
        r.errors.push_back(src + ": kaputt");
      } else {
        ++r.copied;
        r.bytes += 100;
      }
      auto lock = status->lock();
      lock->done = n;
      lock->current = "Kopiere " + src;
    }
    return r;
  };
  s.copy_job = [this](const CopyJobArgs& args) {
    {
      std::lock_guard lock(mutex);
      ++copy_jobs;
    }
    auto lock = args.copy_status->lock();
    lock->active = false;
  };
  s.fill_cache = [this](const std::string&, const DaemonLog& log) {
    std::lock_guard lock(mutex);
    ++fill_runs;
    log.info("Cache-Füllung gestartet");
  };
  return s;
}

std::string table_text(const FakeWorld& w) {
  std::string t = "/dev/root / ext4 rw 0 0\n";
  for (const auto& m : w.other_mounts) t += "tmpfs " + m + " tmpfs rw 0 0\n";
  for (const auto& m : w.sticks) t += m.device + " " + m.mountpoint + " " + m.fstype + " rw 0 0\n";
  return t;
}

}  // namespace korvendal::daemon::testing

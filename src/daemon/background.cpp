#include "daemon/background.hpp"

#include <set>

#include <fmt/format.h>

#include "daemon/config_reading.hpp"

namespace korvendal::daemon {

namespace {

config::Config load_or_default(const DaemonState& state, const ServiceModules& services) {
  return load_service_config(state, services).value_or(config::Config{});
}

// A stick pulled out without "Sicher entfernen" stays in the mount table, and would go on
// being listed, written to and offered for ejecting, until it is unmounted. Its device
// leaves the device list at once: a device seen attached that is gone while still mounted
// is unmounted lazily (the kernel detaches it now and lets go once nothing uses it). One
// whose unmount fails is tried again at the next pass.
void unmount_pulled_sticks(const DaemonState& state, const ServiceModules& services,
                           const std::set<std::string>& present) {
  std::set<std::string> seen;
  {
    auto lock = state.attached->lock();
    if (lock.poisoned()) return;
    seen = *lock;
  }
  std::set<std::string> formatting;
  {
    auto lock = state.formatting->lock();
    formatting = *lock;
  }
  std::set<std::string> still_mounted;
  {
    std::lock_guard mounting(*state.mount_lock);
    for (const records::UsbInfo& m : services.stick_mounts(services.read_mount_table())) {
      if (!seen.contains(m.device) || present.contains(m.device)) continue;
      // A disk being formatted loses its partitions for a while; the format unmounts them.
      if (!formatting.empty() && formatting.contains(services.parent_disk(m.device))) {
        still_mounted.insert(m.device);
        continue;
      }
      auto run = services.run_program("umount", {"-l", "--", m.mountpoint});
      if (run && run->success()) {
        state.log.warn(fmt::format("USB-Stick entfernt, ohne ausgehängt zu sein: {} ({})", m.device,
                                   m.mountpoint));
      } else {
        still_mounted.insert(m.device);
      }
    }
  }
  auto lock = state.attached->lock();
  if (lock.poisoned()) return;
  *lock = present;
  lock->insert(still_mounted.begin(), still_mounted.end());
}

}  // namespace

void clear_after_mount(const DaemonState& state, const ServiceModules& services,
                       const std::string& mountpoint) {
  std::lock_guard clearing(*state.clear_lock);
  {
    auto lock = state.copy_target->lock();
    if (lock.poisoned() || (*lock && (*lock)->mountpoint == mountpoint)) return;
  }
  services.clear_interrupted_copy(mountpoint, state.log);
}

void clear_sticks_at_start(const DaemonState& state, const ServiceModules& services) {
  for (const records::UsbInfo& m : services.stick_mounts(services.read_mount_table())) {
    std::lock_guard mounting(*state.mount_lock);
    {
      auto lock = state.formatting->lock();
      if (lock->contains(services.parent_disk(m.device))) continue;
    }
    clear_after_mount(state, services, m.mountpoint);
  }
}

void pass_stick_clears(const DaemonState& state) {
  std::lock_guard passed(*state.clear_lock);
}

bool claim_cache_fill(const DaemonState& state) {
  std::lock_guard lock(state.fills->mutex);
  if (state.fills->running) {
    state.fills->pending = true;
    return false;
  }
  state.fills->running = true;
  return true;
}

void run_cache_fills(const DaemonState& state, const ServiceModules& services) {
  for (;;) {
    try {
      services.fill_cache(state.config_path, state.log);
    } catch (...) {
      state.log.error("Cache-Füllung: interner Fehler");
    }
    std::lock_guard lock(state.fills->mutex);
    if (!state.fills->pending) {
      state.fills->running = false;
      return;
    }
    state.fills->pending = false;
  }
}

std::uint64_t cache_fill_pass(const DaemonState& state, const ServiceModules& services) {
  const config::Config config = load_or_default(state, services);
  const std::uint64_t hours = config.cache.fill_interval_hours;
  if (hours == 0) return kFillOffWaitSecs;
  bool active = false;
  {
    auto lock = state.copy_status->lock();
    // A poisoned status counts as no copy running.
    active = !lock.poisoned() && lock->active;
  }
  if (active) return kFillBusyWaitSecs;
  // A fill that runs already takes this one on after it.
  if (claim_cache_fill(state)) run_cache_fills(state, services);
  if (hours > kLongestWait / 3600) return kLongestWait;
  return hours * 3600;
}

void mounts_watcher_pass(const DaemonState& state, const ServiceModules& services) {
  // A listing not read whole would take the sticks it missed for pulled out: this pass is
  // left out, the next one lists again.
  const auto present_list = services.list_usb_devices();
  if (!present_list) return;
  const std::set<std::string> present(present_list->begin(), present_list->end());
  {
    auto lock = state.ejected->lock();
    if (!lock.poisoned()) std::erase_if(*lock, [&](const auto& d) { return !present.contains(d); });
  }
  unmount_pulled_sticks(state, services, present);
  if (!load_or_default(state, services).auto_mount) return;
  std::lock_guard mounting(*state.mount_lock);
  const std::set<std::string> mounted = services.mounted_devices(services.read_mount_table());
  std::set<std::string> ejected;
  {
    auto lock = state.ejected->lock();
    if (!lock.poisoned()) ejected = *lock;
  }
  std::set<std::string> formatting;
  {
    auto lock = state.formatting->lock();
    formatting = *lock;
  }
  for (const std::string& device : *present_list) {
    if (mounted.contains(device) || ejected.contains(device)) continue;
    if (!formatting.empty() && formatting.contains(services.parent_disk(device))) {
      continue;
    }
    // A failure leaves no trace; the next pass tries again.
    if (auto at = services.mount_usb(device, state.log)) clear_after_mount(state, services, *at);
  }
}

}  // namespace korvendal::daemon

#include "daemon/arms.hpp"

#include <fmt/core.h>

#include <set>

#include "daemon/background.hpp"
#include "mounts/copy_marker.hpp"

namespace korvendal::daemon::arms {

namespace {

constexpr std::string_view kBusyEject = "Kopiervorgang läuft – Stick nicht aushängen.";
constexpr std::string_view kBusyFormatStick =
    "Kopiervorgang läuft auf diesem Stick – nicht formatiert.";
constexpr std::string_view kBusyMountFormatting =
    "USB-Stick wird gerade formatiert – nicht eingebunden.";
constexpr std::string_view kBusyDeleteStick =
    "Kopiervorgang läuft auf diesem Stick – nichts gelöscht.";

// Whether `root` names the stick's mount point itself, where the copy's mark lies.
bool is_stick_root(std::string_view root, std::string_view mountpoint) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root == mountpoint;
}

}  // namespace

Response on(const req::ListUsb&, const Dispatch& d) {
  if (!d.services) return unavailable("ListUsb");
  const ServiceModules& sv = *d.services;
  std::vector<records::UsbInfo> media = sv.stick_mounts(sv.read_mount_table());
  // No stick is an answer only when the devices could be read: otherwise a stick may be
  // there that the watcher cannot see, and the reason is the answer.
  if (media.empty()) {
    if (auto devices = sv.list_usb_devices(); !devices) return error(std::move(devices.error()));
  }
  return resp::Usb{std::move(media)};
}

Response on(const req::FreePlan& r, const Dispatch& d) {
  if (!d.services) return unavailable("FreePlan");
  const ServiceModules& sv = *d.services;
  auto stick = confine_to_stick(sv, r.root);
  if (!stick) return error(stick.error());
  auto plan = sv.free_plan({stick->mountpoint, r.root, copy_runs_on(*d.state, stick->mountpoint)},
                           r.needed, r.strategy);
  if (!plan) return error("Stick lesen fehlgeschlagen: " + plan.error());
  return resp::FreePlan{std::move(*plan)};
}

Response on(const req::ListStick& r, const Dispatch& d) {
  if (!d.services) return unavailable("ListStick");
  const ServiceModules& sv = *d.services;
  auto stick = confine_to_stick(sv, r.root);
  if (!stick) return error(stick.error());
  auto items =
      sv.list_stick({stick->mountpoint, r.root, copy_runs_on(*d.state, stick->mountpoint)});
  if (!items) return error("Stick lesen fehlgeschlagen: " + items.error());
  return resp::StickItems{std::move(*items)};
}

Response on(const req::Delete& r, const Dispatch& d) {
  if (!d.services) return unavailable("Delete");
  const ServiceModules& sv = *d.services;
  auto stick = confine_to_stick(sv, r.root);
  if (!stick) return error(stick.error());
  if (auto target = running_copy_target(*d.state);
      target && target->mountpoint == stick->mountpoint) {
    return error(std::string(kBusyDeleteStick));
  }
  resp::Deleted out;
  records::ErrorList errors;
  for (const std::string& name : r.names) {
    if (is_bad_component(name)) {
      errors.add("Ungültiger Name: " + name);
      continue;
    }
    if (name == mounts::kCopyMarkerName && is_stick_root(r.root, stick->mountpoint)) {
      // The mark names files no check has passed: they go with it where the stick lets them,
      // so that none of them passes for copied once the mark is gone.
      clear_after_mount(*d.state, sv, stick->mountpoint);
      if (sv.stick_entry_gone({stick->mountpoint, stick->mountpoint}, name)) {
        out.removed += 1;
        continue;
      }
    }
    EntryDeletion removed = sv.delete_entry({stick->mountpoint, r.root}, name);
    out.removed += removed.removed;
    for (std::string& e : removed.errors) errors.add(std::move(e));
  }
  if (errors.count() > 0) {
    d.state->log.warn(fmt::format("Stick: {} gelöscht, {} Fehler", out.removed, errors.count()));
    out.errors = errors.take();
  } else {
    d.state->log.info(fmt::format("Stick: {} Eintrag/Einträge gelöscht", out.removed));
  }
  return out;
}

Response on(const req::FormatUsb& r, const Dispatch& d) {
  if (!d.services) return unavailable("FormatUsb");
  const ServiceModules& sv = *d.services;
  const std::string disk = sv.parent_disk(r.device);
  if (auto target = running_copy_target(*d.state);
      target && sv.parent_disk(target->device) == disk) {
    return error(std::string(kBusyFormatStick));
  }
  d.state->log.info(fmt::format("Formatieren angefordert für {} …", r.device));
  // While the disk is rewritten neither the watcher nor `MountUsb` may mount its partitions;
  // a mount under way finishes first, later ones see the mark.
  {
    std::lock_guard mounting(*d.state->mount_lock);
    auto lock = d.state->formatting->lock();
    lock->insert(disk);
  }
  std::expected<std::string, std::string> result;
  try {
    result = sv.format_usb(r.device, r.label);
  } catch (...) {
    auto lock = d.state->formatting->lock();
    lock->erase(disk);
    throw;
  }
  {
    auto lock = d.state->formatting->lock();
    lock->erase(disk);
  }
  if (!result) {
    d.state->log.error("Formatieren fehlgeschlagen: " + result.error());
    return error(std::move(result.error()));
  }
  d.state->log.info(*result);
  return resp::Formatted{std::move(*result)};
}

Response on(const req::Eject& r, const Dispatch& d) {
  if (is_busy(*d.state)) return error(std::string(kBusyEject));
  if (!d.services) return unavailable("Eject");
  const ServiceModules& sv = *d.services;
  const std::string table = sv.read_mount_table();
  bool is_stick = false;
  for (const auto& m : sv.stick_mounts(table)) is_stick = is_stick || m.mountpoint == r.mountpoint;
  if (!is_stick) return error(fmt::format("{} ist kein erkannter USB-Datenträger.", r.mountpoint));
  const std::optional<std::string> device = sv.device_at(table, r.mountpoint);

  // The watcher must not see the stick unmounted before it counts as ejected.
  std::lock_guard mounting(*d.state->mount_lock);
  (void)sv.run_program("sync", {});
  auto run = sv.run_program("umount", {"--", r.mountpoint});
  if (!run) return error("Aushängen: " + run.error());
  if (!run->success()) {
    const std::string t = run->err_text();
    d.state->log.warn(fmt::format("Aushängen {} fehlgeschlagen: {}", r.mountpoint, t));
    return error("Aushängen fehlgeschlagen: " + t);
  }
  if (device) {
    auto lock = d.state->ejected->lock();
    lock->insert(*device);
  }
  d.state->log.info("Stick ausgehängt: " + r.mountpoint);
  return resp::Ok{};
}

Response on(const req::MountUsb&, const Dispatch& d) {
  if (!d.services) return unavailable("MountUsb");
  const ServiceModules& sv = *d.services;
  std::lock_guard mounting(*d.state->mount_lock);
  const std::set<std::string> mounted = sv.mounted_devices(sv.read_mount_table());
  std::set<std::string> formatting;
  {
    auto lock = d.state->formatting->lock();
    formatting = *lock;
  }
  // The partitions of a disk being formatted count as ejected: mounting one now would break
  // the format between partitioning and the new file system.
  std::optional<std::string> chosen;
  bool skipped_formatting = false;
  auto devices = sv.list_usb_devices();
  if (!devices) return error(devices.error());
  for (auto& device : *devices) {
    if (mounted.contains(device)) continue;
    if (!formatting.empty() && formatting.contains(sv.parent_disk(device))) {
      skipped_formatting = true;
      continue;
    }
    chosen = std::move(device);
    break;
  }
  if (!chosen && skipped_formatting) return error(std::string(kBusyMountFormatting));
  if (!chosen) return error("Kein nicht eingehängter USB-Datenträger gefunden.");
  {
    auto lock = d.state->ejected->lock();
    lock->erase(*chosen);
  }
  auto mounted_at = sv.mount_usb(*chosen, d.state->log);
  if (!mounted_at) {
    d.state->log.warn(fmt::format("Einbinden {} fehlgeschlagen: {}", *chosen, mounted_at.error()));
    return error("Einbinden fehlgeschlagen: " + mounted_at.error());
  }
  // A copy cut off on this stick (pulled out, or the service died) is cleared before the
  // stick is listed.
  clear_after_mount(*d.state, sv, *mounted_at);
  return resp::Ok{};
}

// The first name or path field of a request that holds a NUL byte. Names in a `Delete`
// list are judged one by one in its arm.
}  // namespace korvendal::daemon::arms

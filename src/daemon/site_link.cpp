/*
 * Fills the link with callbacks that each share ownership of the service modules and pass the call
 * on to them. Those that depend on mounts read the mount table anew on every call, so a stick
 * plugged in or pulled out later is noticed.
 */
#include "daemon/site_link.hpp"

#include <fmt/format.h>

namespace korvendal::daemon {

void link_site_to_modules(httpd::ServiceLink& link,
                          const std::shared_ptr<const ServiceModules>& services,
                          CopyRunsOn copy_runs_on) {
  if (!services) return;
  // Every state but `Absent` counts as true; a failed judgement passes its error on.
  link.judge_cache_folder = [services](const std::string& dir) -> std::expected<bool, std::string> {
    auto judged = services->judge_cache_folder(dir);
    if (!judged) return std::unexpected(judged.error());
    return *judged != cache::CacheFolder::Absent;
  };
  link.open_cache_folder = [services](const std::string& dir) {
    return services->open_cache_folder(dir);
  };
  link.stick_mounts = [services] { return services->stick_mounts(services->read_mount_table()); };
  link.list_stick_folder =
      [services, copy_runs_on = std::move(copy_runs_on)](
          const std::string& mountpoint,
          const std::string& rel) -> std::expected<std::vector<fsops::DirItem>, std::string> {
    // The same rule as for the socket's requests: a stick mount of the table now.
    const auto stick = services->stick_holding(mountpoint, services->read_mount_table());
    // Only the exact mount point will do: for a stick at /media/a, asking for /media/a/b is
    // refused.
    if (!stick || stick->mountpoint != mountpoint) {
      return std::unexpected(fmt::format("{} ist kein erkannter USB-Datenträger.", mountpoint));
    }
    const std::string path = rel.empty() ? stick->mountpoint : stick->mountpoint + "/" + rel;
    // Without a `copy_runs_on` callback the last value is false.
    return services->list_stick_folder(
        {stick->mountpoint, path, copy_runs_on && copy_runs_on(stick->mountpoint)});
  };
  link.mount_holding = [services](const std::string& path) {
    return services->mount_holding(path, services->read_mount_table());
  };
}

}  // namespace korvendal::daemon

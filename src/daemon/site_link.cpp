#include "daemon/site_link.hpp"

#include <fmt/format.h>

namespace korvendal::daemon {

void link_site_to_modules(httpd::ServiceLink& link,
                          const std::shared_ptr<const ServiceModules>& services) {
  if (!services) return;
  link.judge_cache_folder = [services](const std::string& dir) -> std::expected<bool, std::string> {
    auto judged = services->judge_cache_folder(dir);
    if (!judged) return std::unexpected(judged.error());
    return *judged != cache::CacheFolder::Absent;
  };
  link.open_cache_folder = [services](const std::string& dir) {
    return services->open_cache_folder(dir);
  };
  link.stick_mounts = [services] { return services->stick_mounts(services->read_mount_table()); };
  link.open_stick_root =
      [services](const std::string& mountpoint) -> std::expected<fsops::ConfinedDir, std::string> {
    // The same rule as for the socket's requests: a stick mount of the table now.
    const auto stick = services->stick_holding(mountpoint, services->read_mount_table());
    if (!stick || stick->mountpoint != mountpoint) {
      return std::unexpected(fmt::format("{} ist kein erkannter USB-Datenträger.", mountpoint));
    }
    return services->open_stick_dir({stick->mountpoint, stick->mountpoint});
  };
  link.mount_holding = [services](const std::string& path) {
    return services->mount_holding(path, services->read_mount_table());
  };
}

}  // namespace korvendal::daemon

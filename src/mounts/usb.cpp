#include "mounts/usb.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "fsops/entries.hpp"
#include "fsops/errors.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::mounts {

namespace {

// Entry names of a folder ("." and ".." left out), made valid UTF-8; nothing when the folder
// is not there. A read that fails part way is an error: the names after it were not seen.
std::expected<std::optional<std::vector<std::string>>, fsops::IoError> entry_names(
    const std::string& dir) {
  util::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  auto read = fsops::for_each_entry(std::move(folder), [&](const fsops::DirEntry& e) {
    names.push_back(util::to_utf8_lossy(e.name));
    return fsops::Next::Go;
  });
  if (!read) return std::unexpected(read.error());
  return names;
}

std::string incomplete(const fsops::IoError& ec) {
  return "USB-Geräte nicht vollständig gelesen: " + fsops::failure_text(ec);
}

}  // namespace

bool is_removable(std::string_view disk, const Host& host) {
  if (!disk.starts_with("/dev/")) return false;
  const auto name = disk.substr(5);
  // "." and ".." would read a flag outside the disk folders.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return false;
  }
  const auto content =
      util::read_whole_file(host.sys_block + "/" + std::string(name) + "/removable");
  return content && util::lossy_trimmed(*content) == "1";
}

UsbListing list_usb_devices(const Host& host) {
  std::vector<std::string> devices;
  auto disks = entry_names(host.sys_block);
  if (!disks) return std::unexpected(incomplete(disks.error()));
  if (!*disks) return devices;
  std::erase_if(**disks, [&](const std::string& n) { return !is_removable("/dev/" + n, host); });
  std::sort((*disks)->begin(), (*disks)->end());
  for (const auto& disk : **disks) {
    auto parts = entry_names(host.sys_block + "/" + disk);
    if (!parts) return std::unexpected(incomplete(parts.error()));
    if (!*parts) continue;
    std::erase_if(**parts, [&](const std::string& n) {
      return !(n.size() > disk.size() && n.starts_with(disk));
    });
    std::sort((*parts)->begin(), (*parts)->end());
    for (const auto& p : **parts) devices.push_back("/dev/" + p);
  }
  return devices;
}

std::string mount_point_for(std::string_view device, const Host& host) {
  const auto slash = device.rfind('/');
  const auto name = slash == std::string_view::npos ? device : device.substr(slash + 1);
  return host.media_dir + "/" + std::string(name);
}

std::expected<std::string, std::string> mount_usb(std::string_view device, const InfoLog& log,
                                                  const Host& host) {
  const std::string mp = mount_point_for(device, host);
  std::error_code ec;
  std::filesystem::create_directories(mp, ec);
  if (ec) return std::unexpected("Mountpunkt anlegen: " + fsops::failure_text(ec));

  const std::string dev(device);
  // Sticks never carry set-uid programs or device files that we honour.
  auto first = util::run_process("mount", {"-o", "utf8,nosuid,nodev", "--", dev, mp}, host.run);
  if (!first || !first->success()) {
    // Not every file system takes the option utf8.
    auto second = util::run_process("mount", {"-o", "nosuid,nodev", "--", dev, mp}, host.run);
    if (!second) return std::unexpected(second.error());
    if (!second->success()) {
      ::rmdir(mp.c_str());  // only when empty; a failure changes nothing
      return std::unexpected(second->err_text());
    }
  }
  if (log) log("USB eingebunden: " + dev + " → " + mp);
  return mp;
}

}  // namespace korvendal::mounts

#include "mounts/usb.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "fsops/entries.hpp"
#include "fsops/errors.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::mounts {

namespace {

// Entry names of an open folder ("." and ".." left out), made valid UTF-8. A read that fails
// part way is an error: the names after it were not seen.
std::expected<std::vector<std::string>, fsops::IoError> names_in(util::Fd folder) {
  std::vector<std::string> names;
  auto read = fsops::for_each_entry(std::move(folder), [&](const fsops::DirEntry& e) {
    names.push_back(util::to_utf8_lossy(e.name));
    return fsops::Next::Go;
  });
  if (!read) return std::unexpected(read.error());
  return names;
}

// The same for a disk's folder; nothing when it is not there (gone meanwhile).
std::expected<std::optional<std::vector<std::string>>, fsops::IoError> entry_names(
    const std::string& dir) {
  util::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return std::optional<std::vector<std::string>>();
    return std::unexpected(fsops::last_error());
  }
  auto names = names_in(std::move(folder));
  if (!names) return std::unexpected(names.error());
  return std::move(*names);
}

std::string incomplete(const fsops::IoError& ec) {
  return "USB-Geräte nicht vollständig gelesen: " + fsops::failure_text(ec);
}

// The removable flag of the disk `name`: none when the disk has none (or went meanwhile), the
// error when it is there but cannot be read.
std::expected<bool, fsops::IoError> removable_flag(const std::string& name, const Host& host) {
  const std::string path = host.sys_block + "/" + name + "/removable";
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(fsops::last_error());
  }
  auto content = util::read_all(fd.get(), 4096);
  if (!content) return std::unexpected(fsops::error_of(content.error()));
  return util::lossy_trimmed(*content) == "1";
}

// Whether the namespace file names this process's own mount namespace; a file that cannot be
// read counts as this one (the tool then runs here, where the service still sees its mount).
bool own_mount_namespace(const std::string& ns) {
  struct stat own {
  }, other{};
  if (::stat("/proc/self/ns/mnt", &own) != 0 || ::stat(ns.c_str(), &other) != 0) return true;
  return own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

}  // namespace

std::expected<util::ProcessResult, std::string> run_mount_tool(std::string_view program,
                                                               const std::vector<std::string>& args,
                                                               const Host& host) {
  if (host.mount_namespace.empty() || own_mount_namespace(host.mount_namespace)) {
    return util::run_process(program, args, host.run);
  }
  // The program as this process finds it: the same file in the other namespace, which shares
  // the system's folders.
  auto path = util::find_program(program, host.run.search_path);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> wrapped{"--mount=" + host.mount_namespace, "--", *path};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  auto result = util::run_process("nsenter", wrapped, host.run);
  // The system's unmount reaches this namespace by propagation; where this namespace still
  // holds the mount, it is unmounted here too, so that the service does not go on using it.
  if (program == "umount" && result && result->success() && !args.empty()) {
    const std::string& target = args.back();
    for (const auto& entry : parse_mounts(read_mount_table(host.proc_mounts))) {
      if (entry.mountpoint != target) continue;
      (void)util::run_process(program, args, host.run);
      break;
    }
  }
  return result;
}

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
  auto parts = list_usb_partitions(host);
  if (!parts) return std::unexpected(parts.error());
  std::vector<std::string> devices;
  devices.reserve(parts->size());
  for (const UsbPartition& p : *parts) devices.push_back("/dev/" + p.name);
  return devices;
}

std::expected<std::vector<UsbPartition>, std::string> list_usb_partitions(const Host& host) {
  std::vector<UsbPartition> partitions;
  // Without the folder no disk can be seen at all: that is no machine without sticks.
  util::Fd top(::open(host.sys_block.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    return std::unexpected(fmt::format("USB-Geräte nicht lesbar: {}: {}", host.sys_block,
                                       fsops::failure_text(fsops::last_error())));
  }
  auto disks = names_in(std::move(top));
  if (!disks) return std::unexpected(incomplete(disks.error()));
  std::vector<std::string> removable;
  for (const std::string& name : *disks) {
    auto flag = removable_flag(name, host);
    if (!flag) {
      return std::unexpected(
          fmt::format("USB-Geräte nicht vollständig gelesen: {}/{}/removable: {}", host.sys_block,
                      name, fsops::failure_text(flag.error())));
    }
    if (*flag) removable.push_back(name);
  }
  std::sort(removable.begin(), removable.end());
  for (const auto& disk : removable) {
    auto parts = entry_names(host.sys_block + "/" + disk);
    if (!parts) return std::unexpected(incomplete(parts.error()));
    if (!*parts) continue;
    std::erase_if(**parts, [&](const std::string& n) {
      return !(n.size() > disk.size() && n.starts_with(disk));
    });
    std::sort((*parts)->begin(), (*parts)->end());
    for (const auto& p : **parts) partitions.push_back({disk, p});
  }
  return partitions;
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
  auto first = run_mount_tool("mount", {"-o", "utf8,nosuid,nodev", "--", dev, mp}, host);
  if (!first || !first->success()) {
    // Not every file system takes the option utf8.
    auto second = run_mount_tool("mount", {"-o", "nosuid,nodev", "--", dev, mp}, host);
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

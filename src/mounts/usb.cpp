#include "mounts/usb.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// A small file of the kernel's below "/sys/block", trimmed; none when it is not there (or went
// meanwhile), the error when it is there but cannot be read.
std::expected<std::optional<std::string>, fsops::IoError> sys_value(const std::string& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(fsops::last_error());
  }
  auto content = util::read_all(fd.get(), 4096);
  if (!content) return std::unexpected(fsops::error_of(content.error()));
  return util::lossy_trimmed(*content);
}

// The removable flag of the disk `name`: false when the disk has none.
std::expected<bool, fsops::IoError> removable_flag_of(const std::string& name, const Host& host) {
  auto flag = sys_value(host.sys_block + "/" + name + "/removable");
  if (!flag) return std::unexpected(flag.error());
  return *flag == "1";
}

// The disk's name in a path "/dev/{name}"; none for any other form ("." and ".." would read a
// folder outside the disks').
std::optional<std::string> disk_name(std::string_view disk) {
  if (!disk.starts_with("/dev/")) return std::nullopt;
  const auto name = disk.substr(5);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

// "major:minor" of a "dev" file.
std::optional<dev_t> device_number(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  const auto [m, me] = std::from_chars(text.data(), text.data() + colon, major);
  const auto [n, ne] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
  if (me != std::errc() || m != text.data() + colon || ne != std::errc() ||
      n != text.data() + text.size() || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  return makedev(major, minor);
}

// The device `name` with its number from "{folder}/dev" (none when it has none).
std::expected<BlockDevice, fsops::IoError> block_device(const std::string& folder,
                                                        std::string name) {
  auto dev = sys_value(folder + "/dev");
  if (!dev) return std::unexpected(dev.error());
  return BlockDevice{std::move(name), *dev ? device_number(**dev) : std::nullopt};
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

std::expected<bool, std::error_code> removable_flag(std::string_view disk, const Host& host) {
  const auto name = disk_name(disk);
  if (!name) return false;
  return removable_flag_of(*name, host);
}

bool is_removable(std::string_view disk, const Host& host) {
  const auto flag = removable_flag(disk, host);
  return flag && *flag;
}

std::expected<std::vector<BlockDevice>, std::error_code> disk_and_partitions(std::string_view disk,
                                                                             const Host& host) {
  const auto name = disk_name(disk);
  if (!name) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string folder = host.sys_block + "/" + *name;
  auto self = block_device(folder, *name);
  if (!self) return std::unexpected(self.error());
  std::vector<BlockDevice> devices{std::move(*self)};
  util::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(fsops::last_error());
  std::vector<std::string> partitions;
  std::optional<fsops::IoError> failed;
  auto read = fsops::for_each_entry(std::move(dir), [&](const fsops::DirEntry& e) {
    // The kernel gives each partition of the disk a "partition" file; nothing else has one.
    struct stat st {};
    const std::string marker = std::string(e.name) + "/partition";
    if (::fstatat(e.folder, marker.c_str(), &st, 0) == 0) {
      partitions.emplace_back(e.name);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      failed = fsops::last_error();
      return fsops::Next::Stop;
    }
    return fsops::Next::Go;
  });
  if (!read) return std::unexpected(read.error());
  if (failed) return std::unexpected(*failed);
  std::sort(partitions.begin(), partitions.end());
  for (std::string& p : partitions) {
    const std::string at = folder + "/" + p;
    auto device = block_device(at, std::move(p));
    if (!device) return std::unexpected(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

std::optional<std::string> kernel_disk_of(std::string_view device, const Host& host) {
  if (device.starts_with("/dev/")) device.remove_prefix(5);
  const auto name = disk_name("/dev/" + std::string(device));
  if (!name) return std::nullopt;
  struct stat st {};
  if (::stat((host.sys_block + "/" + *name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return "/dev/" + *name;
  }
  util::Fd top(::open(host.sys_block.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::nullopt;
  std::optional<std::string> disk;
  const std::string marker = "/" + *name + "/partition";
  auto read = fsops::for_each_entry(std::move(top), [&](const fsops::DirEntry& e) {
    struct stat part {};
    if (::fstatat(e.folder, (e.name + marker).c_str(), &part, 0) != 0) return fsops::Next::Go;
    disk = "/dev/" + std::string(e.name);
    return fsops::Next::Stop;
  });
  if (!read) return std::nullopt;
  return disk;
}

bool names_one_of(std::string_view device, const std::vector<BlockDevice>& devices) {
  for (const BlockDevice& d : devices) {
    if (device.starts_with("/dev/") && device.substr(5) == d.name) return true;
  }
  // Another name of the same device (a link such as /dev/disk/by-id/…): its number tells it.
  struct stat st {};
  if (device.empty() || device.front() != '/' || ::stat(std::string(device).c_str(), &st) != 0 ||
      !S_ISBLK(st.st_mode)) {
    return false;
  }
  return std::any_of(devices.begin(), devices.end(),
                     [&](const BlockDevice& d) { return d.number == st.st_rdev; });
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
    auto flag = removable_flag_of(name, host);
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

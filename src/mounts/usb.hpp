#pragma once
// Partitions of attached USB sticks (from /sys/block) and mounting them under the media folder.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "mounts/mount_table.hpp"
#include "util/process.hpp"

namespace korvendal::mounts {

// The machine as the stick functions see it. Defaults are the real places; tests point every
// root at a fixture and `run.search_path` at their fake programs.
struct Host {
  std::string sys_block = "/sys/block";
  std::string proc_mounts = "/proc/mounts";
  // The mount table with each mount's own options apart from its file system's.
  std::string proc_mountinfo = "/proc/self/mountinfo";
  std::string media_dir = "/run/media/korvendal";
  // Mount points that count as sticks (a test adds its media folder).
  std::vector<std::string> stick_prefixes = default_stick_prefixes();
  util::RunOptions run;  // how "mount", "umount", "parted", … are found and run
  // The mount namespace that "mount" and "umount" work in (a file such as /proc/1/ns/mnt),
  // when it is not this process's: a unit with a namespace of its own would otherwise hide
  // every stick it mounts from the rest of the system. Empty: this process's.
  std::string mount_namespace;
};

// Runs "mount" or "umount" (found as `host.run` says) with `args`; in the namespace
// `host.mount_namespace` names through nsenter when that is another one than this process's,
// so that the system sees the mount and its end, and this process sees them by propagation
// (an unmount that left this namespace's copy is repeated here).
std::expected<util::ProcessResult, std::string> run_mount_tool(std::string_view program,
                                                               const std::vector<std::string>& args,
                                                               const Host& host);

// Receives the `Info` line of a successful mount (the service's log ring).
using InfoLog = std::function<void(std::string)>;

// The removable flag of `disk` ("/dev/" + a name without further "/"): true when
// "/sys/block/{name}/removable" reads "1" (white space trimmed), false for any other content, a
// path of another form and a disk without the flag (none such); the error when the flag is there
// but cannot be read.
std::expected<bool, std::error_code> removable_flag(std::string_view disk, const Host& host = {});
// The same with a flag that cannot be read counted as not removable.
bool is_removable(std::string_view disk, const Host& host = {});

// A block device as the kernel lists it: its name and, where its "dev" file tells it, its
// device number.
struct BlockDevice {
  std::string name;
  std::optional<dev_t> number;
  bool operator==(const BlockDevice&) const = default;
};
// `disk` ("/dev/" + a name) and its partitions as the kernel lists them: the disk itself and
// every entry of "/sys/block/{name}" that has a "partition" file, never told by a name. The
// error when that folder cannot be read whole.
std::expected<std::vector<BlockDevice>, std::error_code> disk_and_partitions(std::string_view disk,
                                                                             const Host& host = {});
// The disk of `device` ("/dev/" + a name, or the bare name) as the kernel lists it: the device
// itself when "/sys/block/{name}" is there, else the disk whose folder lists it as a partition;
// none when the kernel lists neither (or "/sys/block" cannot be read whole).
std::optional<std::string> kernel_disk_of(std::string_view device, const Host& host = {});
// Whether the mount table's device text names one of `devices`: "/dev/" and its kernel name, or a
// path to a block device of its number.
bool names_one_of(std::string_view device, const std::vector<BlockDevice>& devices);

// The partitions of every removable disk as device paths: disks in byte order, each disk's
// partitions in byte order (sdb1, sdb10, sdb2). A disk whose flag or folder is not there (gone
// meanwhile) is left out; a folder that could not be read whole makes the listing an error
// (German text), so that no stick is taken for pulled out because a read failed.
using UsbListing = std::expected<std::vector<std::string>, std::string>;
UsbListing list_usb_devices(const Host& host = {});

// One partition of a removable disk: the disk's folder name in /sys/block and the
// partition's name there ("sdb", "sdb1"); its device is "/dev/" + `name`.
struct UsbPartition {
  std::string disk;
  std::string name;
  bool operator==(const UsbPartition&) const = default;
};
// The same listing with each partition's disk, in the same order.
std::expected<std::vector<UsbPartition>, std::string> list_usb_partitions(const Host& host = {});

// "{media_dir}/{name}" for the device's name (the part after its last "/").
std::string mount_point_for(std::string_view device, const Host& host = {});

// Mounts the device at its mount point, nosuid and nodev: first with the option utf8, then
// without it. Gives the mount point, or the error text (see the implementation).
std::expected<std::string, std::string> mount_usb(std::string_view device, const InfoLog& log,
                                                  const Host& host = {});

}  // namespace korvendal::mounts

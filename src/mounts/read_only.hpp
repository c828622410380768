#pragma once
// A stick whose file system the system set read-only. On a file-system error (a directory
// cluster that cannot be read, a damaged FAT) the kernel stops every write to the stick
// ("… set read-only") while its mount still allows writing: then the stick has no lock, and
// "schreibgeschützt" would point at the wrong cause.
#include <optional>
#include <string>
#include <string_view>

#include "mounts/usb.hpp"

namespace korvendal::mounts {

// What a copy, a delete or another write onto such a stick says.
inline constexpr std::string_view kSetReadOnlyText =
    "Der USB-Stick hat einen Lesefehler; das System hat das Schreiben gesperrt – bitte den "
    "Stick prüfen, formatieren oder einen anderen nehmen.";

// How the mount at `mountpoint` stands in a text of /proc/self/mountinfo (its last entry
// there): whether the mount allows writing, and whether its file system does.
struct MountWrites {
  bool mount = true;
  bool file_system = true;
  bool operator==(const MountWrites&) const = default;
};
std::optional<MountWrites> mount_writes(std::string_view mountinfo, std::string_view mountpoint);

// The file system of the stick mounted at `mountpoint` is read-only under a mount that allows
// writing, as the table `host.proc_mountinfo` shows them apart: the system set it so. False
// when it takes writes, when it was mounted read-only (a locked stick, or mounted so on
// purpose), and when the table does not show the mount.
bool set_read_only_by_system(const std::string& mountpoint, const Host& host);

}  // namespace korvendal::mounts

#pragma once
// The kernel's mount table (the text of /proc/mounts) as records, and the questions the
// service asks of it. Pure functions: the callers read the file and hand the text in.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/walk.hpp"
#include "records/records.hpp"

namespace korvendal::mounts {

// One line of the mount table.
struct MountEntry {
  std::string device;      // first field, escapes decoded
  std::string mountpoint;  // second field, escapes decoded
  std::string fstype;      // third field, unchanged
  bool operator==(const MountEntry&) const = default;
};

// The lines of a text: cut after each "\n", which goes with one "\r" before it; a last
// piece without "\n" counts when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

std::vector<MountEntry> parse_mounts(std::string_view text);
std::vector<MountEntry> collect_mount_entries(const std::vector<std::string_view>& lines);
std::optional<MountEntry> parse_mount_line(std::string_view line);
// Replaces "\" + three octal digits by that code point (in UTF-8); every other byte stays.
std::string decode_mount_field(std::string_view text);

// Where sticks are mounted: fsops::stick_places(). Tests that mount below a fixture
// folder pass their own list to the overloads that take one.
const std::vector<std::string>& default_stick_prefixes();

// A vfat, exfat, ntfs or ntfs3 mount whose mount point begins with one of the prefixes.
bool is_stick_mount(const MountEntry& entry);
bool is_stick_mount(const MountEntry& entry, const std::vector<std::string>& prefixes);
std::vector<const MountEntry*> stick_mounts(const std::vector<MountEntry>& entries);
std::vector<const MountEntry*> stick_mounts(const std::vector<MountEntry>& entries,
                                            const std::vector<std::string>& prefixes);
std::vector<records::UsbInfo> to_usb_infos(const std::vector<const MountEntry*>& sticks);

// The first entry mounted exactly at `path` (no normalisation).
std::optional<MountEntry> find_by_mountpoint(const std::vector<MountEntry>& entries,
                                             std::string_view path);
// The entry whose mount holds `path` (the longest mount point; the later of equal ones).
const MountEntry* mount_for_path(std::string_view path, const std::vector<MountEntry>& entries);
// `path` is the mount point or lies below it.
bool path_is_under(std::string_view path, std::string_view mountpoint);

// The first field of every line, not decoded: the devices as /proc/mounts writes them.
std::set<std::string> mounted_device_set(std::string_view text);
void collect_first_fields(const std::vector<std::string_view>& lines, std::set<std::string>& set);

// The text of a mount-table file; an unreadable file reads as the empty table.
std::string read_mount_table(const std::string& path);

// The walker's stick rule: the folders sticks are mounted below, and the type of the mount
// that holds a path, read from the table at `table_path` each time it is asked.
fsops::StickRule stick_rule(std::vector<std::string> roots, std::string table_path);

// A socket request's path confined to a current stick mount: the path's resolved real path
// (no symlink or ".." leads out) must be a stick mount's mount point or lie below it. Gives
// that stick mount, or none when the path does not exist or lies outside every stick.
std::optional<MountEntry> stick_mount_holding(
    const std::string& path, const std::vector<MountEntry>& entries,
    const std::vector<std::string>& prefixes = default_stick_prefixes());

}  // namespace korvendal::mounts

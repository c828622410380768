// Telling a stick the system set read-only from a locked one.
#include "mounts/read_only.hpp"

#include <vector>

#include "mounts/mount_table.hpp"
#include "util/read_file.hpp"

namespace korvendal::mounts {

namespace {

// The fields of a mountinfo line, split at single blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t blank = line.find(' ');
    if (blank != 0) out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

// "rw" or "ro" leads a list of options; anything else says nothing.
std::optional<bool> writable(std::string_view options) {
  const std::string_view first = options.substr(0, options.find(','));
  if (first == "rw") return true;
  if (first == "ro") return false;
  return std::nullopt;
}

}  // namespace

std::optional<MountWrites> mount_writes(std::string_view mountinfo, std::string_view mountpoint) {
  std::optional<MountWrites> found;
  for (const std::string_view line : split_lines(mountinfo)) {
    // ID, parent, device, root, mount point, mount options, optional fields up to "-", then
    // the type, the source and the file system's options.
    const auto f = fields_of(line);
    if (f.size() < 10 || decode_mount_field(f[4]) != mountpoint) continue;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const auto mount = writable(f[5]);
    const auto file_system = writable(f[dash + 3]);
    if (!mount || !file_system) continue;
    found = MountWrites{*mount, *file_system};
  }
  return found;
}

bool set_read_only_by_system(const std::string& mountpoint, const Host& host) {
  const auto table = util::read_whole_file(host.proc_mountinfo);
  if (!table) return false;
  const auto writes = mount_writes(*table, mountpoint);
  return writes && writes->mount && !writes->file_system;
}

}  // namespace korvendal::mounts

#pragma once
// Which mount holds a path, from the text of a mount table (status page only).
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::httpd::detail {

struct MountLine {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

// Every line with at least three fields (octal escapes such as "\040" decoded).
std::vector<MountLine> parse_mount_table(std::string_view text);
// The entry with the longest mount point holding `path` (the later of equal ones).
const MountLine* mount_for_path(std::string_view path, const std::vector<MountLine>& entries);

}  // namespace korvendal::httpd::detail

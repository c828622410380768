#pragma once
// Text helpers of the stick code (internal).
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::mounts::detail {

// The bytes of a whole file (also of one that reports no size, like those of /proc and /sys),
// or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace korvendal::mounts::detail

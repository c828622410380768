#pragma once
// Text helpers of the stick code (internal).
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::mounts::detail {

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The bytes of a whole file (also of one that reports no size, like those of /proc and /sys),
// or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace korvendal::mounts::detail

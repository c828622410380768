#pragma once
// Reading a whole file into memory.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace korvendal::util {

// The remaining bytes of an open descriptor up to its end (also of files that report no size,
// like those of /proc and /sys), or the first `limit` of them; the errno of a failed read.
std::expected<std::string, int> read_all(int fd, std::size_t limit = std::string::npos);

// The bytes of a whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace korvendal::util

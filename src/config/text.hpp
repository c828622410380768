#pragma once
// Small text and file helpers of the configuration module (not part of its API).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvendal::config::detail {

bool is_valid_utf8(std::string_view s);
// Decodes UTF-8, every invalid sequence (maximal subpart) becoming U+FFFD.
std::string utf8_lossy(std::string_view s);
// Removes Unicode White_Space characters from both ends.
std::string_view trim_white_space(std::string_view s);

struct ReadError {
  bool missing = false;  // the file (or a folder on the way) does not exist
  std::string message;
};
// Reads a whole file that must be UTF-8 text.
std::expected<std::string, ReadError> read_text_file(const std::filesystem::path& path);

}  // namespace korvendal::config::detail

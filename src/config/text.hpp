#pragma once
// File reading helper of the configuration module (not part of its API).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvendal::config::detail {

struct ReadError {
  bool missing = false;  // the file (or a folder on the way) does not exist
  std::string message;
  bool not_utf8 = false;             // read, but not UTF-8 text
  std::size_t line = 0, column = 0;  // not_utf8: the first byte that is none (from 1)
};
// Reads a whole file that must be UTF-8 text.
std::expected<std::string, ReadError> read_text_file(const std::filesystem::path& path);

}  // namespace korvendal::config::detail

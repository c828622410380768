/*
 * Reads and writes whole files byte for byte and reports their permission bits.
 */
#pragma once
// Temporary folders and file helpers for the configuration tests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace kvtest {

using TempDir = korvendal::testing::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content; the parent folder must already exist.
inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  // 0 also stands for a failed stat.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kvtest

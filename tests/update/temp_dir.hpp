/*
 * Lets the update tests put exact bytes and permission bits on disk and read them back.
 */
#pragma once
// A fresh folder below the system's temporary folder, removed with everything in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace korvendal::test {

using TempDir = korvendal::testing::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view content,
                       mode_t mode = 0644) {
  // The stream is a temporary, closed at the end of this statement. The chmod after it sets the
  // exact mode, whatever the umask or an older file had.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace korvendal::test

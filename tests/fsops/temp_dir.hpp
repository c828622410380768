/*
 * Gives a test a scratch folder that lives as long as its TempDir object, and helpers that write
 * and read whole files in it or anywhere else.
 */
#pragma once
// A fresh folder per test, removed with everything in it afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvendal::testing {

class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    // An explicit base wins over TMPDIR, and that over /tmp. mkdtemp overwrites the six X's in
    // this buffer, so path_ is set only afterwards.
    std::string tmpl =
        std::string(base ? base : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")) +
        "/kv-storage-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Two copies would both remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // An absolute `rel` replaces the folder instead of being joined to it.
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("write " + p.string());
}

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Writes an executable shell script (a fake external program).
inline void write_script(const std::filesystem::path& p, std::string_view body) {
  write_file(p, std::string("#!/bin/sh\n") + std::string(body));
  // Replaces the whole mode with 0750; without the execute bits the script could not be started by
  // name.
  std::filesystem::permissions(p, std::filesystem::perms::owner_all |
                                      std::filesystem::perms::group_read |
                                      std::filesystem::perms::group_exec);
}

}  // namespace korvendal::testing

#pragma once
// A temporary folder tree served by `rclone serve webdav` as user "anna" (password "geheim").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/fake_nextcloud.hpp"

#include "support/temp_dir.hpp"

namespace korvendal::nextcloud::testing {

using TempDir = korvendal::testing::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& content = {}) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

struct Served {
  TempDir dir;
  std::unique_ptr<fakes::RcloneWebdav> server;
  std::filesystem::path root() const { return dir.path(); }
  std::string base_url() const { return server->base_url(); }

  // Starts rclone once the tree is written.
  void start() {
    auto s = fakes::RcloneWebdav::start(dir.path().string(), "anna", "geheim");
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
};

inline constexpr const char* kUser = "anna";
inline constexpr const char* kPassword = "geheim";

}  // namespace korvendal::nextcloud::testing

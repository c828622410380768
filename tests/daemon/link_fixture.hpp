#pragma once
// Pieces for the tests that plant symbolic links on a stick: a snapshot of a folder tree
// (links as links) and the real modules with a hook right after a path was judged.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/services_real.hpp"

namespace korvendal::daemon::testing {

// Every entry below `dir` (links as links, never followed) with its kind and content.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "link → " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// A folder replaced by a link to `to`; the folder itself is kept beside as "{name}.alt".
inline void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& to) {
  std::filesystem::rename(folder, folder.string() + ".alt");
  std::filesystem::create_directory_symlink(to, folder);
}

// The real modules with a hook that runs once right after the service judged a request's
// path: an attacker who can write to the stick swaps a folder for a link at that moment.
struct RacingModules : RealModules {
  using RealModules::RealModules;
  std::optional<records::UsbInfo> stick_holding(const std::string& path,
                                                std::string_view table) const override {
    auto held = RealModules::stick_holding(path, table);
    if (after_check) std::exchange(after_check, nullptr)();
    return held;
  }
  mutable std::function<void()> after_check;
};

}  // namespace korvendal::daemon::testing

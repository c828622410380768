#pragma once
// A folder below the temp directory that goes with its owner whatever the test's outcome: what
// is still mounted below it is detached first, and a removal that a process still writing into
// it interrupts is tried again. These folders hold whole copies of the program.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvendal::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp " + templ);
    path_ = templ;
  }
  ~ScratchDir() { remove(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Whether the folder is gone (also when it was already).
  bool remove() noexcept {
    if (path_.empty()) return true;
    try {
      for (int attempt = 0; attempt < 50; ++attempt) {
        stop_programs_inside();
        unmount_below();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (!std::filesystem::exists(path_, ec) && !ec) return true;
      }
    } catch (...) {
    }
    return false;
  }

 private:
  bool below(const std::filesystem::path& p) const {
    const std::string s = p.string(), root = path_.string();
    return s == root || s.starts_with(root + "/");
  }
  // Programs left running from the folder (a copy of the program, a runner working in it) would
  // keep writing into it while it goes: only this folder's, so only the test's own.
  void stop_programs_inside() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::error_code e1, e2;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", e1);
      const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", e2);
      if ((!e1 && below(exe)) || (!e2 && below(cwd))) ::kill(pid, SIGKILL);
    }
  }
  // Mount points at or below the folder in this namespace, deepest first.
  void unmount_below() const {
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, source, point;
      fields >> id >> parent >> dev >> source >> point;
      if (below(point)) points.push_back(point);
    }
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& p : points) ::umount2(p.c_str(), MNT_DETACH);
  }

  std::filesystem::path path_;
};

}  // namespace korvendal::testing

#pragma once
// Mounts that come and go while a walk runs. A thread binds a source folder onto each of its
// places in turn and takes the mount away again, flipping one place after the other as fast as it
// can, until it is stopped; then nothing of it is mounted any more. A place that is not there (a
// walk removed it) is passed over. Needs a mount namespace of the test's own (private_mounts.hpp).
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_mounts.hpp"

namespace kvtest {

class MountToggler {
 public:
  struct Place {
    std::filesystem::path at;      // the folder mounts come and go on
    std::filesystem::path source;  // what is bound there
  };

  explicit MountToggler(std::vector<Place> places)
      : places_(std::move(places)), mounted_(places_.size(), false) {}
  ~MountToggler() { stop(); }
  MountToggler(const MountToggler&) = delete;
  MountToggler& operator=(const MountToggler&) = delete;

  // Starts flipping and returns once every place was flipped at least once (or found missing),
  // so that the walk that follows meets mounts that come and go.
  void start() {
    stop();
    running_ = true;
    rounds_ = 0;
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return rounds_ > 0; });
  }

  // Stops flipping and takes every mount of it away; afterwards the places are plain folders.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // How many times the places were mounted since the start.
  std::size_t mounts() const { return mounts_; }

 private:
  void run() {
    while (running_) {
      for (std::size_t i = 0; i < places_.size() && running_; ++i) flip(i);
      {
        std::lock_guard lock(mutex_);
        ++rounds_;
      }
      started_.notify_all();
    }
    for (std::size_t i = 0; i < places_.size(); ++i) {
      if (mounted_[i]) flip(i);
    }
  }

  void flip(std::size_t i) {
    const Place& p = places_[i];
    if (mounted_[i]) {
      ::umount2(p.at.c_str(), MNT_DETACH);
      mounted_[i] = false;
    } else if (::mount(p.source.c_str(), p.at.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_[i] = true;
      ++mounts_;
    }
  }

  std::vector<Place> places_;
  std::vector<bool> mounted_;  // by the thread only
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> mounts_{0};
  std::mutex mutex_;
  std::condition_variable started_;
  std::size_t rounds_ = 0;
  std::thread thread_;
};

// Every file below `dir` (folders not counted), by its path below it, sorted.
inline std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a walk must never remove: files in a folder of the test's own file system (a bind mount of
// it shares the device, only the mount tells it apart) and in a tmpfs, both below `dir`.
class Canaries {
 public:
  explicit Canaries(const std::filesystem::path& dir)
      : same_(dir / "system"), other_(dir / "tmpfs") {}

  // Makes both; why not, when the tmpfs cannot be mounted.
  std::optional<std::string> make() {
    for (const char* f : {"passwd", "sub/shadow", "sub/deep/x"}) write(same_ / f);
    std::filesystem::create_directories(other_);
    auto tmpfs = Mount::tmpfs(other_);
    if (!tmpfs) return tmpfs.error();
    tmpfs_.emplace(std::move(*tmpfs));
    for (const char* f : {"t.mp3", "sub/u.mp3"}) write(other_ / f);
    return std::nullopt;
  }
  // The places `at`, bound to the one and the other in turn.
  std::vector<MountToggler::Place> places(const std::vector<std::filesystem::path>& at) const {
    std::vector<MountToggler::Place> out;
    for (std::size_t i = 0; i < at.size(); ++i) out.push_back({at[i], i % 2 == 0 ? same_ : other_});
    return out;
  }
  // The files of both as they are now.
  std::vector<std::string> files() const {
    std::vector<std::string> out = files_below(same_);
    for (const std::string& f : files_below(other_)) out.push_back("tmpfs/" + f);
    return out;
  }

 private:
  static void write(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << p.filename().string();
  }
  std::filesystem::path same_, other_;
  std::optional<Mount> tmpfs_;
};

}  // namespace kvtest

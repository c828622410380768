#pragma once
// A folder whose reading fails on purpose, for tests that show what a caller does with a folder
// it could not read whole. It hooks into the one loop over a folder's entries
// (fsops::set_read_failure_hook); nothing of it lives in the program.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "fsops/entries.hpp"

namespace kvtest {

// While one lives, reading the folder at `folder` (told by device and inode, in any thread)
// fails with `err` once `after` entries were handed out; only the first `readings` readings of
// it fail.
class ReadFault {
 public:
  ReadFault(const std::filesystem::path& folder, int err, std::size_t after = 0,
            std::size_t readings = static_cast<std::size_t>(-1)) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) throw std::system_error(errno, std::system_category());
    std::lock_guard lock(registry().mutex);
    id_ = registry().next_id++;
    registry().faults.push_back({id_, st.st_dev, st.st_ino, err, after, readings});
    korvendal::fsops::set_read_failure_hook(&failure_for);
  }
  ~ReadFault() {
    std::lock_guard lock(registry().mutex);
    std::erase_if(registry().faults, [&](const Fault& f) { return f.id == id_; });
    if (registry().faults.empty()) korvendal::fsops::set_read_failure_hook(nullptr);
  }
  ReadFault(const ReadFault&) = delete;
  ReadFault& operator=(const ReadFault&) = delete;

 private:
  struct Fault {
    std::size_t id;
    dev_t dev;
    ino_t ino;
    int err;
    std::size_t after;
    std::size_t readings;
  };
  struct Registry {
    std::mutex mutex;
    std::vector<Fault> faults;
    std::size_t next_id = 0;
  };
  static Registry& registry() {
    static Registry r;
    return r;
  }
  static std::optional<korvendal::fsops::ReadFailure> failure_for(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    std::lock_guard lock(registry().mutex);
    for (Fault& f : registry().faults) {
      if (f.dev != st.st_dev || f.ino != st.st_ino || f.readings == 0) continue;
      --f.readings;
      return korvendal::fsops::ReadFailure{f.after, f.err};
    }
    return std::nullopt;
  }

  std::size_t id_;
};

}  // namespace kvtest

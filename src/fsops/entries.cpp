// Reading folders, the one place readdir is called.
#include "fsops/entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace korvendal::fsops {

namespace {

struct Fault {
  std::size_t id;
  dev_t dev;
  ino_t ino;
  int err;
  std::size_t after;
  std::size_t readings;
};

std::mutex fault_mutex;
std::vector<Fault> faults;
std::atomic<bool> faults_armed{false};
std::size_t next_fault_id = 0;

// The injected fault for the folder `fd`, when a test armed one.
std::optional<Fault> fault_for(int fd) {
  if (!faults_armed.load(std::memory_order_relaxed)) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::lock_guard lock(fault_mutex);
  for (Fault& f : faults) {
    if (f.dev != st.st_dev || f.ino != st.st_ino || f.readings == 0) continue;
    --f.readings;
    return f;
  }
  return std::nullopt;
}

class Stream {
 public:
  explicit Stream(util::Fd fd) : dir_(::fdopendir(fd.get())) {
    if (dir_) fd.release();
  }
  ~Stream() {
    if (dir_) ::closedir(dir_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

std::expected<util::Fd, IoError> reopen(int fd) {
  util::Fd fresh(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fresh) return std::unexpected(last_error());
  return fresh;
}

std::expected<void, IoError> for_each_entry(std::expected<util::Fd, IoError> folder,
                                            const EntryFn& on_entry) {
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(error_of(EBADF));
  const std::optional<Fault> fault = fault_for(folder->get());
  Stream stream(std::move(*folder));
  if (!stream.get()) return std::unexpected(last_error());
  const int fd = ::dirfd(stream.get());
  std::size_t handed = 0;
  for (;;) {
    if (fault && handed >= fault->after) return std::unexpected(error_of(fault->err));
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (!e) {
      if (errno != 0) return std::unexpected(last_error());
      return {};
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    ++handed;
    if (on_entry(DirEntry{fd, e->d_name, e->d_type}) == Next::Stop) return {};
  }
}

std::expected<const struct stat*, IoError> TreeEntry::stat() const {
  if (!st_) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(last_error());
    st_ = st;
  }
  return &*st_;
}

namespace {

struct Walker {
  const TreeWalk& walk;
  dev_t device = 0;
  std::string path;

  std::expected<void, IoError> folder(util::Fd fd, std::size_t depth) {
    std::optional<IoError> failed;
    auto read = for_each_entry(std::move(fd), [&](const DirEntry& e) {
      const std::size_t base = path.size();
      if (!path.empty()) path += '/';
      path += e.name;
      auto done = entry(TreeEntry{e.folder, e.name, path, depth + 1, e.type}, depth + 1);
      path.resize(base);
      if (done) return Next::Go;
      failed = done.error();
      return Next::Stop;
    });
    if (!read) return read;
    if (failed) return std::unexpected(*failed);
    return {};
  }

  std::expected<void, IoError> entry(const TreeEntry& e, std::size_t depth) {
    auto visit = walk.entry(e);
    if (!visit) return std::unexpected(visit.error());
    if (*visit != Visit::Enter) return {};
    auto st = e.stat();
    if (!st || !S_ISDIR((*st)->st_mode)) return {};
    if (walk.same_device && (*st)->st_dev != device) return {};
    if (depth > walk.max_depth) {
      if (walk.too_deep_fails) return std::unexpected(too_deep_error());
    } else {
      util::Fd sub(::openat(e.folder, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ENOENT) return {};
        return std::unexpected(last_error());
      }
      if (auto below = folder(std::move(sub), depth); !below) return below;
    }
    if (!walk.leave) return {};
    // The path again: the walk below may have moved the text `e.path` looked at.
    return walk.leave(TreeEntry{e.folder, e.name, path, e.depth, e.type, e.st_});
    return {};
  }
};

}  // namespace

std::expected<void, IoError> walk_tree(std::expected<util::Fd, IoError> folder,
                                       const TreeWalk& walk, std::size_t depth) {
  if (!folder) return std::unexpected(folder.error());
  Walker walker{walk, 0, {}};
  if (walk.same_device) {
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0) return std::unexpected(last_error());
    walker.device = st.st_dev;
  }
  return walker.folder(std::move(*folder), depth);
}

ReadFaultForTests::ReadFaultForTests(const std::filesystem::path& folder, int err,
                                     std::size_t after, std::size_t readings) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throw std::system_error(errno, std::system_category());
  std::lock_guard lock(fault_mutex);
  id_ = next_fault_id++;
  faults.push_back({id_, st.st_dev, st.st_ino, err, after, readings});
  faults_armed = true;
}

ReadFaultForTests::~ReadFaultForTests() {
  std::lock_guard lock(fault_mutex);
  std::erase_if(faults, [&](const Fault& f) { return f.id == id_; });
  faults_armed = !faults.empty();
}

}  // namespace korvendal::fsops

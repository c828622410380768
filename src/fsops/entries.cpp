// Reading folders, the one place readdir is called.
#include "fsops/entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace korvendal::fsops {

namespace {

// Reads folders entry by entry and walks whole trees below an open descriptor. for_each_entry owns
// the descriptor it is given, hands entries to a callback and reports a failed read as an error;
// walk_tree builds on it, with Walker::folder and Walker::entry calling each other level by level.
// Both work on one path text that grows on the way down and is cut back on the way up. The hook
// here is shared by the whole process, hence atomic, and is loaded anew for each reading.
std::atomic<ReadFailureHook> read_failure_hook{nullptr};

class Stream {
 public:
  // closedir also closes the descriptor, so fd gives it up once fdopendir has succeeded; otherwise
  // it would be closed twice.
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
  std::optional<ReadFailure> fault;
  if (const ReadFailureHook hook = read_failure_hook.load(std::memory_order_acquire)) {
    fault = hook(folder->get());
  }
  Stream stream(std::move(*folder));
  if (!stream.get()) return std::unexpected(last_error());
  const int fd = ::dirfd(stream.get());
  std::size_t handed = 0;
  for (;;) {
    // Tested before the read: after = 0 fails before any entry, after = 3 hands out three and then
    // fails even if there is no fourth. A folder of two ends normally.
    if (fault && handed >= fault->after) return std::unexpected(error_of(fault->err));
    // readdir returns null both at the end and on failure; errno tells them apart, so it is
    // cleared before each call.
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
  // Just a successful lookup is kept; a failed one is tried again on the next call. The pointer
  // returned looks into this entry and lasts no longer than it.
  if (!st_) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(last_error());
    st_ = st;
  }
  return &*st_;
}

namespace {

// Holds a copy of the name, because the text readdir gives may be overwritten by the next call.
struct Listed {
  std::string name;
  unsigned char type;
};

struct Walker {
  const TreeWalk& walk;
  MountSpot spot;
  std::string path;

  std::expected<void, IoError> skip(const TreeEntry& e, Skip why, const IoError& error) {
    if (walk.skipped) return walk.skipped(e, why, error);
    if (why == Skip::Unreadable) return std::unexpected(error);
    return {};
  }

  // The entries of `fd`, read whole before any is handed out. False: not read whole, and
  // told to the walk as a skip of `self`, the folder's own entry (none for the start: then
  // the error).
  std::expected<bool, IoError> folder(util::Fd fd, std::size_t depth, const TreeEntry* self) {
    std::vector<Listed> listed;
    // The reopened descriptor is closed when the loop ends; fd stays open for the *at calls on the
    // entries below.
    auto read = for_each_entry(reopen(fd.get()), [&](const DirEntry& e) {
      listed.push_back({e.name, e.type});
      return Next::Go;
    });
    if (!read) {
      if (!self) return std::unexpected(read.error());
      if (auto told = skip(*self, Skip::Unreadable, read.error()); !told) {
        return std::unexpected(told.error());
      }
      return false;
    }
    for (const Listed& l : listed) {
      // With path "album" base is 5: entry sees "album/sub", then the text is cut back to 5
      // characters for the next name. At the start path is empty and no slash is added.
      const std::size_t base = path.size();
      if (!path.empty()) path += '/';
      path += l.name;
      auto done = entry(TreeEntry{fd.get(), l.name.c_str(), path, depth + 1, l.type}, depth + 1);
      path.resize(base);
      if (!done) return std::unexpected(done.error());
    }
    return true;
  }

  std::expected<void, IoError> entry(const TreeEntry& e, std::size_t depth) {
    auto visit = walk.entry(e);
    if (!visit) return std::unexpected(visit.error());
    if (*visit != Visit::Enter) return {};
    auto st = e.stat();
    if (!st || !S_ISDIR((*st)->st_mode)) return {};
    // Opened first, then judged: what is read below is what was judged, whatever is mounted on
    // the name meanwhile.
    auto sub = open_on_mount(e.folder, e.name, spot, OpenAs::Folder);
    if (!sub) {
      if (sub.error() == std::errc::no_such_file_or_directory) return {};
      return skip(e, Skip::Unreadable, sub.error());
    }
    if (!*sub) return skip(e, Skip::OtherMount, {});
    // With max_depth 2 a folder at level 2 is still read, one at level 3 is not.
    if (depth > walk.max_depth) {
      if (walk.too_deep_fails) return std::unexpected(too_deep_error());
    } else {
      auto below = folder(std::move(**sub), depth, &e);
      if (!below) return std::unexpected(below.error());
      // False means the skip has already been told, so leave is not called.
      if (!*below) return {};
    }
    if (!walk.leave) return {};
    // The path again: the walk below may have moved the text `e.path` looked at.
    return walk.leave(TreeEntry{e.folder, e.name, path, e.depth, e.type, e.st_});
  }
};

}  // namespace

std::expected<void, IoError> walk_tree(std::expected<util::Fd, IoError> folder,
                                       const TreeWalk& walk, std::size_t depth) {
  if (!folder) return std::unexpected(folder.error());
  auto spot = mount_spot(folder->get());
  if (!spot) return std::unexpected(spot.error());
  Walker walker{walk, *spot, {}};
  // The start has no entry to report as skipped, so its read failure comes back as the error.
  auto walked = walker.folder(std::move(*folder), depth, nullptr);
  if (!walked) return std::unexpected(walked.error());
  return {};
}

ReadFailureHook set_read_failure_hook(ReadFailureHook hook) {
  return read_failure_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace korvendal::fsops

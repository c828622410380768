// Folder trees: deleting, measuring and listing, never following symbolic links
// below the starting point.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fsops/fsops.hpp"
#include "util/fd.hpp"
#include "util/unicode.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

class Dir {
 public:
  // Takes ownership of fd.
  explicit Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir_) {
      const int err = errno;  // the caller reports why fdopendir failed
      ::close(fd);
      errno = err;
    }
  }
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  explicit operator bool() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // Next entry other than "." and ".."; nullptr at the end or on error (errno set).
  const dirent* next() {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) return nullptr;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      return e;
    }
  }

 private:
  DIR* dir_;
};

int open_dir_at(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes dirfd/name and, for a real folder, everything below it. Links are
// removed as links. An entry that vanished meanwhile is no error.
std::error_code remove_tree_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::error_code{} : last_error();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  {
    Dir dir(open_dir_at(dirfd, name));
    if (!dir) return last_error();
    for (;;) {
      const dirent* e = dir.next();
      if (!e) {
        if (errno != 0) return last_error();
        break;
      }
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) {
        if (::unlinkat(dir.fd(), e->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return last_error();
      }
      if (auto ec = remove_tree_at(dir.fd(), e->d_name); ec) return ec;
    }
  }
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::expected<std::uint64_t, IoError> tree_size_at(int dirfd, const char* name,
                                                   const struct stat& st) {
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  Dir dir(open_dir_at(dirfd, name));
  if (!dir) return std::unexpected(last_error());
  std::uint64_t sum = 0;
  for (;;) {
    const dirent* e = dir.next();
    if (!e) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    struct stat cst {};
    if (::fstatat(dir.fd(), e->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(last_error());
    }
    auto sub = tree_size_at(dir.fd(), e->d_name, cst);
    if (!sub) return sub;
    sum += *sub;
  }
  return sum;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::expected<std::uint64_t, IoError> delete_entries(const fs::path& root,
                                                     std::span<const std::string> names) {
  std::uint64_t removed = 0;
  for (const std::string& name : names) {
    // Only entries directly below the root; anything else could reach outside it.
    if (!is_plain_name(name))
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const fs::path path = root / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;  // missing: skipped, not counted
    if (S_ISDIR(st.st_mode)) {
      if (auto ec = remove_tree_at(AT_FDCWD, path.c_str()); ec) return std::unexpected(ec);
    } else if (::unlink(path.c_str()) != 0) {
      return std::unexpected(last_error());
    }
    ++removed;
  }
  return removed;
}

std::expected<std::uint64_t, IoError> path_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return tree_size_at(AT_FDCWD, path.c_str(), st);
}

std::expected<std::vector<DirItem>, IoError> list_dir(const fs::path& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return list_dir(std::move(fd));
}

std::expected<std::vector<DirItem>, IoError> list_dir(util::Fd folder) {
  Dir dir(folder.release());
  if (!dir) return std::unexpected(last_error());
  struct Keyed {
    std::string key;
    DirItem item;
  };
  std::vector<Keyed> items;
  for (;;) {
    const dirent* e = dir.next();
    if (!e) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    struct stat st {};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(last_error());
    }
    DirItem item;
    item.name = util::to_utf8_lossy(e->d_name);
    item.is_dir = S_ISDIR(st.st_mode);
    item.size = item.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    std::string key = util::to_lower(item.name);
    items.push_back({std::move(key), std::move(item)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
    if (a.item.is_dir != b.item.is_dir) return a.item.is_dir;
    return a.key < b.key;  // std::string compares as unsigned bytes
  });
  std::vector<DirItem> out;
  out.reserve(items.size());
  for (auto& k : items) out.push_back(std::move(k.item));
  return out;
}

}  // namespace korvendal::fsops

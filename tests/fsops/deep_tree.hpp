#pragma once
// A folder chain thousands of levels deep ("d/d/d/…"), built and removed one level at a
// time through descriptors: its paths are far longer than PATH_MAX, and a recursive
// remover would need a descriptor per level.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

namespace kvtest {

// Makes `top` (which must not exist) holding `levels` nested folders "d"; the innermost
// one holds a file "f" of `file_bytes` bytes. False when a step failed.
inline bool make_deep_tree(const std::filesystem::path& top, std::size_t levels,
                           std::size_t file_bytes = 0) {
  if (::mkdir(top.c_str(), 0755) != 0) return false;
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return false;
  for (std::size_t i = 0; i < levels; ++i) {
    if (::mkdirat(at, "d", 0755) != 0) break;
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    if (at < 0) return false;
  }
  bool ok = false;
  const int f = ::openat(at, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (f >= 0) {
    const std::string bytes(file_bytes, 'x');
    ok = ::write(f, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(f);
  }
  ::close(at);
  return ok;
}

// Removes a tree made by make_deep_tree (what is left of it), at most `max_levels` deep:
// down the "d" chain to its end, then up through ".." removing one level per step.
inline void remove_deep_tree(const std::filesystem::path& top, std::size_t max_levels = 100000) {
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return;
  std::size_t depth = 0;
  while (depth < max_levels) {
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    ::close(at);
    at = next;
    ++depth;
  }
  ::unlinkat(at, "f", 0);
  for (; depth > 0; --depth) {
    const int up = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    if (up < 0) return;
    at = up;
    if (::unlinkat(at, "d", AT_REMOVEDIR) != 0) break;
  }
  ::close(at);
  std::error_code ec;
  std::filesystem::remove(top / "f", ec);
  std::filesystem::remove(top, ec);
}

// A deep tree removed again however the test ends (the temp folders' own removers follow
// paths, which fail past PATH_MAX).
class DeepTree {
 public:
  DeepTree(std::filesystem::path top, std::size_t levels, std::size_t file_bytes = 0)
      : top_(std::move(top)), made_(make_deep_tree(top_, levels, file_bytes)) {}
  ~DeepTree() { remove_deep_tree(top_); }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;
  bool made() const { return made_; }

 private:
  std::filesystem::path top_;
  bool made_;
};

}  // namespace kvtest

#include "util/no_follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace korvendal::util {

std::expected<Fd, int> open_dir_no_follow(const std::filesystem::path& dir,
                                          std::optional<mode_t> create_mode) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd cur(::open(dir.is_absolute() ? "/" : ".", kFlags));
  if (!cur) return std::unexpected(errno);
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    int fd = ::openat(cur.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create_mode) {
      if (::mkdirat(cur.get(), name.c_str(), *create_mode) != 0 && errno != EEXIST) {
        return std::unexpected(errno);
      }
      fd = ::openat(cur.get(), name.c_str(), kFlags);
    }
    if (fd < 0) return std::unexpected(errno);
    cur.reset(fd);
  }
  return cur;
}

}  // namespace korvendal::util

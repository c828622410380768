#include "update/fetch_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "update/folder.hpp"

namespace korvendal::update {

std::expected<void, std::string> prepare_fetch_folder(const std::filesystem::path& folder,
                                                      const FolderPolicy& policy) {
  std::filesystem::path cur;
  for (auto it = folder.begin(); it != folder.end(); ++it) {
    cur /= *it;
    const bool last = std::next(it) == folder.end();
    if (::mkdir(cur.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("Ladeordner {}: {}", cur.string(), detail::errno_text(errno)));
    }
  }
  auto dir = detail::open_folder(folder, policy);
  if (!dir) return std::unexpected(fmt::format("Ladeordner: {}", dir.error().message));
  if (!*dir)
    return std::unexpected(
        fmt::format("Ladeordner {}: {}", folder.string(), detail::errno_text(ENOENT)));
  struct stat st {};
  if (::fstat((*dir)->get(), &st) != 0 ||
      ((st.st_mode & 077) != 0 && ::fchmod((*dir)->get(), 0700) != 0)) {
    return std::unexpected(
        fmt::format("Ladeordner {}: {}", folder.string(), detail::errno_text(errno)));
  }
  return {};
}

}  // namespace korvendal::update

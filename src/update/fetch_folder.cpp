#include "update/fetch_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "fsops/dir_stream.hpp"
#include "update/folder.hpp"

namespace korvendal::update {

std::string partial_file_name(std::string_view name, pid_t pid) {
  return fmt::format(".{}.{}.tmp", name, pid);
}

bool is_partial_file_name(std::string_view entry) {
  constexpr std::string_view kSuffix = ".tmp";
  for (const std::string_view name : {kProgramFileName, kManifestFileName}) {
    std::string_view rest = entry;
    if (!rest.starts_with('.')) return false;
    rest.remove_prefix(1);
    if (!rest.starts_with(name)) continue;
    rest.remove_prefix(name.size());
    if (!rest.starts_with('.') || !rest.ends_with(kSuffix)) continue;
    const std::string_view pid = rest.substr(1, rest.size() - 1 - kSuffix.size());
    if (!pid.empty() &&
        std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> prepare_fetch_folder(const std::filesystem::path& folder,
                                                      const FolderPolicy& policy) {
  auto dir = detail::open_folder(folder, policy, 0755);
  if (!dir) return std::unexpected(fmt::format("Ladeordner: {}", dir.error().message));
  if (!*dir)
    return std::unexpected(
        fmt::format("Ladeordner {}: {}", folder.string(), detail::errno_text(ENOENT)));
  const int fd = (*dir)->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
    return std::unexpected(
        fmt::format("Ladeordner {}: {}", folder.string(), detail::errno_text(errno)));
  }
  fsops::DirStream entries(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!entries) {
    return std::unexpected(
        fmt::format("Ladeordner {}: {}", folder.string(), detail::errno_text(errno)));
  }
  while (const dirent* e = entries.next()) {
    if (is_partial_file_name(e->d_name) && ::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("Ladeordner {}: {} nicht entfernt: {}", folder.string(),
                                         e->d_name, detail::errno_text(errno)));
    }
  }
  return {};
}

}  // namespace korvendal::update

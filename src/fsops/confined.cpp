// Reaching folders and files below a held folder's descriptor without following links.
#include "fsops/confined.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsops/below.hpp"
#include "fsops/walk.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

// Turns paths into open folders, files or metadata by walking from a held descriptor. Folder
// lookups wrap the descriptor the walk ends on in a new ConfinedDir; open_file and lstat get the
// parent from below::leaf_of and make one last call on the name in it. Lookups share only fd_ and
// walk afresh each time, so a result reflects the tree at that moment. first_mount_point and
// first_link walk again merely to name what stood in the way.
bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder `rel` below `start`; each missing one is made first when `create` is set.
std::expected<util::Fd, IoError> walk_below(int start, std::string_view rel, bool create) {
  auto parts = below::components(rel);
  if (!parts) return std::unexpected(parts.error());
  auto fd = below::walk(start, *parts, parts->size(),
                        below::rules(create ? std::optional<mode_t>(0777) : std::nullopt));
  // Only the code survives here; dir_on_mount calls below::walk itself because it also needs the
  // place where the walk stopped.
  if (!fd) return std::unexpected(fd.error().code);
  return std::move(*fd);
}

}  // namespace

std::expected<ConfinedDir, IoError> ConfinedDir::open(const fs::path& top) {
  // c_str() would end at the NUL byte, so a shorter path than the one given would be opened.
  if (top.native().find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Without O_NOFOLLOW a link given as `top` is followed, unlike in open_no_follow.
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return ConfinedDir(util::Fd(fd));
}

std::expected<ConfinedDir, IoError> ConfinedDir::adopt(util::Fd folder) {
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return ConfinedDir(std::move(folder));
}

std::expected<ConfinedDir, IoError> ConfinedDir::open_below(const fs::path& top,
                                                            const fs::path& path) {
  // With top /m/s, path /m/s/a/b gives "a/b", and /m/s itself gives "", for which dir returns the
  // top folder again.
  const auto rel = relative_below(top, path);
  if (!rel) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  auto root = open(top);
  if (!root) return root;
  return root->dir(*rel);
}

std::expected<ConfinedDir, IoError> ConfinedDir::open_no_follow(const fs::path& path,
                                                                std::optional<mode_t> create_mode) {
  auto fd = walk_folder(path, below::rules(create_mode));
  if (!fd) return std::unexpected(fd.error().code);
  return ConfinedDir(std::move(*fd));
}

std::expected<ConfinedDir, IoError> ConfinedDir::dir(std::string_view rel) const {
  auto fd = walk_below(fd_.get(), rel, false);
  if (!fd) return std::unexpected(fd.error());
  return ConfinedDir(std::move(*fd));
}

std::expected<ConfinedDir, IoError> ConfinedDir::make_dirs(std::string_view rel) const {
  auto fd = walk_below(fd_.get(), rel, true);
  if (!fd) return std::unexpected(fd.error());
  return ConfinedDir(std::move(*fd));
}

std::expected<ConfinedDir, Unreached> ConfinedDir::dir_on_mount(std::string_view rel) const {
  auto parts = below::components(rel);
  if (!parts) return std::unexpected(Unreached{parts.error(), {}});
  auto fd = below::walk(fd_.get(), *parts, parts->size(), below::rules(std::nullopt, true));
  // `at` becomes the mount_point that first_mount_point hands on.
  if (!fd) return std::unexpected(Unreached{fd.error().code, std::move(fd.error().at)});
  return ConfinedDir(std::move(*fd));
}

std::expected<util::Fd, IoError> ConfinedDir::open_file(std::string_view rel, int flags,
                                                        mode_t mode) const {
  auto leaf = below::leaf_of(fd_.get(), rel);
  if (!leaf) return std::unexpected(leaf.error().code);
  const int fd = ::openat(leaf->parent(), leaf->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return util::Fd(fd);
  // Saved at once, because the fstatat in is_link_at may overwrite errno.
  const int err = errno;
  // With O_DIRECTORY in `flags`, Linux reports a link refused by O_NOFOLLOW as ENOTDIR. It is
  // turned into ELOOP so that callers recognise a link whichever flags they passed.
  if (err == ENOTDIR && is_link_at(leaf->parent(), leaf->name.c_str())) {
    return std::unexpected(error_of(ELOOP));
  }
  return std::unexpected(error_of(err));
}

std::expected<struct stat, IoError> ConfinedDir::lstat(std::string_view rel) const {
  auto parts = below::components(rel);
  if (!parts) return std::unexpected(parts.error());
  struct stat st {};
  // leaf_of refuses a path without parts, so "" and "." are answered from the held descriptor.
  if (parts->empty()) {
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_error());
    return st;
  }
  auto leaf = below::leaf_of(fd_.get(), rel);
  if (!leaf) return std::unexpected(leaf.error().code);
  if (::fstatat(leaf->parent(), leaf->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return st;
}

std::optional<std::string> ConfinedDir::first_mount_point(std::string_view rel) const {
  auto reached = dir_on_mount(rel);
  // None is returned both when the folder was reached and when the walk failed for another reason,
  // such as a missing folder.
  if (reached || reached.error().code != other_mount_error()) return std::nullopt;
  return std::move(reached.error().mount_point);
}

std::optional<std::string> ConfinedDir::first_link(std::string_view rel) const {
  auto parts = below::components(rel);
  if (!parts) return std::nullopt;
  // The first prefix the walk refuses as a link ends in that link.
  for (std::size_t i = 1; i <= parts->size(); ++i) {
    // Each prefix is walked from the held folder again. For "a/b/c" with b a link, "a" is reached,
    // "a/b" is refused, and "a/b" is returned.
    auto reached = below::walk(fd_.get(), *parts, i, below::rules());
    if (reached) continue;
    if (is_link_error(reached.error().code)) return below::joined(*parts, i);
    // Another failure, such as a missing part, ends the search, since longer prefixes would have
    // to pass the same place.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvendal::fsops

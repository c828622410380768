// Placing cached files into a copy's staging folder as hard links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsops/errors.hpp"
#include "fsops/file_bytes.hpp"
#include "fsops/fsops.hpp"
#include "fsops/names.hpp"
#include "fsops/source_dir.hpp"

namespace korvendal::fsops {

std::expected<struct stat, IoError> Stager::stage(std::string_view source, std::string_view name) {
  const auto [folder, leaf] = split_target(source);
  if (leaf.empty() || name.empty() || name.find('/') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto& dir = from_.at(folder);
  if (!dir) {
    // A folder not there yet may come with the next download.
    const IoError ec = dir.error();
    from_.forget();
    return std::unexpected(ec);
  }
  const std::string src(leaf);
  const std::string dst(name);
  const int to = to_->fd();
  struct stat st {};
  for (bool first = true;; first = false) {
    // A link made without AT_SYMLINK_FOLLOW names the entry itself, a symbolic link too; what
    // it names is looked at below before it counts as staged.
    if (::linkat(dir->fd(), src.c_str(), to, dst.c_str(), 0) == 0) {
      if (::fstatat(to, dst.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error());
      }
      if (S_ISREG(st.st_mode)) return st;
      ::unlinkat(to, dst.c_str(), 0);
      return std::unexpected(S_ISLNK(st.st_mode) ? error_of(ELOOP) : not_regular_error());
    }
    const int err = errno;
    if (err == ENOENT) return std::unexpected(error_of(err));
    if (err != EEXIST || !first) break;
    // Staged before (the same inode stays), or something else under the name, which goes.
    struct stat want {};
    if (::fstatat(to, dst.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(dir->fd(), src.c_str(), &want, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(want.st_mode) && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      return st;
    }
    if (::unlinkat(to, dst.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(last_error());
  }
  // No hard link here (another file system below, a folder, a limit of links): a copy of the
  // file opened without following a link.
  auto opened = SourceDir(*dir).open(leaf);
  if (!opened) return std::unexpected(opened.error());
  auto out = to_->open_file(dst, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) return std::unexpected(out.error());
  Buffer buf;
  auto copied = copy_fd(opened->fd, opened->st.st_size, out->get(), buf, false, true);
  if (!copied) return std::unexpected(copied.error().ec);
  if (::fstat(out->get(), &st) != 0) return std::unexpected(last_error());
  if (auto ec = out->close(); ec) return std::unexpected(ec);
  return st;
}

std::expected<void, IoError> stage_file(const ConfinedDir& from, std::string_view source,
                                        const ConfinedDir& to, std::string_view target) {
  const auto [folder, name] = split_target(target);
  if (name.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto dst_dir = to.make_dirs(folder);
  if (!dst_dir) return std::unexpected(dst_dir.error());
  auto staged = Stager(from, *dst_dir).stage(source, name);
  if (!staged) return std::unexpected(staged.error());
  return {};
}

}  // namespace korvendal::fsops

#pragma once
// A folder that file work below it cannot leave. A stick may carry symbolic links (ntfs3
// keeps them), and the service works on it as root: a link where it writes, reads or
// removes would lead it anywhere. So every path below the folder is walked from the
// folder's descriptor one component at a time with O_NOFOLLOW (creating with mkdirat,
// removing with unlinkat on the parent's descriptor): a link on the way, or as the last
// component, fails with ELOOP instead of being followed; "..", absolute paths and NUL
// bytes are refused.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsops/errors.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

// Why a relative path was refused by path_components.
enum class PathFault { NulByte, DotDot };
// The components of a relative path, empty ones and "." dropped (a leading "/" too: callers
// that refuse absolute paths look first); a NUL byte or a ".." refuses it.
std::expected<std::vector<std::string>, PathFault> path_components(std::string_view rel);

// The walk met a symbolic link.
bool is_link_error(const IoError& ec);

// How many folder levels below its start a tree walk (removing, measuring) goes. A stick's
// albums are one or two levels deep; a walk holds a descriptor per level, so a tree built
// thousands of levels deep would otherwise exhaust the service's descriptors.
inline constexpr std::size_t kMaxTreeDepth = 64;
// A tree deeper than kMaxTreeDepth; its message is the German text for the user.
IoError too_deep_error();
bool is_too_deep_error(const IoError& ec);
// A walk that keeps to its folder's mount met another (a file system or a bind mount) on its way.
IoError other_mount_error();

// "„{path}“ ist der Einhängepunkt eines anderen Dateisystems – {consequence}.": the text of
// a mount point a walk left whole ("nicht gelöscht").
std::string mount_point_refusal(std::string_view path, std::string_view consequence);

// What removing an entry with everything below it did.
struct TreeRemoval {
  bool found = false;  // there was an entry to remove
  bool gone = false;   // the entry itself went, with everything below it
  // What went of it: each file, link and folder, the entry itself included.
  std::uint64_t removed = 0;
  // Mount points left with everything below them, by their paths as `rel` names the entry
  // ("Album/Bind"; `rel` itself when the entry is one).
  std::vector<std::string> mount_points;
  // The first other failure; the rest of the tree was removed all the same, except below a
  // tree too deep, where the removal stops.
  std::optional<IoError> error;
};

// "{link} ist ein Verweis – {consequence}.": the text of a refused link.
std::string link_refusal(std::string_view link, std::string_view consequence);

class ConfinedDir;

// Why a folder below a held one was not reached on its mount: the error, and for
// other_mount_error() the mount point met on the way (its path below the held folder).
struct Unreached {
  IoError code;
  std::string mount_point;
};

// Why `path` below `top` did not open (`ec` from ConfinedDir::open_below): for a link
// the link_refusal text naming the link (its path below `top`; `path` itself when its
// text does not lie below `top`), else the system's text.
std::string open_below_failure(const std::filesystem::path& top, const std::filesystem::path& path,
                               const IoError& ec, std::string_view consequence);

class ConfinedDir {
 public:
  // `top` itself, opened as given: the caller vouches for its path (a stick's mount
  // point from the mount table, a folder of the service's own).
  static std::expected<ConfinedDir, IoError> open(const std::filesystem::path& top);
  // A folder the caller opened and judged itself; takes the descriptor over (not a folder:
  // not_a_directory).
  static std::expected<ConfinedDir, IoError> adopt(util::Fd folder);
  // `path` itself walked from "/" (from the working folder when relative) without following
  // links, for folders root writes into whose every step must be what it seems; with
  // `create_mode`, missing folders are made with that mode (less the umask).
  static std::expected<ConfinedDir, IoError> open_no_follow(
      const std::filesystem::path& path, std::optional<mode_t> create_mode = std::nullopt);
  // `path` below `top`: `path` must be `top` or lie below it when both are read lexically
  // ("." and ".." folded; cross_device_link otherwise); the part below `top` is walked
  // without following links.
  static std::expected<ConfinedDir, IoError> open_below(const std::filesystem::path& top,
                                                        const std::filesystem::path& path);
  // The part of `path` below `top` ("" for `top` itself), read lexically; none when `path`
  // does not lie below `top`.
  static std::optional<std::string> relative_below(const std::filesystem::path& top,
                                                   const std::filesystem::path& path);

  ConfinedDir(ConfinedDir&&) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&&) noexcept = default;

  int fd() const { return fd_.get(); }
  // The descriptor, for a caller that keeps working in the folder on its own.
  util::Fd take_fd() && { return std::move(fd_); }

  // An existing folder below this one ("" is this folder again).
  std::expected<ConfinedDir, IoError> dir(std::string_view rel) const;
  // A folder below this one, created with its missing ancestors (mode 0777 before the
  // umask). A link in its place is an error, not a folder.
  std::expected<ConfinedDir, IoError> make_dirs(std::string_view rel) const;
  // An existing folder below this one on this folder's mount: each step is judged on the
  // descriptor it opened, and one on another mount (a file system or a bind mount) fails with
  // other_mount_error() and names it.
  std::expected<ConfinedDir, Unreached> dir_on_mount(std::string_view rel) const;
  // Opens a file below this one; `flags` as for open(2), O_NOFOLLOW and O_CLOEXEC added.
  std::expected<util::Fd, IoError> open_file(std::string_view rel, int flags,
                                             mode_t mode = 0) const;
  // The entry's own metadata (a link is reported as a link).
  std::expected<struct stat, IoError> lstat(std::string_view rel) const;
  // Removes one file or link on this folder's mount (a folder fails with EISDIR): a mount
  // point on the way, or a file or folder mounted on the entry itself, is left and named.
  TreeRemoval remove_file(std::string_view rel) const;
  // The same as an error: ENOENT when nothing was there, other_mount_error() for a mount.
  std::expected<void, IoError> remove(std::string_view rel) const;
  // Removes an entry; a folder with everything below it, links as links. Another file system
  // or a bind mount on the way or inside is left whole, never entered, and named: every
  // folder is opened and judged on its descriptor before anything below it is read or
  // removed. A tree deeper than kMaxTreeDepth stops with too_deep_error() once the walk
  // reaches that depth (what it met before is gone).
  TreeRemoval remove_tree(std::string_view rel) const;
  // Bytes of regular files in the entry's tree on this folder's mount; links, other kinds
  // and whatever another mount holds count 0. A tree deeper than kMaxTreeDepth fails with
  // too_deep_error().
  std::expected<std::uint64_t, IoError> tree_size(std::string_view rel) const;
  // The leading part of the folder path `rel` up to the first component that lies on another
  // mount than this folder, when one does (for texts that name the mount point).
  std::optional<std::string> first_mount_point(std::string_view rel) const;
  // The leading part of `rel` up to the first component that is a symbolic link, when
  // one is (for texts that name the link).
  std::optional<std::string> first_link(std::string_view rel) const;

 private:
  explicit ConfinedDir(util::Fd fd) : fd_(std::move(fd)) {}
  util::Fd fd_;
};

}  // namespace korvendal::fsops

#pragma once
// The one way to reach a folder that root reads, runs or writes below: the path is walked
// from "/" (or from a held folder) one component at a time, each step opened from the
// descriptor of the one before without following a link, and judged by the rules the caller
// names before the next step is taken. What comes back is the descriptor that was judged, so
// nothing can be swapped in between the judgement and the work.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsops/confined.hpp"
#include "fsops/stick_places.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

// The type the mount table names for the file system holding `path` (read lexically); none
// when no entry holds it.
using MountTypeOf = std::function<std::optional<std::string>(const std::string& path)>;
// The statfs magic of an open folder; none when it cannot be told.
using FsMagicOf = std::function<std::optional<long>(int fd)>;

// Sticks are mounted without owner options: on their file systems (vfat, exfat, ntfs, fuse)
// every file shows as root's, and a stick pulled out leaves its bare mount point behind.
struct StickRule {
  // The folders sticks are mounted below; nothing below them passes.
  std::vector<std::string> roots = stick_places();
  // The mount table's type for the walked path; empty: the table is not asked.
  MountTypeOf mount_type;
  // The file system of each folder on the way; empty: fstatfs.
  FsMagicOf fs_magic;
};

struct WalkRules {
  // Every folder on the way is root's (or the service's own user's) and not writable by
  // group or others, a sticky folder such as /tmp aside; the folder itself is not writable
  // by group or others at all (unless the caller judges it: safe_owners_on_the_way).
  bool safe_owners = false;
  // With safe_owners: the folder itself is judged by the caller, by a stricter rule.
  bool safe_owners_on_the_way = false;
  // Refuses the stick mount roots and every folder on a file system without owners.
  std::optional<StickRule> no_sticks;
  // Missing folders are made with this mode (less the umask); none: a missing one fails
  // with ENOENT.
  std::optional<mode_t> create;
  // More components than this fail with too_deep_error().
  std::size_t max_depth = kMaxTreeDepth;
  // Every step lies on the mount of the folder the walk starts from: a step whose opened
  // descriptor lies on another (a file system or a bind mount on it) fails with
  // other_mount_error(). For walks below a held folder.
  bool same_mount = false;
};

// Why the walk stopped: the step's system error (ELOOP for a link, ENOTDIR for a file,
// ENOENT for a missing folder) or one of the walk's own refusals, and a German sentence.
// Steps on the way are named by their path; the folder itself is "Er".
struct WalkError {
  IoError code;
  std::string reason;
  // For other_mount_error(): the mount point met, as the walk names the step (below a held
  // folder: its path below it).
  std::string at;
};

// A refusal by `safe_owners` or `no_sticks`.
bool is_unsafe_owner_error(const IoError& ec);
bool is_on_stick_error(const IoError& ec);

// The folder `path`, from "/" when absolute, else from the working folder. "..", NUL bytes
// and empty paths are refused (EINVAL).
std::expected<util::Fd, WalkError> walk_folder(const std::filesystem::path& path,
                                               const WalkRules& rules = {});
// The folder `rel` below the held folder `from` ("" is `from` again, opened afresh);
// a leading "/" is refused. Stick roots are judged on `rel` as written.
std::expected<util::Fd, WalkError> walk_folder_at(int from, std::string_view rel,
                                                  const WalkRules& rules = {});

// Root or the service's own user owns it: only they may change what it holds.
bool owned_by_service(const struct stat& st);

// The statfs magic's name when it is a file system without owners.
std::optional<std::string_view> ownerless_magic(long magic);
// The same for a mount table's type.
bool is_ownerless_type(std::string_view type);

}  // namespace korvendal::fsops

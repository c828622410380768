#pragma once
// Whether what a walk opened lies on the mount it walks. A name is only a sign: between a look
// at it and an open of it a file system can be mounted there, and the open then lands on that
// one. So an entry is opened first and the descriptor it gave is judged; what lies on another
// mount is closed and left whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "fsops/errors.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

// Where an open file lies: the device of its file system and, where the kernel tells it, the
// mount it was reached through. A bind mount of a folder of the same file system shares the
// device, so only the mount tells it apart.
struct MountSpot {
  dev_t dev = 0;
  std::optional<std::uint64_t> mount_id;
};
std::expected<MountSpot, IoError> mount_spot(int fd);

// Whether the open `fd` lies on another mount than `here`: it is a mount's root (a file system
// mounted on it, a bind mount of a folder or a file), or was reached through another mount. Told
// by the mount (its id, or the root mark); only where the kernel tells neither, by the device.
std::expected<bool, IoError> on_other_mount(int fd, const MountSpot& here);

// What one lookup of `name` in the held `folder` (a link as the link) tells: its metadata and
// whether it lies on another mount than `here` (a file or folder mounted on it). Both come from
// the same lookup, so they speak of the same file; for a caller that only counts what it sees
// (a size) and opens nothing through the name afterwards.
struct SeenEntry {
  struct statx stx;
  bool other_mount = false;
};
std::expected<SeenEntry, IoError> look_at(int folder, const char* name, const MountSpot& here);

// How open_on_mount opens an entry.
enum class OpenAs {
  Folder,  // for reading its entries (O_DIRECTORY)
  Entry,   // whatever it is, only to be judged or walked through (O_PATH; a link as the link)
};

// `name` in the held `folder`, opened without following a link and judged on the descriptor it
// gave: none when it lies on another mount than `here` (the descriptor is closed). A folder that
// cannot be opened for reading is still told as a mount point when it is one; otherwise the error
// of the open (ENOENT: it went meanwhile; ENOTDIR, ELOOP: it is no folder).
std::expected<std::optional<util::Fd>, IoError> open_on_mount(int folder, const char* name,
                                                              const MountSpot& here, OpenAs as);

// A removal of `name` in the held `folder` (on the mount `here`) failed with `failure`: whether a
// mount is in the way, that is, the name is the mount point of another file system or of a bind
// mount (of a folder or a file). The one rule for every removal. The kernel refuses to remove a
// mount point of this namespace with EBUSY, and that answer is the fact (the mount may have gone
// a moment later); any other failure (a folder where a file was to go says EISDIR first) is
// judged on the entry opened afresh.
bool mount_in_the_way(int folder, const char* name, const IoError& failure, const MountSpot& here);

}  // namespace korvendal::fsops

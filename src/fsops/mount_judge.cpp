// Judging an opened descriptor by the mount it lies on.
#include "fsops/mount_judge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace korvendal::fsops {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kEntryFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::expected<struct statx, IoError> statx_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &stx) != 0) {
    return std::unexpected(last_error());
  }
  return stx;
}

bool lies_elsewhere(const struct statx& stx, const MountSpot& here) {
  // The mount tells it where the kernel does (Linux 5.8): the device alone would miss a bind
  // mount of the same file system, and overlayfs shows files with their lower layer's device.
  const bool root_told = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  const bool id_told = here.mount_id && (stx.stx_mask & STATX_MNT_ID) != 0;
  if (root_told && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) return true;
  if (id_told) return stx.stx_mnt_id != *here.mount_id;
  if (root_told) return false;
  return makedev(stx.stx_dev_major, stx.stx_dev_minor) != here.dev;
}

}  // namespace

std::expected<MountSpot, IoError> mount_spot(int fd) {
  auto stx = statx_of(fd);
  if (!stx) return std::unexpected(stx.error());
  MountSpot spot{makedev(stx->stx_dev_major, stx->stx_dev_minor), std::nullopt};
  if ((stx->stx_mask & STATX_MNT_ID) != 0) spot.mount_id = stx->stx_mnt_id;
  return spot;
}

std::expected<bool, IoError> on_other_mount(int fd, const MountSpot& here) {
  auto stx = statx_of(fd);
  if (!stx) return std::unexpected(stx.error());
  return lies_elsewhere(*stx, here);
}

std::expected<SeenEntry, IoError> look_at(int folder, const char* name, const MountSpot& here) {
  SeenEntry seen{};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_SIZE | STATX_MNT_ID, &seen.stx) != 0) {
    return std::unexpected(last_error());
  }
  seen.other_mount = lies_elsewhere(seen.stx, here);
  return seen;
}

std::expected<std::optional<util::Fd>, IoError> open_on_mount(int folder, const char* name,
                                                              const MountSpot& here, OpenAs as) {
  util::Fd fd(::openat(folder, name, as == OpenAs::Folder ? kFolderFlags : kEntryFlags));
  if (!fd) {
    const IoError failed = last_error();
    if (as == OpenAs::Folder && failed != std::errc::no_such_file_or_directory) {
      // Not to be read (a file in its place, no access): a mount point all the same?
      util::Fd entry(::openat(folder, name, kEntryFlags));
      if (entry) {
        if (auto other = on_other_mount(entry.get(), here); other && *other) {
          return std::optional<util::Fd>();
        }
      }
    }
    return std::unexpected(failed);
  }
  auto other = on_other_mount(fd.get(), here);
  if (!other) return std::unexpected(other.error());
  if (*other) return std::optional<util::Fd>();
  return std::optional<util::Fd>(std::move(fd));
}

bool mount_in_the_way(int folder, const char* name, const IoError& failure, const MountSpot& here) {
  if (failure == std::errc::device_or_resource_busy) return true;
  auto opened = open_on_mount(folder, name, here, OpenAs::Entry);
  return opened && !*opened;
}

}  // namespace korvendal::fsops

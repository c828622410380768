#pragma once
// Whether the stick a copy writes to is still there, asked between every two files. The
// machine's tables are not read per file: the mount table is held open and the kernel marks
// each change of it, the stick's disk is held by its folder in /sys/block (the kernel takes
// that folder away with the disk), and the table is read again only after it changed. Each
// look costs two cheap calls, however many mounts and devices the machine has.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mounts/usb.hpp"
#include "util/fd.hpp"

namespace korvendal::mounts {

// A descriptor that tells when the mount table at a path changed. The kernel's tables
// (/proc/self/mounts, /proc/self/mountinfo) mark each change with POLLPRI; a table that is a
// plain file (one a test or a namespace put in its place) is watched for writes and
// replacement through inotify. Either way one look is one poll() on one descriptor.
class TableChanges {
 public:
  // Nothing when the table cannot be opened (the watch then reads it at every look).
  static std::optional<TableChanges> open(const std::string& path);

  // True when the table changed since the last look (or since it was opened).
  bool changed();

 private:
  TableChanges() = default;
  util::Fd fd_;                // the table itself, or the inotify instance
  bool kernel_marks_ = false;  // the table's own descriptor raises POLLPRI
  std::string name_;           // the table's name in its folder, for the folder's events
  int folder_watch_ = -1;
};

class StickWatch {
 public:
  // Starts watching the stick `device` mounted at `mountpoint`, as `host` shows the machine:
  // the mount table once, and once the USB listing to hold the device's disk. A stick mount
  // the listing does not hold (not on a removable disk, or the listing not read whole) is
  // judged by the mount table alone.
  static std::shared_ptr<StickWatch> start(const Host& host, std::string device,
                                           std::string mountpoint);

  // True once the stick is gone: its device left its mount point (unmounted, or another
  // mount there), or its disk left the system (pulled out, replaced). It stays gone.
  bool gone();

  StickWatch(const StickWatch&) = delete;
  StickWatch& operator=(const StickWatch&) = delete;

 private:
  StickWatch() = default;
  // The table read as it is now still has the device at the mount point, through the mount
  // the watch began on.
  bool still_mounted() const;
  bool disk_left() const;

  std::mutex mutex_;
  std::string table_path_;
  std::string device_;
  std::string mountpoint_;
  std::optional<TableChanges> changes_;
  util::Fd mount_root_;  // the mount point as the watch began: its mount
  util::Fd disk_;        // the disk's folder in /sys/block
  std::string partition_;
  bool gone_ = false;
};

}  // namespace korvendal::mounts

#include "mounts/stick_watch.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fsops/entries.hpp"
#include "mounts/mount_table.hpp"

namespace korvendal::mounts {

namespace {

constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr std::uint32_t kFolderEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

std::optional<TableChanges> TableChanges::open(const std::string& path) {
  util::Fd table(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!table) return std::nullopt;
  TableChanges out;
  struct statfs fs {};
  if (::fstatfs(table.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
    // The kernel notes on each open description which change it last told of; opened now, it
    // tells of every change from now on.
    out.fd_ = std::move(table);
    out.kernel_marks_ = true;
    return out;
  }
  util::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch) return std::nullopt;
  // The file itself (edited in place, also through another name such as a bind mount), and
  // its folder (the file replaced by a rename).
  if (::inotify_add_watch(watch.get(), path.c_str(), kFileEvents) < 0) return std::nullopt;
  const std::filesystem::path p(path);
  out.name_ = p.filename().string();
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  out.folder_watch_ = ::inotify_add_watch(watch.get(), folder.c_str(), kFolderEvents);
  out.fd_ = std::move(watch);
  return out;
}

bool TableChanges::changed() {
  pollfd pfd{fd_.get(), static_cast<short>(kernel_marks_ ? POLLPRI : POLLIN), 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if (kernel_marks_) return (pfd.revents & (POLLPRI | POLLERR)) != 0;
  // Every event waiting is taken; only those about the table count.
  bool about_table = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->wd != folder_watch_ || (e->len > 0 && name_ == e->name)) about_table = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return about_table;
}

std::shared_ptr<StickWatch> StickWatch::start(const Host& host, std::string device,
                                              std::string mountpoint) {
  std::shared_ptr<StickWatch> w(new StickWatch());
  w->table_path_ = host.proc_mounts;
  w->device_ = std::move(device);
  w->mountpoint_ = std::move(mountpoint);
  // Opened before the table is read: a change between the two is told at the first look.
  w->changes_ = TableChanges::open(w->table_path_);
  w->mount_root_.reset(::open(w->mountpoint_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w->still_mounted()) w->gone_ = true;
  if (auto parts = list_usb_partitions(host)) {
    for (const UsbPartition& p : *parts) {
      if ("/dev/" + p.name != w->device_) continue;
      w->disk_.reset(
          ::open((host.sys_block + "/" + p.disk).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      w->partition_ = p.name;
      // A disk gone between the listing and this open is gone.
      if (!w->disk_ || w->disk_left()) w->gone_ = true;
      break;
    }
  }
  return w;
}

bool StickWatch::gone() {
  std::lock_guard lock(mutex_);
  if (gone_) return true;
  // Without a descriptor of the table it is read at every look.
  if (!changes_ || changes_->changed()) gone_ = !still_mounted();
  if (!gone_ && disk_) gone_ = disk_left();
  return gone_;
}

bool StickWatch::still_mounted() const {
  const auto entries = parse_mounts(read_mount_table(table_path_));
  const auto entry = find_by_mountpoint(entries, mountpoint_);
  if (!entry || entry->device != device_) return false;
  // The same device may be mounted there anew, or something else over it: the mount point
  // must still lead to the mount the watch began on.
  if (!mount_root_) return true;
  util::Fd now(::open(mountpoint_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!now) return false;
  const auto was = fsops::mount_spot(mount_root_.get());
  const auto is = fsops::mount_spot(now.get());
  if (!was || !is || !was->mount_id || !is->mount_id) return true;
  return *was->mount_id == *is->mount_id;
}

bool StickWatch::disk_left() const {
  // The kernel removes the disk's folder with the disk: the held descriptor then finds none
  // of its entries, while a new disk of the same name gets a folder of its own.
  struct stat st {};
  if (::fstatat(disk_.get(), partition_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace korvendal::mounts

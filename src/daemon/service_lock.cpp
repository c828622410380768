#include "daemon/service_lock.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "util/process.hpp"

namespace korvendal::daemon {

namespace {

std::string lock_error(const std::string& lock_path, std::string_view why) {
  return fmt::format("Sperrdatei {}: {}", lock_path, why);
}

// 0 when the lock is taken, else the error number (EWOULDBLOCK: someone holds it).
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// No other user can open the file, so none can hold its lock.
bool is_private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The effective user of the process holding the flock on the file (dev, ino), read from
// /proc/locks and /proc/{pid}/status; none when it cannot be told.
std::optional<uid_t> lock_holder(dev_t dev, ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(dev), minor(dev), ino);
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->" after the
    // number.
    std::istringstream in(line);
    std::string number, kind, mode, access, pid, file;
    in >> number >> kind;
    if (kind == "->") continue;
    in >> mode >> access >> pid >> file;
    if (kind != "FLOCK" || file != id) continue;
    std::ifstream status("/proc/" + pid + "/status");
    std::string row;
    while (std::getline(status, row)) {
      if (!row.starts_with("Uid:")) continue;
      std::istringstream uids(row.substr(4));
      unsigned long real = 0, effective = 0;
      if (uids >> real >> effective) return static_cast<uid_t>(effective);
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A new lock file of our own, locked, renamed over `lock_path`.
std::expected<util::Fd, std::string> fresh_lock_file(const std::string& lock_path) {
  std::string name = lock_path + ".XXXXXX";
  util::Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return std::unexpected(lock_error(lock_path, util::os_error_text(errno)));
  if (const int err = try_lock(fd.get()); err != 0) {
    ::unlink(name.c_str());
    return std::unexpected(lock_error(lock_path, util::os_error_text(err)));
  }
  if (::rename(name.c_str(), lock_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(name.c_str());
    return std::unexpected(lock_error(lock_path, util::os_error_text(err)));
  }
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::expected<ServiceLock, std::string> take_service_lock(const std::string& lock_path,
                                                          const std::string& socket_path) {
  const std::string running =
      fmt::format("Der Hintergrunddienst läuft bereits und lauscht auf {}.", socket_path);
  // A few rounds: another starter may replace the file between our open and our lock.
  for (int round = 0; round < 4; ++round) {
    util::Fd fd(::open(lock_path.c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) return std::unexpected(lock_error(lock_path, util::os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected(lock_error(lock_path, util::os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(lock_error(lock_path, "keine normale Datei"));
    const int locked = try_lock(fd.get());
    if (locked != 0 && locked != EWOULDBLOCK) {
      return std::unexpected(lock_error(lock_path, util::os_error_text(locked)));
    }
    ServiceLock held;
    if (is_private(st)) {
      if (locked == EWOULDBLOCK) return std::unexpected(running);
      held.fd = std::move(fd);
    } else {
      // Another user may keep a descriptor of this file and take its lock whenever the
      // service lets go, so a fresh file takes its place. Held by a process of ours, it is
      // a service (of an older version) that runs.
      if (locked == EWOULDBLOCK) {
        const auto holder = lock_holder(st.st_dev, st.st_ino);
        if (!holder || *holder == ::geteuid()) return std::unexpected(running);
      } else {
        held.replaced = std::move(fd);
      }
      auto fresh = fresh_lock_file(lock_path);
      if (!fresh) return std::unexpected(fresh.error());
      held.fd = std::move(*fresh);
    }
    // The lock of a file that is no longer at the path admits nobody: another starter
    // replaced it after our open.
    struct stat ours {};
    struct stat at_path {};
    if (::fstat(held.fd.get(), &ours) != 0 || ::lstat(lock_path.c_str(), &at_path) != 0 ||
        !same_file(ours, at_path)) {
      continue;
    }
    // The holder's process number, for the administrator.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(held.fd.get(), 0) == 0) {
      (void)!::pwrite(held.fd.get(), pid.data(), pid.size(), 0);
    }
    return held;
  }
  return std::unexpected(running);
}

}  // namespace korvendal::daemon

#include "daemon/service_lock.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "util/failure.hpp"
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

// A lock file of our own, locked, renamed over `lock_path`, which holds `untrusted`. Every
// starter that finds a file not made private replaces it through the one staging name
// "{lock_path}.new": its lock lets one starter at a time replace, and the replaced file is
// looked at again under that lock, so that a starter never replaces the private file another
// has just put in place. Gives no descriptor when the file at the path changed meanwhile
// (the caller looks again).
std::expected<std::optional<util::Fd>, std::string> replace_lock_file(
    const std::string& lock_path, const struct stat& untrusted) {
  const std::string staging = lock_path + ".new";
  util::Fd fd(::open(staging.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(lock_error(lock_path, util::os_failure_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(lock_error(lock_path, util::os_failure_text(errno)));
  }
  if (!S_ISREG(st.st_mode) || !is_private(st)) {
    // Not one of ours either: gone, and the caller tries again.
    ::unlink(staging.c_str());
    return std::optional<util::Fd>{};
  }
  const int locked = try_lock(fd.get());
  if (locked == EWOULDBLOCK) return std::optional<util::Fd>{};  // another starter replaces
  if (locked != 0) return std::unexpected(lock_error(lock_path, util::os_failure_text(locked)));
  struct stat now {};
  struct stat staged {};
  if (::lstat(staging.c_str(), &staged) != 0 || staged.st_ino != st.st_ino ||
      staged.st_dev != st.st_dev) {
    return std::optional<util::Fd>{};  // renamed into place by the starter before us
  }
  if (::lstat(lock_path.c_str(), &now) != 0 || now.st_dev != untrusted.st_dev ||
      now.st_ino != untrusted.st_ino) {
    // Replaced by another starter since we looked: that file decides.
    ::unlink(staging.c_str());
    return std::optional<util::Fd>{};
  }
  if (::rename(staging.c_str(), lock_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(staging.c_str());
    return std::unexpected(lock_error(lock_path, util::os_failure_text(err)));
  }
  return std::optional<util::Fd>{std::move(fd)};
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
  for (int round = 0; round < 64; ++round) {
    util::Fd fd(::open(lock_path.c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) return std::unexpected(lock_error(lock_path, util::os_failure_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return std::unexpected(lock_error(lock_path, util::os_failure_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(lock_error(lock_path, "keine normale Datei"));
    const int locked = try_lock(fd.get());
    if (locked != 0 && locked != EWOULDBLOCK) {
      return std::unexpected(lock_error(lock_path, util::os_failure_text(locked)));
    }
    ServiceLock held;
    if (is_private(st)) {
      if (locked == EWOULDBLOCK) return std::unexpected(running);
      held.fd = std::move(fd);
    } else {
      // A file the service did not make private (an older version's 0644) may be held by
      // anyone who opened it, and for as long as a child of theirs lives: who holds it says
      // nothing. A fresh file takes its place; its lock is kept when we got it, so that a
      // starter that opened it before the swap finds it taken.
      if (locked == 0) held.replaced = std::move(fd);
      auto fresh = replace_lock_file(lock_path, st);
      if (!fresh) return std::unexpected(fresh.error());
      if (!*fresh) {
        ::usleep(1000);
        continue;
      }
      held.fd = std::move(**fresh);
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

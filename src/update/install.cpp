#include "update/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "update/folder.hpp"
#include "update/package.hpp"
#include "util/read_file.hpp"

namespace korvendal::update {

namespace {

using detail::errno_text;
using detail::Fd;

std::string fail(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), errno_text(err));
}

// Writes `content` as a fresh file `name` in the folder (an older file of that name is
// replaced, a symbolic link there is removed, not followed), with `mode`, synced to disk.
std::expected<void, std::string> write_fresh(int dir_fd, const std::filesystem::path& dir,
                                             std::string_view name, std::string_view content,
                                             mode_t mode) {
  const std::string n(name);
  const auto path = dir / n;
  if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(fail("Entfernen von", path, errno));
  }
  Fd fd(::openat(dir_fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return std::unexpected(fail("Anlegen von", path, errno));
  if (auto w = detail::write_all(fd.get(), content); !w) {
    return std::unexpected(fmt::format("Schreiben von {}: {}", path.string(), w.error()));
  }
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(fail("Rechte für", path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(fail("Sichern von", path, errno));
  if (::close(fd.release()) != 0) return std::unexpected(fail("Schließen von", path, errno));
  return {};
}

std::expected<void, std::string> rename_over(int dir_fd, const std::filesystem::path& dir,
                                             std::string_view from, const std::string& to) {
  const std::string f(from);
  if (::renameat(dir_fd, f.c_str(), dir_fd, to.c_str()) != 0) {
    return std::unexpected(fail("Umbenennen von", dir / f, errno));
  }
  // Makes the rename itself durable.
  ::fsync(dir_fd);
  return {};
}

std::expected<Fd, std::string> open_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(fail("Öffnen von", dir, errno));
  return fd;
}

}  // namespace

std::expected<void, std::string> install_binary(std::string_view content,
                                                const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  const std::string target_name = target.filename().string();

  // Without a backup there is nothing to roll back to, so the install stops here.
  Fd current(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (current) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) {
      return std::unexpected(fmt::format("Sicherung nicht möglich: {}", errno_text(errno)));
    }
    auto old = util::read_all(current.get());
    if (!old)
      return std::unexpected(
          fmt::format("Sicherung nicht möglich: {}", detail::errno_text(old.error())));
    if (auto w = write_fresh(dir_fd->get(), dir, kBackupName, *old, st.st_mode & 07777); !w) {
      return std::unexpected(fmt::format("Sicherung nicht möglich: {}", w.error()));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(fmt::format("Sicherung nicht möglich: {}", errno_text(errno)));
  }

  if (auto w = write_fresh(dir_fd->get(), dir, kStagingName, content, 0755); !w) {
    return std::unexpected(w.error());
  }
  return rename_over(dir_fd->get(), dir, kStagingName, target_name);
}

std::expected<void, std::string> rollback_binary(const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  const auto backup = dir / kBackupName;
  Fd bak(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!bak) {
    if (errno == ENOENT) return std::unexpected("Keine Sicherung für Rollback vorhanden");
    return std::unexpected(fail("Lesen von", backup, errno));
  }
  if (dir.empty() || !target.has_filename()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto content = util::read_all(bak.get());
  if (!content) {
    return std::unexpected(
        fmt::format("Lesen von {}: {}", backup.string(), detail::errno_text(content.error())));
  }
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  if (auto w = write_fresh(dir_fd->get(), dir, kRollbackName, *content, 0755); !w) {
    return std::unexpected(w.error());
  }
  return rename_over(dir_fd->get(), dir, kRollbackName, target.filename().string());
}

std::expected<std::optional<Fd>, std::string> take_update_lock(
    const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  if (dir.empty()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  const std::string name(kLockName);
  const auto path = dir / name;
  Fd fd(::openat(dir_fd->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fail("Öffnen von", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail("Prüfen von", path, errno));
  // Another user's file could be held by that user to keep every update out.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "Sperrdatei {} gehört nicht diesem Benutzer oder ist keine Datei", path.string()));
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(fail("Rechte für", path, errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Fd>{};
    return std::unexpected(fail("Sperren von", path, errno));
  }
  return std::optional<Fd>{std::move(fd)};
}

namespace {

// Replaces the record `name` beside `target` in one step.
std::expected<void, std::string> write_record(const std::filesystem::path& target,
                                              std::string_view name, const FailedBuild& build,
                                              mode_t mode) {
  const auto dir = target.parent_path();
  if (dir.empty()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  const std::string staging = std::string(name) + ".neu";
  const std::string content = fmt::format("{}\n{}\n", build.version, build.sha256);
  if (auto w = write_fresh(dir_fd->get(), dir, staging, content, mode); !w) {
    return std::unexpected(w.error());
  }
  return rename_over(dir_fd->get(), dir, staging, std::string(name));
}

std::optional<FailedBuild> read_record(const std::filesystem::path& target, std::string_view name) {
  const auto path = target.parent_path() / name;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > 4096) {
    return std::nullopt;
  }
  auto text = util::read_all(fd.get());
  if (!text) return std::nullopt;
  const auto nl = text->find('\n');
  if (nl == std::string::npos || nl == 0) return std::nullopt;
  FailedBuild build{text->substr(0, nl), text->substr(nl + 1)};
  while (!build.sha256.empty() && build.sha256.back() == '\n') build.sha256.pop_back();
  if (build.sha256.size() != 64) return std::nullopt;
  return build;
}

}  // namespace

std::expected<void, std::string> remember_failed_build(const std::filesystem::path& target,
                                                       const FailedBuild& build) {
  return write_record(target, kFailedName, build, 0644);
}

std::optional<FailedBuild> failed_build(const std::filesystem::path& target) {
  return read_record(target, kFailedName);
}

std::expected<void, std::string> record_pending_install(const std::filesystem::path& target,
                                                        const FailedBuild& build) {
  return write_record(target, kPendingName, build, 0600);
}

std::expected<void, std::string> clear_pending_install(const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  if (dir.empty()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  const std::string name(kPendingName);
  if (::unlinkat(dir_fd->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(fail("Entfernen von", dir / name, errno));
  }
  if (::fsync(dir_fd->get()) != 0) return std::unexpected(fail("Sichern von", dir, errno));
  return {};
}

std::optional<FailedBuild> pending_install(const std::filesystem::path& target) {
  return read_record(target, kPendingName);
}

}  // namespace korvendal::update

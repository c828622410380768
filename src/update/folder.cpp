/*
 * Opens the update folder and files in it, and hands out a descriptor only after its owner and
 * write permissions have passed refuse. Both functions answer in three ways: a descriptor, an
 * empty optional when the entry does not exist, or an OpenError. In that error, err is 0 when a
 * rule refused the entry and an errno when the system call failed. A caller opens the folder first
 * and passes its descriptor to open_file.
 */
#include "update/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "fsops/walk.hpp"
#include "mounts/mount_table.hpp"
#include "util/failure.hpp"

namespace korvendal::update::detail {

namespace {

std::string owner_name(uid_t uid) {
  return uid == 0 ? "root" : fmt::format("Benutzer {}", uid);
}

// The ownership and permission rules shared by the folder and its files.
std::optional<std::string> refuse(const struct stat& st, std::string_view what,
                                  const std::filesystem::path& path, const FolderPolicy& policy) {
  // The owner must match the policy exactly; a file of root's is refused too when the policy names
  // another user.
  if (st.st_uid != policy.owner) {
    return fmt::format("{} {} gehört nicht {} (Eigentümer {})", what, path.string(),
                       owner_name(policy.owner), st.st_uid);
  }
  // Only write access matters: 0775 is refused for its group bit, while 0755 passes although
  // everyone can read it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("{} {} ist für Gruppe oder andere beschreibbar", what, path.string());
  }
  return std::nullopt;
}

// Looks at the name itself without following it; a failed lookup also answers false.
bool is_symlink(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::expected<std::optional<Fd>, OpenError> open_folder(const std::filesystem::path& folder,
                                                        const FolderPolicy& policy,
                                                        std::optional<mode_t> create) {
  // Root installs and runs what lies there: every folder on the way must be one only root
  // can change, and none may be a stick's, where every file shows as root's 0755.
  fsops::WalkRules rules;
  rules.safe_owners = true;
  rules.safe_owners_on_the_way = true;
  rules.no_sticks = mounts::stick_rule(policy.stick_roots, policy.mount_table);
  // Must follow the assignment above, which gives the optional its value.
  rules.no_sticks->fs_magic = policy.fs_magic;
  rules.create = create;
  auto walked = fsops::walk_folder(folder, rules);
  if (!walked) {
    const fsops::WalkError& e = walked.error();
    // Absence is not an error here; the caller decides what a missing folder means.
    if (e.code == std::errc::no_such_file_or_directory) return std::optional<Fd>{};
    const std::string itself = folder.lexically_normal().string();
    // Recognised by the exact text of the walker's reason, built on the normalised path. If that
    // wording differs, the error drops to the broader cases below.
    if (e.reason == itself + " ist ein Verweis.") {
      return std::unexpected(
          OpenError{0, fmt::format("Update-Ordner {} ist ein symbolischer Link", folder.string())});
    }
    if (e.reason == itself + " ist kein Ordner.") {
      return std::unexpected(
          OpenError{0, fmt::format("Update-Ordner {} ist kein Verzeichnis", folder.string())});
    }
    // Ordinary system failures, such as a denied permission, keep their errno. The three codes
    // excluded here go on to the last case, so the walker's own reason is reported with err 0.
    if (e.code.category() == std::system_category() && e.code != std::errc::invalid_argument &&
        e.code != std::errc::too_many_symbolic_link_levels &&
        e.code != std::errc::not_a_directory) {
      return std::unexpected(OpenError{e.code.value(), util::os_failure_text(e.code.value())});
    }
    return std::unexpected(OpenError{
        0, fmt::format("Update-Ordner {} wird nicht verwendet: {}", folder.string(), e.reason)});
  }
  Fd fd = std::move(*walked);
  struct stat st {};
  // The checks from here on use the opened descriptor, so they judge the very folder that is
  // returned.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(OpenError{errno, util::os_failure_text(errno)});
  if (auto msg = refuse(st, "Update-Ordner", folder, policy)) {
    return std::unexpected(OpenError{0, *msg});
  }
  return std::optional<Fd>(std::move(fd));
}

std::expected<std::optional<Fd>, OpenError> open_file(int dir_fd,
                                                      const std::filesystem::path& folder,
                                                      std::string_view name,
                                                      const FolderPolicy& policy) {
  // openat needs a terminated string, which a string_view does not guarantee. The folder path
  // serves only the messages; the file is looked up relative to dir_fd.
  const std::string n(name);
  const auto path = folder / n;
  // O_NONBLOCK: a FIFO planted under the name must not hang the run.
  Fd fd(::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::optional<Fd>{};
    // O_NOFOLLOW makes open fail with ELOOP on a link, but the code has other causes, so the name
    // is looked at again. Either way the open has failed; this only picks the message.
    if (err == ELOOP && is_symlink(dir_fd, n.c_str())) {
      return std::unexpected(
          OpenError{0, fmt::format("Update-Datei {} ist ein symbolischer Link", path.string())});
    }
    return std::unexpected(OpenError{err, util::os_failure_text(err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(OpenError{errno, util::os_failure_text(errno)});
  // A read-only open also succeeds on a directory or a FIFO, so the type is checked afterwards.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        OpenError{0, fmt::format("Update-Datei {} ist keine reguläre Datei", path.string())});
  }
  if (auto msg = refuse(st, "Update-Datei", path, policy)) {
    return std::unexpected(OpenError{0, *msg});
  }
  // Non-blocking mode was needed only for the open. The other flags are kept, and the file is
  // still returned if either fcntl call fails.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<Fd>(std::move(fd));
}

}  // namespace korvendal::update::detail

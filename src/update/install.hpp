#pragma once
// Installing a build over the program file, and putting the previous one back.
//
// Beside the program file: `.korvendal.bak` keeps the previous build, `.korvendal.new` and
// `.korvendal.rollback` are staging copies that are renamed over the program file in one step.
// `.korvendal.lock` is held by the run that is under way, and `.korvendal.failed` names the
// last build that was rolled back because the restarted service did not confirm it.
// `.korvendal.pending` names a build that is being installed and not yet confirmed, and the
// backup it would be undone with; it is written after the backup and before the program file
// is replaced. The service's unit runs a recovery step before each start that puts
// `.korvendal.bak` back when it finds the record and no run holds the lock (the run that wrote
// it ended without confirming or rolling back), but only a backup that is the recorded one
// over a program that is the recorded build.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace korvendal::update {

inline constexpr std::string_view kBackupName = ".korvendal.bak";
inline constexpr std::string_view kStagingName = ".korvendal.new";
inline constexpr std::string_view kRollbackName = ".korvendal.rollback";
inline constexpr std::string_view kLockName = ".korvendal.lock";
inline constexpr std::string_view kFailedName = ".korvendal.failed";
inline constexpr std::string_view kPendingName = ".korvendal.pending";

// Saves the current program file as `.korvendal.bak`, synced; the SHA-256 of what was saved
// (empty when there is no program file, and then no backup).
std::expected<std::string, std::string> save_backup(const std::filesystem::path& target);

// Writes `content` to `.korvendal.new` with mode 0755, syncs it and renames it over `target`.
std::expected<void, std::string> replace_program(std::string_view content,
                                                 const std::filesystem::path& target);

// save_backup, then replace_program (the install stops when the backup fails).
std::expected<void, std::string> install_binary(std::string_view content,
                                                const std::filesystem::path& target);

// A build being installed: its version, the SHA-256 of its bytes and that of the backup it
// replaces.
struct PendingInstall {
  std::string version;
  std::string sha256;
  std::string backup_sha256;
};

// Copies `.korvendal.bak` to `.korvendal.rollback` and renames that over `target`; the backup
// stays in place. Only when `target` is still the installed build and the copy is the backup
// that was saved for it; otherwise the program is left alone.
std::expected<void, std::string> rollback_binary(const std::filesystem::path& target,
                                                 const PendingInstall& install);

// Takes the update lock beside `target` (created 0600, never through a link, and only when it
// belongs to this user); it is held until the descriptor is closed or the process ends.
// Nothing when another run holds it.
std::expected<std::optional<util::Fd>, std::string> take_update_lock(
    const std::filesystem::path& target);

// A build whose confirmation failed: its version and the SHA-256 of its bytes.
struct FailedBuild {
  std::string version;
  std::string sha256;
};

// Replaces `.korvendal.failed` beside `target` in one step (mode 0644).
std::expected<void, std::string> remember_failed_build(const std::filesystem::path& target,
                                                       const FailedBuild& build);

// The build named by `.korvendal.failed`: nothing when the file is missing, is a link, belongs
// to another user or does not hold a version and a sum.
std::optional<FailedBuild> failed_build(const std::filesystem::path& target);

// Writes `.korvendal.pending` beside `target` (root's, mode 0600, synced with its folder): the
// version, the build's sum and the backup's sum, one a line.
std::expected<void, std::string> record_pending_install(const std::filesystem::path& target,
                                                        const PendingInstall& install);

// Removes `.korvendal.pending` and syncs the folder; a missing record is no error.
std::expected<void, std::string> clear_pending_install(const std::filesystem::path& target);

// The record `.korvendal.pending`, read by the same rules as `failed_build`; the backup's sum
// is empty in a record that names none.
std::optional<PendingInstall> pending_install(const std::filesystem::path& target);

}  // namespace korvendal::update

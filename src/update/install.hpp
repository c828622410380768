#pragma once
// Installing a build over the program file, and putting the previous one back.
//
// Beside the program file: `.korvendal.bak` keeps the previous build, `.korvendal.new` and
// `.korvendal.rollback` are staging copies that are renamed over the program file in one step.
// `.korvendal.lock` is held by the run that is under way, and `.korvendal.failed` names the
// last build that was rolled back, and why. `.korvendal.pending` names a build that is
// installed and has not yet served its probation, and the backup it would be undone with; it
// is written after the backup and before the program file is replaced, and it counts the
// build's tries, the time it served and the last start of the service under it. The build
// clears it once its probation is served. The service's unit runs a recovery step after each
// run of the service that notes how it ended (`.korvendal.ended`), and one before each start
// that counts a try when the run before it failed and, after the third try without a
// finished probation, puts `.korvendal.bak` back, but only a backup that is the recorded one
// over a program that is the recorded build; a run that holds the lock judges the start it
// asked for itself.
#include <chrono>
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

// How far a build has come in its probation: its tries (the start the run asked for, and one
// more for each start after a failure of the build) and the time it served.
struct ProbationProgress {
  unsigned tries = 0;
  std::chrono::seconds served{0};
  bool operator==(const ProbationProgress&) const = default;
};

// The last start of the service under a record: systemd's invocation of it (32 lower-case
// hexadecimal digits, or "-" where systemd names none) and how far it came: started (the
// recovery step let it start) or serving (the build told systemd that it serves).
struct ServiceRun {
  enum class State { Started, Serving };
  std::string invocation;
  State state = State::Started;
  bool operator==(const ServiceRun&) const = default;
};

// The invocation as the record names it: INVOCATION_ID when it is systemd's form, else "-".
std::string invocation_of(const char* invocation_id);

// A build being installed: its version, the SHA-256 of its bytes and that of the backup it
// replaces, and its probation (none in a record of an older run, which is judged by one
// confirmation as then) with the last start of the service under it.
struct PendingInstall {
  std::string version;
  std::string sha256;
  std::string backup_sha256;
  std::optional<ProbationProgress> probation = std::nullopt;
  std::optional<ServiceRun> run = std::nullopt;
};

// The record's text, one item a line: the version, the build's sum, the backup's sum (empty
// when there was no program to back up), then "tries N" and "served SECONDS" for a probation,
// and "run INVOCATION started|serving" once a start was noted. The recovery step reads the
// same lines.
std::string pending_record_text(const PendingInstall& install);

// Reads that text; nothing when its first three lines are not a record. Probation lines that
// are missing or not of that form leave the record one of an older run; a run line not of its
// form names no start.
std::optional<PendingInstall> parse_pending_record(std::string_view text);

// The install as the update run makes it: saves the backup (the install stops when it cannot
// be written), records the install, its first try being the start the run asks for, and
// replaces the program file with `content`. The record, once the program file is the new
// build; when it is not, no record is left. A version with a line break, which the records
// (one item a line) cannot hold, is refused before anything is saved.
std::expected<PendingInstall, std::string> install_build(const std::filesystem::path& target,
                                                         std::string_view content,
                                                         std::string_view version);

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

// Why a build was put back: the run saw its start fail, or it did not answer within the
// unit's limits; the recovery step found that it failed in its probation's tries, or that an
// older run's install was never confirmed. Unknown in a file of an older release.
struct BarredBecause {
  enum class Kind { Unknown, StartFailed, Silent, Probation, Unconfirmed };
  Kind kind = Kind::Unknown;
  unsigned tries = 0;  // Probation: the tries it had
  bool operator==(const BarredBecause&) const = default;
};

// A build that was put back: its version, the SHA-256 of its bytes and why.
struct FailedBuild {
  std::string version;
  std::string sha256;
  BarredBecause why = {};
};

// The line of `.korvendal.failed` that says why ("why start", "why silent", "why probation
// N", "why unconfirmed"), as the recovery step writes it too.
std::string barred_line(const BarredBecause& why);

// Replaces `.korvendal.failed` beside `target` in one step (mode 0644).
std::expected<void, std::string> remember_failed_build(const std::filesystem::path& target,
                                                       const FailedBuild& build);

// The build named by `.korvendal.failed`: nothing when the file is missing, is a link, belongs
// to another user or does not hold a version and a sum.
std::optional<FailedBuild> failed_build(const std::filesystem::path& target);

// Writes `.korvendal.pending` beside `target` in one step (root's, mode 0600, synced with its
// folder), replacing an older record.
std::expected<void, std::string> record_pending_install(const std::filesystem::path& target,
                                                        const PendingInstall& install);

// Removes `.korvendal.pending` and syncs the folder; a missing record is no error.
std::expected<void, std::string> clear_pending_install(const std::filesystem::path& target);

// The record `.korvendal.pending`, read by the same rules as `failed_build`; the backup's sum
// is empty in a record that names none.
std::optional<PendingInstall> pending_install(const std::filesystem::path& target);

}  // namespace korvendal::update

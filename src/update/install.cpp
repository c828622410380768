/*
 * Puts a new build over a program file, can put the previous one back, and keeps the state of both
 * in small text records beside the program. An install goes in a fixed order: backup, pending
 * record, replacement; each step relies on the one before it. Program files and records are
 * written in full to a staging name and then renamed, so a reader finds the old content or the
 * new, not a part of it. The backup is written in place instead, which is why its checksum goes
 * into the record and is compared before a rollback. The records are plain lines, and the parsers
 * give nothing for text that breaks their form. None of the install or record functions takes the
 * update lock; take_update_lock leaves holding it to the caller.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "update/folder.hpp"
#include "update/package.hpp"
#include "util/failure.hpp"
#include "util/read_file.hpp"

namespace korvendal::update {

namespace {

using detail::Fd;

// Callers pass errno as the argument right after the failed call, before another system call can
// overwrite it.
std::string fail(std::string_view what, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", what, path.string(), util::os_failure_text(err));
}

// Writes `content` as a fresh file `name` in the folder (an older file of that name is
// replaced, a symbolic link there is removed, not followed), with `mode`, synced to disk.
std::expected<void, std::string> write_fresh(int dir_fd, const std::filesystem::path& dir,
                                             std::string_view name, std::string_view content,
                                             mode_t mode) {
  const std::string n(name);
  const auto path = dir / n;
  // ENOENT is the usual case of no leftover. Removing the old entry first is what lets the
  // exclusive create below succeed after a run that stopped halfway.
  if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(fail("Entfernen von", path, errno));
  }
  // O_EXCL makes the open fail if the name reappears after the unlink, so the bytes go into a file
  // created here. The 0700 is only for the time of writing and keeps group and others out.
  Fd fd(::openat(dir_fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return std::unexpected(fail("Anlegen von", path, errno));
  if (auto w = util::write_all(fd.get(), content); !w) {
    return std::unexpected(
        fmt::format("Schreiben von {}: {}", path.string(), util::failure_text(w.error())));
  }
  // The mode passed to openat is cut by the umask, so the wanted one is set explicitly, and only
  // once the content is complete. It comes before fsync so that the sync covers it too.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(fail("Rechte für", path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(fail("Sichern von", path, errno));
  // release() gives up ownership first, so the destructor does not close the same number again,
  // and an error reported by close still reaches the caller.
  if (::close(fd.release()) != 0) return std::unexpected(fail("Schließen von", path, errno));
  return {};
}

// Both names are resolved against the same folder descriptor, so the rename stays within one
// folder and swaps the entry in one step. An error is returned only when the rename itself failed,
// which means `to` still has its former content; install_build relies on that when it drops its
// record.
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

// The descriptor serves as the base for the *at calls and for syncing the folder, so later steps
// act on the folder opened here even if its path comes to name another one.
std::expected<Fd, std::string> open_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(fail("Öffnen von", dir, errno));
  return fd;
}

}  // namespace

// Reads the whole program into memory, writes those bytes as the backup and returns their
// checksum. The folder is opened before the program file, so a missing folder is an error, while a
// missing program file in an existing folder is a first install.
std::expected<std::string, std::string> save_backup(const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  // A bare name such as "prog" has an empty parent path and is refused, since the files beside the
  // program are placed by that folder.
  if (dir.empty() || !target.has_filename()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  Fd current(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (!current) {
    // The empty string ends up as backup_sha256 in the record. No real checksum is empty, so
    // rollback_binary refuses for such an install, even when a backup from an earlier one still
    // lies in the folder.
    if (errno == ENOENT) return std::string();
    return std::unexpected(
        fmt::format("Sicherung nicht möglich: {}", util::os_failure_text(errno)));
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) {
    return std::unexpected(
        fmt::format("Sicherung nicht möglich: {}", util::os_failure_text(errno)));
  }
  auto old = util::read_all(current.get());
  if (!old) {
    return std::unexpected(
        fmt::format("Sicherung nicht möglich: {}", util::os_failure_text(old.error())));
  }
  // The mask drops the file type bits and keeps the permission bits: 0100755 & 07777 gives 0755.
  // The backup so carries the mode of the program it was taken from.
  if (auto w = write_fresh(dir_fd->get(), dir, kBackupName, *old, st.st_mode & 07777); !w) {
    return std::unexpected(fmt::format("Sicherung nicht möglich: {}", w.error()));
  }
  return sha256_hex(*old);
}

std::expected<void, std::string> replace_program(std::string_view content,
                                                 const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  if (dir.empty() || !target.has_filename()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  // Staging in the target's own folder keeps the rename on one file system. If writing fails here,
  // the program file has not been touched.
  if (auto w = write_fresh(dir_fd->get(), dir, kStagingName, content, 0755); !w) {
    return std::unexpected(w.error());
  }
  return rename_over(dir_fd->get(), dir, kStagingName, target.filename().string());
}

std::expected<PendingInstall, std::string> install_build(const std::filesystem::path& target,
                                                         std::string_view content,
                                                         std::string_view version) {
  // Its record, and the failed one that bars it from the timer, would not read back.
  if (version.find('\n') != std::string_view::npos) {
    return std::unexpected("Die Version im Manifest enthält einen Zeilenumbruch.");
  }
  // Without a backup there is nothing to roll back to, so the install stops here.
  auto backup = save_backup(target);
  if (!backup) return std::unexpected(backup.error());
  // Tries starts at 1 because the start that follows the install already counts as the first, with
  // no time served yet. The sum is taken from `content` itself, so rollback_binary can later tell
  // whether the program file is still this build.
  PendingInstall install{std::string(version), sha256_hex(content), *backup,
                         ProbationProgress{1, std::chrono::seconds(0)}};
  // Recorded once the backup is whole and before the program file changes: whatever ends the
  // run from here on, the service's starts count under the record and the recovery step puts
  // that backup back when the build does not serve.
  if (auto recorded = record_pending_install(target, install); !recorded) {
    return std::unexpected(recorded.error());
  }
  // When this fails the rename did not happen and the old program is still in place, so the record
  // would describe a build that is not there. The outcome of clearing it is dropped in favour of
  // the error that stopped the install.
  if (auto replaced = replace_program(content, target); !replaced) {
    (void)clear_pending_install(target);
    return std::unexpected(replaced.error());
  }
  return install;
}

// Checks both sides before it writes: the backup must have the recorded sum, and the program file
// must still be the recorded build. The backup is held in memory, so the bytes that were checked
// are the bytes that get written.
std::expected<void, std::string> rollback_binary(const std::filesystem::path& target,
                                                 const PendingInstall& install) {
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
        fmt::format("Lesen von {}: {}", backup.string(), util::os_failure_text(content.error())));
  }
  // A torn or older backup over the program would leave a build that cannot start.
  if (const std::string sum = sha256_hex(*content); sum != install.backup_sha256) {
    return std::unexpected(
        fmt::format("Sicherung {} ist nicht die vermerkte (Prüfsumme {})", backup.string(), sum));
  }
  // Someone else's build in its place stays.
  auto installed = file_sha256_hex(target);
  if (!installed) return std::unexpected(fmt::format("Lesen von {}", installed.error()));
  // This also makes a second rollback with the same record stop: after the first one the program
  // file has the backup's sum, which no longer equals install.sha256 unless both builds were
  // identical.
  if (*installed != install.sha256) {
    return std::unexpected(fmt::format("{} ist nicht mehr Version {} und bleibt unverändert",
                                       target.string(), install.version));
  }
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  // The backup is copied to a staging file rather than renamed, so it is still there if this step
  // or the rename fails.
  if (auto w = write_fresh(dir_fd->get(), dir, kRollbackName, *content, 0755); !w) {
    return std::unexpected(w.error());
  }
  return rename_over(dir_fd->get(), dir, kRollbackName, target.filename().string());
}

// Has three outcomes that callers must keep apart: an error, an empty optional when another run
// holds the lock, and a descriptor that is the lock. Dropping that descriptor gives the lock up.
std::expected<std::optional<Fd>, std::string> take_update_lock(
    const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  if (dir.empty()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  const std::string name(kLockName);
  const auto path = dir / name;
  // There is no O_EXCL because a lock file left by an earlier run is normal: the lock is the flock
  // on it, not its existence. O_CLOEXEC keeps the descriptor, and with it the lock, from passing
  // to programs this process executes.
  Fd fd(::openat(dir_fd->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fail("Öffnen von", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail("Prüfen von", path, errno));
  // Another user's file could be held by that user to keep every update out.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "Sperrdatei {} gehört nicht diesem Benutzer oder ist keine Datei", path.string()));
  }
  // An existing file may have another mode, and a new one may have been cut by the umask; in both
  // cases the mode is brought to 0600.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(fail("Rechte für", path, errno));
  }
  // LOCK_NB returns at once instead of waiting for the other run to end, and EWOULDBLOCK is the
  // one failure that means "held", not "broken".
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Fd>{};
    return std::unexpected(fail("Sperren von", path, errno));
  }
  return std::optional<Fd>{std::move(fd)};
}

namespace {

// Replaces the record `name` beside `target` in one step.
std::expected<void, std::string> write_record(const std::filesystem::path& target,
                                              std::string_view name, const std::string& content,
                                              mode_t mode) {
  const auto dir = target.parent_path();
  if (dir.empty()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  // Each record gets its own staging name, for example ".korvendal.pending.neu", so writing one
  // record does not disturb the staging file of another or of the program.
  const std::string staging = std::string(name) + ".neu";
  if (auto w = write_fresh(dir_fd->get(), dir, staging, content, mode); !w) {
    return std::unexpected(w.error());
  }
  return rename_over(dir_fd->get(), dir, staging, std::string(name));
}

// A record's text: a regular file of this user, not a link, of a record's size.
std::optional<std::string> read_record_text(const std::filesystem::path& target,
                                            std::string_view name) {
  const auto path = target.parent_path() / name;
  // O_NONBLOCK matters when the name is a FIFO: a plain read-only open would wait for a writer,
  // while this one returns and the file type check below turns it away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > 4096) {
    return std::nullopt;
  }
  auto text = util::read_all(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The views point into `text`, so the caller must keep that string alive while using them. A final
// line break adds no extra line, but an empty line inside counts: "a\n\nb\n" gives "a", "" and
// "b". That is how an empty backup sum keeps its place in the record.
std::vector<std::string_view> record_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// "KEY DIGITS" with 1 to `max_digits` digits, as the recovery step's sed pattern takes it.
std::optional<std::uint64_t> counter_line(std::string_view line, std::string_view key,
                                          std::size_t max_digits) {
  // Requires the key, one blank and at least one more character. For "tries 12" the key has 5
  // characters, so the line must be longer than 6, and the digits begin at index 6.
  if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key ||
      line[key.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(key.size() + 1);
  // Bounding the digit count before the loop is what keeps the sum from overflowing, so the loop
  // needs no check of its own.
  if (digits.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Nine digits reach at most 999999999, which fits a 32-bit unsigned, and twelve fit a signed
// 64-bit count of seconds. The casts in the parsers depend on these limits.
constexpr std::size_t kTriesDigits = 9;
constexpr std::size_t kServedDigits = 12;

}  // namespace

std::string invocation_of(const char* invocation_id) {
  const std::string_view id = invocation_id != nullptr ? invocation_id : "";
  // The strict form also keeps blanks and line breaks out of the value, which would otherwise
  // split the "run" line at the wrong place. A null pointer counts as empty and gives "-".
  const bool systemds = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
  return systemds ? std::string(id) : std::string("-");
}

namespace {

constexpr std::string_view kStarted = "started";
constexpr std::string_view kServing = "serving";

// "run INVOCATION STATE", as the recovery step's sed pattern takes it.
std::optional<ServiceRun> run_line(std::string_view line) {
  constexpr std::string_view kKey = "run ";
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string id(line.substr(0, blank));
  // invocation_of serves as the check here: it returns its input unchanged only when the form is
  // right. The state must then match to the end of the line, so trailing text makes the whole line
  // invalid.
  if (id != "-" && invocation_of(id.c_str()) != id) return std::nullopt;
  const std::string_view state = line.substr(blank + 1);
  if (state == kStarted) return ServiceRun{id, ServiceRun::State::Started};
  if (state == kServing) return ServiceRun{id, ServiceRun::State::Serving};
  return std::nullopt;
}

}  // namespace

std::string pending_record_text(const PendingInstall& install) {
  std::string text =
      fmt::format("{}\n{}\n{}\n", install.version, install.sha256, install.backup_sha256);
  if (install.probation) {
    text += fmt::format("tries {}\nserved {}\n", install.probation->tries,
                        install.probation->served.count());
    // Written only inside the probation branch because the parser looks for it as the sixth line,
    // behind both counters. Without a probation a run is left out of the text.
    if (install.run) {
      text += fmt::format("run {} {}\n", install.run->invocation,
                          install.run->state == ServiceRun::State::Serving ? kServing : kStarted);
    }
  }
  return text;
}

std::optional<PendingInstall> parse_pending_record(std::string_view text) {
  const auto lines = record_lines(text);
  // A version, a sum of 64 digits, and the backup's sum (64 digits or none).
  if (lines.size() < 2 || lines.size() > 6 || lines[0].empty() || lines[1].size() != 64) {
    return std::nullopt;
  }
  PendingInstall record{std::string(lines[0]),
                        std::string(lines[1]),
                        lines.size() >= 3 ? std::string(lines[2]) : std::string(),
                        {}};
  if (!record.backup_sha256.empty() && record.backup_sha256.size() != 64) return std::nullopt;
  // Both counters must parse for the probation to count. A record of four lines, or one with
  // "tries x", still yields its version and sums but has no probation, and then its run line is
  // not looked at either.
  if (lines.size() >= 5) {
    auto tries = counter_line(lines[3], "tries", kTriesDigits);
    auto served = counter_line(lines[4], "served", kServedDigits);
    if (tries && served) {
      record.probation = ProbationProgress{
          static_cast<unsigned>(*tries), std::chrono::seconds(static_cast<std::int64_t>(*served))};
      if (lines.size() == 6) record.run = run_line(lines[5]);
    }
  }
  return record;
}

namespace {

// barred_line writes with this table and barred_because reads with it, so the words agree in both
// directions. Kind::Unknown has no row, which is why it yields no line at all.
constexpr std::pair<BarredBecause::Kind, std::string_view> kBarredWords[] = {
    {BarredBecause::Kind::StartFailed, "start"},
    {BarredBecause::Kind::Silent, "silent"},
    {BarredBecause::Kind::Probation, "probation"},
    {BarredBecause::Kind::Unconfirmed, "unconfirmed"},
};

BarredBecause barred_because(std::string_view line) {
  constexpr std::string_view kKey = "why ";
  if (!line.starts_with(kKey)) return {};
  line.remove_prefix(kKey.size());
  for (const auto& [kind, word] : kBarredWords) {
    // Only this word carries a number: "why probation 3" leaves "probation 3", which counter_line
    // reads as 3. A bare "why probation" matches no row and ends as Unknown.
    if (kind == BarredBecause::Kind::Probation && line.starts_with(word)) {
      if (auto n = counter_line(line, word, kTriesDigits)) {
        return {kind, static_cast<unsigned>(*n)};
      }
    } else if (line == word) {
      return {kind, 0};
    }
  }
  return {};
}

// The failed record: a version and a sum of 64 digits, then why (a third line of another
// form, as in a pending record of an older run, says nothing).
std::optional<FailedBuild> read_failed_record(const std::filesystem::path& target) {
  auto text = read_record_text(target, kFailedName);
  if (!text) return std::nullopt;
  const auto lines = record_lines(*text);
  if (lines.size() < 2 || lines.size() > 3 || lines[0].empty() || lines[1].size() != 64) {
    return std::nullopt;
  }
  return FailedBuild{std::string(lines[0]), std::string(lines[1]),
                     lines.size() == 3 ? barred_because(lines[2]) : BarredBecause{}};
}

}  // namespace

std::string barred_line(const BarredBecause& why) {
  for (const auto& [kind, word] : kBarredWords) {
    if (kind != why.kind) continue;
    if (kind == BarredBecause::Kind::Probation) return fmt::format("why {} {}", word, why.tries);
    return fmt::format("why {}", word);
  }
  return {};
}

std::expected<void, std::string> remember_failed_build(const std::filesystem::path& target,
                                                       const FailedBuild& build) {
  std::string text = fmt::format("{}\n{}\n", build.version, build.sha256);
  // For an unknown reason the record stays at two lines, which read_failed_record accepts and
  // reads back as Unknown.
  if (const std::string why = barred_line(build.why); !why.empty()) text += why + "\n";
  return write_record(target, kFailedName, text, 0644);
}

std::optional<FailedBuild> failed_build(const std::filesystem::path& target) {
  return read_failed_record(target);
}

std::expected<void, std::string> record_pending_install(const std::filesystem::path& target,
                                                        const PendingInstall& install) {
  return write_record(target, kPendingName, pending_record_text(install), 0600);
}

std::expected<void, std::string> clear_pending_install(const std::filesystem::path& target) {
  const auto dir = target.parent_path();
  if (dir.empty()) return std::unexpected("Zielpfad ohne Verzeichnis");
  auto dir_fd = open_dir(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  const std::string name(kPendingName);
  if (::unlinkat(dir_fd->get(), name.c_str(), 0) != 0) {
    // Nothing was removed, so there is nothing to sync, and clearing twice is harmless.
    if (errno == ENOENT) return {};
    return std::unexpected(fail("Entfernen von", dir / name, errno));
  }
  // Until the folder is synced, a power loss could bring the removed record back, so success is
  // reported only after that.
  if (::fsync(dir_fd->get()) != 0) return std::unexpected(fail("Sichern von", dir, errno));
  return {};
}

// A missing, foreign, oversized or malformed record all give nullopt; the caller cannot tell these
// cases apart.
std::optional<PendingInstall> pending_install(const std::filesystem::path& target) {
  auto text = read_record_text(target, kPendingName);
  if (!text) return std::nullopt;
  return parse_pending_record(*text);
}

}  // namespace korvendal::update

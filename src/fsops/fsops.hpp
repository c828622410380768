#pragma once
// File-system work under every copy: copy loops that hash while they copy,
// size and checksum verification, deleting stick entries, free space, size
// texts, folder listings and confined path joins. All calls block.
//
// Work on a stick takes the target as a ConfinedDir: below it no link is followed,
// so a link where a copy would write is an error for that file, never a way out.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsops/confined.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

// One file to copy: names relative to the source folder and the target root.
struct CopyPair {
  std::string source;
  std::string target;
  bool operator==(const CopyPair&) const = default;
};

// The folder a run of pairs writes into (an album's files), opened once and held while the
// pairs that lie in it follow one another: each entry is then reached from its descriptor by
// its own name, never walked to again from the root.
class HeldFolder {
 public:
  explicit HeldFolder(const ConfinedDir& root) : root_(&root) {}
  // The folder `folder` below the root ("" is the root itself).
  const std::expected<ConfinedDir, IoError>& at(std::string_view folder);
  // What ConfinedDir's own calls give for `rel` below the root.
  std::expected<struct stat, IoError> lstat(std::string_view rel);
  std::expected<util::Fd, IoError> open_file(std::string_view rel, int flags, mode_t mode = 0);

 private:
  const ConfinedDir* root_;
  std::string folder_;
  std::optional<std::expected<ConfinedDir, IoError>> held_;
};

struct CopyReport {
  std::vector<std::string> errors;  // one per failed pair, in pair order
  std::uint64_t copied = 0;
  std::uint64_t bytes = 0;
  // Per pair the loop reached: its file is on the device.
  std::vector<bool> written;
  // SHA-256 (hex) of the bytes written for each pair, taken while copying when asked for;
  // empty for pairs that were not copied. Lets verification skip re-reading the sources.
  std::vector<std::string> source_sha256;
};

struct DirItem {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  bool is_dir = false;
  std::uint64_t size = 0;  // 0 for folders
  bool operator==(const DirItem&) const = default;
};

// Progress after each pair: done (1-based pair number), total, current text.
// The caller owns the locking of its status record.
using CopyProgress =
    std::function<void(std::uint64_t done, std::uint64_t total, const std::string& current)>;

std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path);

// The copy loops, the size check and the checksum check read every source through the
// source folder's descriptor, opened there without following a link (a link, or anything
// but a regular file, is an unreadable source).

// The copy job's loop: tests `cancel` before each pair; current = "Kopiere {}".
// A target (or a folder on its way) that is a symbolic link fails that pair with
// "{source}: {link} ist ein Verweis – nicht überschrieben."; a target folder that
// cannot be created for another reason ends the whole loop with that error.
// `hash`: the sources' SHA-256 is taken on the way (for a verification that follows).
std::expected<CopyReport, IoError> copy_files(std::span<const CopyPair> pairs,
                                              const ConfinedDir& source, const ConfinedDir& target,
                                              const std::atomic<bool>& cancel,
                                              const CopyProgress& progress, bool hash = true);

// The `Copy` request's loop: no cancel flag; current = the plain source name.
std::expected<CopyReport, IoError> copy_listed_files(std::span<const CopyPair> pairs,
                                                     const ConfinedDir& source,
                                                     const ConfinedDir& target,
                                                     const CopyProgress& progress);

// A target that is a link counts as missing.
std::vector<std::string> check_sizes(std::span<const CopyPair> pairs, const ConfinedDir& source,
                                     const ConfinedDir& target);
// The same with one entry per pair, in pair order: empty where the size holds.
std::vector<std::string> check_each_size(std::span<const CopyPair> pairs, const ConfinedDir& source,
                                         const ConfinedDir& target);

// Every target is flushed and its cached pages dropped before it is hashed, so
// the read-back comes from the device. `known_source_sha256[i]`, when present
// and not empty, stands for the source of pair i (as recorded by the copy loop).
std::vector<std::string> verify_checksums(std::span<const CopyPair> pairs,
                                          const ConfinedDir& source, const ConfinedDir& target,
                                          std::span<const std::string> known_source_sha256 = {});
// The same with one entry per pair, in pair order: empty where the checksums agree.
std::vector<std::string> verify_each_checksum(
    std::span<const CopyPair> pairs, const ConfinedDir& source, const ConfinedDir& target,
    std::span<const std::string> known_source_sha256 = {});

// What a deletion did.
struct Deletion {
  // Each name removed whole counts one; of a name that stayed in part, each file, link and
  // folder below it that went.
  std::uint64_t removed = 0;
  // Mount points left whole with everything below them, by their paths below the root.
  std::vector<std::string> mount_points;
  // The first failure; the names after it were not processed.
  std::optional<IoError> error;
};

// Removes root/name for each name (folders with everything below; links as links; another
// file system or bind mount inside is left whole and named). A missing name counts nothing.
// Names must be single components without NUL bytes (invalid_argument otherwise).
Deletion delete_entries(const ConfinedDir& root, std::span<const std::string> names);

// An empty folder goes, one with content stays: removes the folder `name` directly in `dir`
// when it is empty. True when it is gone (or nothing was there), false when it holds
// something; the error when the removal failed otherwise.
std::expected<bool, IoError> remove_empty_folder(const ConfinedDir& dir, std::string_view name);

// Bytes available to unprivileged users, from `df -P -B1 -- PATH`. Any failure: none.
// `search_path` replaces PATH for finding "df" (tests inject a fake one).
std::optional<std::uint64_t> disk_free(
    const std::filesystem::path& path,
    const std::optional<std::string>& search_path = std::nullopt);
// The same from the program's standard output (exposed for tests).
std::optional<std::uint64_t> parse_df_output(std::string_view output);

// One file a copy will write: its name below the target folder and its size.
struct PlannedFile {
  std::string_view target;
  std::uint64_t size = 0;
};
// The allocation unit of the file system that holds `path` (a FAT stick's cluster), from
// statvfs; 1 when it cannot be told.
std::uint64_t allocation_unit(const std::filesystem::path& path);
// What `files` take on a file system that allocates whole units of `unit` bytes: each file
// rounded up to whole units, and each folder they are named in the units its entries take
// (32 bytes per entry and per 13 UTF-16 units of a long name, as FAT stores them; "." and
// ".." in a folder the copy makes).
std::uint64_t room_needed(std::span<const PlannedFile> files, std::uint64_t unit);

std::optional<std::string> low_space_warning(std::uint64_t cache_size, std::uint64_t lower_limit,
                                             std::uint64_t free);

std::string human_size(std::uint64_t bytes);

// The entries of an open folder (its descriptor taken over), folders first, then by
// lower-cased name. Entries are examined without following symbolic links; a folder not read
// whole is an error.
std::expected<std::vector<DirItem>, IoError> list_dir(util::Fd folder);

// root joined with relative, or none when relative is absolute, holds ".." or a NUL byte.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               std::string_view relative);

// Places the file `source` below `from` at `target` below `to` as a hard link (a copy where
// linking fails), both reached without following a link; the target's missing folders are
// made. The file linked is the one opened: a link or anything but a regular file fails. A
// target that already is the same inode is left alone.
std::expected<void, IoError> stage_file(const ConfinedDir& from, std::string_view source,
                                        const ConfinedDir& to, std::string_view target);

// Removes the temporary files that a process killed while replacing `file` left beside it
// (util::write_file_atomic's), never following a link; how many went. A missing folder has
// none.
std::expected<std::size_t, std::string> remove_write_leftovers(const std::filesystem::path& file);

}  // namespace korvendal::fsops

/*
 * Overloads calls of the same names so that they take plain paths. Each function opens the folders
 * it needs, turns a failed open into its own kind of result (an IoError, or one text line per
 * pair), and hands over to the form that takes opened folders. Copying and staging make the target
 * folder when it is missing; checking, deleting, measuring and listing expect theirs to exist. No
 * state is kept between calls.
 */
#pragma once
// The file work of fsops on folders given by path, for tests and benchmarks: each folder is
// opened as given (links on its path followed), then the descriptor forms do the work. The
// service itself always works from folders it walked and judged.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "fsops/fsops.hpp"

namespace korvendal::fsops {

namespace path_forms {

// The target folder, created when missing.
inline std::expected<ConfinedDir, IoError> target_root(const std::filesystem::path& root) {
  std::error_code ec;
  // A folder that already exists is no error here, so repeated copies into the same target work.
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(ec);
  return ConfinedDir::open(root);
}

// Turns one folder-wide failure into a line per pair, so callers get the same shape as for single
// files: source "a.mp3" and target "b.mp3" give "b.mp3: Zieldatei fehlt" when by_source is false.
// No pairs give no lines, even if the folder is missing.
inline std::vector<std::string> each(std::span<const CopyPair> pairs, bool by_source,
                                     std::string_view text) {
  std::vector<std::string> out;
  for (const CopyPair& p : pairs)
    out.push_back(fmt::format("{}: {}", by_source ? p.source : p.target, text));
  return out;
}

}  // namespace path_forms

// Nothing to copy (or cancelled before the first pair) creates no folder either.
inline std::expected<CopyReport, IoError> copy_files(std::span<const CopyPair> pairs,
                                                     const std::filesystem::path& source_dir,
                                                     const std::filesystem::path& target_root,
                                                     const std::atomic<bool>& cancel,
                                                     const CopyProgress& progress) {
  if (pairs.empty() || cancel.load()) return CopyReport{};
  // The target is made before the source is opened, so an unreadable source can still leave a new,
  // empty target folder behind.
  auto target = path_forms::target_root(target_root);
  if (!target) return std::unexpected(target.error());
  auto source = ConfinedDir::open(source_dir);
  if (!source) return std::unexpected(source.error());
  // The ConfinedDir arguments select the other overload; passing the paths on here would call this
  // function again without end.
  return copy_files(pairs, *source, *target, cancel, progress);
}

inline std::expected<CopyReport, IoError> copy_listed_files(
    std::span<const CopyPair> pairs, const std::filesystem::path& source_dir,
    const std::filesystem::path& target_root, const CopyProgress& progress) {
  // Must stay ahead of target_root, which would create the folder even for an empty list.
  if (pairs.empty()) return CopyReport{};
  auto target = path_forms::target_root(target_root);
  if (!target) return std::unexpected(target.error());
  auto source = ConfinedDir::open(source_dir);
  if (!source) return std::unexpected(source.error());
  return copy_listed_files(pairs, *source, *target, progress);
}

inline std::vector<std::string> check_sizes(std::span<const CopyPair> pairs,
                                            const std::filesystem::path& source_dir,
                                            const std::filesystem::path& target_root) {
  // The target is tried first: when neither folder opens, the lines name targets, not sources.
  auto target = ConfinedDir::open(target_root);
  if (!target) return path_forms::each(pairs, false, "Zieldatei fehlt");
  auto source = ConfinedDir::open(source_dir);
  if (!source) return path_forms::each(pairs, true, "Quelle nicht lesbar");
  return check_sizes(pairs, *source, *target);
}

inline std::vector<std::string> verify_checksums(
    std::span<const CopyPair> pairs, const std::filesystem::path& source_dir,
    const std::filesystem::path& target_root,
    std::span<const std::string> known_source_sha256 = {}) {
  auto target = ConfinedDir::open(target_root);
  auto source = ConfinedDir::open(source_dir);
  // Either folder failing gives the same lines, named by target, and no checksum is compared.
  if (!target || !source) return path_forms::each(pairs, false, "für Prüfsumme nicht lesbar");
  return verify_checksums(pairs, *source, *target, known_source_sha256);
}

// The count, or the first failure; a mount point left whole counts as busy.
inline std::expected<std::uint64_t, IoError> delete_entries(const std::filesystem::path& root,
                                                            std::span<const std::string> names) {
  auto folder = ConfinedDir::open(root);
  if (!folder) return std::unexpected(folder.error());
  const Deletion done = delete_entries(*folder, names);
  // An error outranks mount points, and both drop the count, so a failed result does not mean that
  // nothing was removed.
  if (done.error) return std::unexpected(*done.error);
  if (!done.mount_points.empty()) {
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
  return done.removed;
}

inline std::expected<void, IoError> link_or_copy(const std::filesystem::path& source,
                                                 const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  // A bare name such as "a.mp3" has an empty parent path, so "." stands in for it. The source
  // folder is opened first here, so if that fails no target folder is created.
  auto from = ConfinedDir::open(source.has_parent_path() ? source.parent_path() : fs::path("."));
  if (!from) return std::unexpected(from.error());
  const fs::path to_dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto to = path_forms::target_root(to_dir);
  if (!to) return std::unexpected(to.error());
  return stage_file(*from, source.filename().string(), *to, target.filename().string());
}

// Bytes of regular files at `path` (itself not followed when a link) and below.
inline std::expected<std::uint64_t, IoError> path_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // Links, pipes and other special files count as zero bytes rather than as an error.
  if (!S_ISDIR(st.st_mode)) return 0;
  auto folder = ConfinedDir::open(path);
  if (!folder) return std::unexpected(folder.error());
  // The empty name stands for the opened folder itself.
  return folder->tree_size("");
}

inline std::expected<std::vector<DirItem>, IoError> list_dir(const std::filesystem::path& path) {
  auto folder = ConfinedDir::open(path);
  if (!folder) return std::unexpected(folder.error());
  // The folder gives up its descriptor to the call, so it must not be used after this line.
  return list_dir(std::move(*folder).take_fd());
}

}  // namespace korvendal::fsops

/*
 * Readies the download folder and decides by name which leftovers in it are removed.
 * prepare_fetch_folder opens or creates the folder through detail::open_folder, narrows its mode,
 * then deletes the entries is_partial_file_name accepts. Downloads worth resuming end in ".part"
 * instead of ".tmp"; kept_download_name builds such a name from a checksum and kept_download_sum
 * reads the checksum back.
 */
#include "update/fetch_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "fsops/confined.hpp"
#include "fsops/entries.hpp"
#include "update/folder.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"

namespace korvendal::update {

bool is_partial_file_name(std::string_view entry) {
  // The manifest is stored by util's atomic write, with its own name for the file in the works.
  if (util::is_atomic_write_leftover(entry, kManifestFileName)) return true;
  constexpr std::string_view kSuffix = ".tmp";
  for (const std::string_view name : {kProgramFileName, kManifestFileName}) {
    std::string_view rest = entry;
    if (!rest.starts_with('.')) return false;
    rest.remove_prefix(1);
    if (!rest.starts_with(name)) continue;
    rest.remove_prefix(name.size());
    if (!rest.starts_with('.') || !rest.ends_with(kSuffix)) continue;
    // For ".manifest.json.123.tmp" the rest is ".123.tmp" and this yields "123". With no number
    // the rest is just ".tmp": the length wraps around to npos, substr gives "tmp", and the digit
    // test rejects it.
    const std::string_view pid = rest.substr(1, rest.size() - 1 - kSuffix.size());
    if (!pid.empty() &&
        std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

namespace {

constexpr std::string_view kKeptSuffix = ".part";

}  // namespace

std::string kept_download_name(std::string_view sha256) {
  return fmt::format(".{}.{}{}", kProgramFileName, sha256, kKeptSuffix);
}

std::optional<std::string_view> kept_download_sum(std::string_view entry) {
  const std::string prefix = fmt::format(".{}.", kProgramFileName);
  if (!entry.starts_with(prefix) || !entry.ends_with(kKeptSuffix)) return std::nullopt;
  entry.remove_prefix(prefix.size());
  entry.remove_suffix(kKeptSuffix.size());
  // Named by the sum in lower case, as kept_download_name writes it.
  if (!is_sha256_hex(entry) ||
      std::any_of(entry.begin(), entry.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
    return std::nullopt;
  }
  // The view points into the caller's characters and is valid only as long as they are.
  return entry;
}

std::expected<void, std::string> prepare_fetch_folder(const std::filesystem::path& folder,
                                                      const FolderPolicy& policy) {
  // 0755 applies to every folder made on the way; the last one is narrowed to 0700 below.
  auto dir = detail::open_folder(folder, policy, 0755);
  if (!dir) return std::unexpected(fmt::format("Ladeordner: {}", dir.error().message));
  // open_folder reports a missing folder as an empty success, which is a failure here because the
  // folder is needed.
  if (!*dir)
    return std::unexpected(
        fmt::format("Ladeordner {}: {}", folder.string(), util::os_failure_text(ENOENT)));
  const int fd = (*dir)->get();
  struct stat st {};
  // Any permission bit for group or others triggers the change: 0755 & 077 is 055, so the mode
  // becomes 0700, while a folder already at 0700 is left untouched.
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
    return std::unexpected(
        fmt::format("Ladeordner {}: {}", folder.string(), util::os_failure_text(errno)));
  }
  // A clearing that cannot read the folder whole stops: what it did not see stays.
  std::string refusal;
  auto read = fsops::for_each_entry(fsops::reopen(fd), [&](const fsops::DirEntry& e) {
    // An entry that is already gone counts as removed.
    if (is_partial_file_name(e.name) && ::unlinkat(fd, e.name, 0) != 0 && errno != ENOENT) {
      // Saved at once, because the calls that look for a mount may overwrite errno.
      const int err = errno;
      // Something mounted there (a file system, a bind mount) stays with all it holds.
      if (auto spot = fsops::mount_spot(fd);
          spot && fsops::mount_in_the_way(fd, e.name, fsops::error_of(err), *spot)) {
        refusal = fmt::format("Ladeordner {}: {}", folder.string(),
                              fsops::mount_point_refusal(e.name, "nicht gelöscht"));
      } else {
        refusal = fmt::format("Ladeordner {}: {} nicht entfernt: {}", folder.string(), e.name,
                              util::os_failure_text(err));
      }
      return fsops::Next::Stop;
    }
    return fsops::Next::Go;
  });
  if (!read) {
    return std::unexpected(fmt::format("Ladeordner {}: {}", folder.string(),
                                       util::os_failure_text(read.error().value())));
  }
  // The callback can only answer Go or Stop, so a failed removal gets out through this text.
  if (!refusal.empty()) return std::unexpected(refusal);
  return {};
}

}  // namespace korvendal::update

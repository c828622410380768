#include "cache/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "cache/download.hpp"
#include "cache/index.hpp"
#include "fsops/confined.hpp"
#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "fsops/walk.hpp"
#include "mounts/mount_table.hpp"
#include "records/records.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "index.json";
// A file system's own folder at its root; a cache on a disk of its own has it.
constexpr const char* kLostFound = "lost+found";
constexpr const char* kStagingName = "copy-staging";
// What the marker file says; a file of that name with other content is no marker.
constexpr std::string_view kMarkerText =
    "Cache-Ordner des Korvendal-Hintergrunddienstes. Nicht von Hand ändern.\n";

std::string refused(const fs::path& dir, std::string_view why) {
  return fmt::format("Cache-Ordner {} wird nicht verwendet: {}", dir.string(), why);
}

// The walk to the cache folder: no links, safe owners on every step, no stick.
fsops::WalkRules cache_rules(const StickPlaces& places) {
  fsops::WalkRules rules;
  rules.safe_owners = true;
  rules.no_sticks = mounts::stick_rule(places.prefixes, places.mount_table);
  rules.no_sticks->fs_magic = places.fs_magic;
  return rules;
}

// The marker: a regular file of the service's own that only it may change, with its text.
bool is_marker(int dir_fd) {
  util::Fd fd(::openat(dir_fd, kCacheMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !fsops::owned_by_service(st) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      st.st_size != static_cast<off_t>(kMarkerText.size())) {
    return false;
  }
  auto text = util::read_all(fd.get());
  return text && *text == kMarkerText;
}

// What an existing folder is, with its descriptor.
struct Judged {
  CacheFolder kind = CacheFolder::Absent;
  util::Fd fd;
  bool marked = false;
  bool index_ok = false;
  std::vector<StoredEntry> entries;  // the index as read, when index_ok
};

// What the existing folder holds: nothing, the index, the marker, or a foreign entry (its
// name). With the marker, whatever else it holds is the cache's.
std::expected<Judged, std::string> judge_content(util::Fd dir_fd, const fs::path& dir) {
  std::optional<std::string> foreign;
  bool index = false;
  bool marker = false;
  // A folder that could not be read whole is judged on nothing: what was not seen may be
  // anything.
  auto read = fsops::for_each_entry(fsops::reopen(dir_fd.get()), [&](const fsops::DirEntry& e) {
    const std::string_view name = e.name;
    if (name == kIndexName) {
      index = true;
      return fsops::Next::Go;
    }
    if (name == kCacheMarkerName) {
      marker = true;
      return fsops::Next::Go;
    }
    if (name == kLostFound) {
      struct stat st {};
      if (::fstatat(e.folder, kLostFound, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        return fsops::Next::Go;
      }
    }
    if (!foreign) foreign = std::string(name);
    return fsops::Next::Go;
  });
  if (!read) return std::unexpected(refused(dir, util::os_failure_text(read.error().value())));
  Judged judged;
  judged.marked = marker && is_marker(dir_fd.get());
  if (index) {
    // An index that is there but cannot be read is not lost: nothing is judged on it.
    auto read = read_index_file(dir_fd.get());
    if (!read) return std::unexpected(refused(dir, read.error()));
    judged.index_ok = read->has_value();
    if (*read) judged.entries = std::move(**read);
  }
  judged.fd = std::move(dir_fd);
  if (judged.marked || judged.index_ok) {
    judged.kind = judged.marked ? CacheFolder::Marked : CacheFolder::Indexed;
    return judged;
  }
  if (marker && !foreign) foreign = kCacheMarkerName;
  if (index) foreign = kIndexName;
  if (foreign) {
    return std::unexpected(refused(
        dir, fmt::format("Er enthält fremde Dateien (z. B. „{}“), keinen Cache-Index.", *foreign)));
  }
  judged.kind = CacheFolder::Empty;
  return judged;
}

bool is_own(const Judged& j) {
  return j.kind == CacheFolder::Indexed || j.kind == CacheFolder::Marked;
}

std::expected<Judged, std::string> judge(const fs::path& dir, const StickPlaces& places) {
  if (!dir.is_absolute()) return std::unexpected(refused(dir, "Kein absoluter Pfad."));
  for (const auto& part : dir) {
    if (part == "..") return std::unexpected(refused(dir, "Der Pfad enthält „..“."));
  }
  auto walked = fsops::walk_folder(dir, cache_rules(places));
  if (!walked) {
    if (walked.error().code == std::errc::no_such_file_or_directory) return Judged{};
    return std::unexpected(refused(dir, walked.error().reason));
  }
  return judge_content(std::move(*walked), dir);
}

// A folder that is not the cache (yet): what a fill or a copy says instead of making it.
std::optional<std::string> gone_text(CacheFolder kind, const fs::path& dir) {
  if (kind == CacheFolder::Absent) {
    return fmt::format(
        "Cache-Ordner {} fehlt (ist sein Datenträger nicht eingehängt?); er wird nur beim Start "
        "des Dienstes oder bei der Wahl eines neuen Cache-Ordners angelegt.",
        dir.string());
  }
  if (kind == CacheFolder::Empty) {
    return fmt::format(
        "Cache-Ordner {} ist leer und trägt nicht die Markierung des Dienstes (ist sein "
        "Datenträger nicht eingehängt?); er wird nur beim Start des Dienstes oder bei der Wahl "
        "eines neuen Cache-Ordners eingerichtet.",
        dir.string());
  }
  return std::nullopt;
}

std::expected<void, std::string> write_marker(int dir_fd) {
  return util::write_file_atomic_at(dir_fd, kCacheMarkerName, kMarkerText, 0644);
}

std::expected<fsops::ConfinedDir, std::string> held(util::Fd fd, const fs::path& dir) {
  // A descriptor of the folder that was judged, as a ConfinedDir of its own.
  auto opened = fsops::ConfinedDir::adopt(std::move(fd));
  if (!opened) return std::unexpected(refused(dir, util::os_failure_text(opened.error().value())));
  return std::move(*opened);
}

}  // namespace

std::expected<CacheFolder, std::string> judge_cache_folder(const fs::path& dir,
                                                           const StickPlaces& places) {
  auto judged = judge(dir, places);
  if (!judged) return std::unexpected(judged.error());
  return judged->kind;
}

std::optional<std::string> cache_folder_gone(const fs::path& dir, const StickPlaces& places) {
  auto judged = judge(dir, places);
  if (!judged) return std::nullopt;
  return gone_text(judged->kind, dir);
}

std::expected<fsops::ConfinedDir, std::string> open_cache_folder(const fs::path& dir,
                                                                 const StickPlaces& places) {
  auto judged = judge(dir, places);
  if (!judged) return std::unexpected(judged.error());
  if (judged->kind == CacheFolder::Absent) {
    return std::unexpected(refused(dir, util::os_failure_text(ENOENT)));
  }
  return held(std::move(judged->fd), dir);
}

std::expected<fsops::ConfinedDir, std::string> open_cache_source(const fs::path& cache_dir,
                                                                 const fs::path& source_dir,
                                                                 const StickPlaces& places) {
  auto folder = open_cache_folder(cache_dir, places);
  if (!folder) return std::unexpected(folder.error());
  // Judged as written: a path that reaches the cache only through a link (a link of a
  // member's own pointing into it) is not inside it.
  const auto rel = fsops::ConfinedDir::relative_below(cache_dir, source_dir);
  if (!rel || !source_dir.is_absolute()) {
    return std::unexpected(fmt::format("{} liegt nicht im Cache-Ordner.", source_dir.string()));
  }
  auto source = folder->dir(*rel);
  if (source) return std::move(*source);
  if (fsops::is_link_error(source.error())) {
    const auto link = folder->first_link(*rel);
    const fs::path shown = link ? cache_dir / *link : source_dir;
    return std::unexpected(fsops::link_refusal(shown.string(), "nicht gelesen"));
  }
  return std::unexpected(
      fmt::format("{}: {}", source_dir.string(), fsops::failure_text(source.error())));
}

std::expected<ClaimedCache, std::string> claim_cache_folder(const fs::path& dir,
                                                            const StickPlaces& places) {
  auto judged = judge(dir, places);
  if (!judged) return std::unexpected(judged.error());
  // A folder that has gone (its disk did not mount, someone removed it) is not made again
  // here: the files would land wherever the path now leads, on the system disk say.
  if (auto why = gone_text(judged->kind, dir)) return std::unexpected(std::move(*why));
  // Caches made before the marker existed get it now, while their index vouches for them.
  if (!judged->marked) {
    if (auto marked = write_marker(judged->fd.get()); !marked) {
      return std::unexpected(refused(dir, marked.error()));
    }
  }
  const bool index_lost = !judged->index_ok;
  auto folder = held(std::move(judged->fd), dir);
  if (!folder) return std::unexpected(folder.error());
  return ClaimedCache{std::move(*folder), std::move(judged->entries), index_lost};
}

std::expected<ClaimedCache, std::string> create_cache_folder(const fs::path& dir,
                                                             const StickPlaces& places) {
  auto judged = judge(dir, places);
  if (!judged) return std::unexpected(judged.error());
  if (judged->kind == CacheFolder::Absent) {
    // Every folder on the way was judged as it was walked; what is missing is created there.
    fsops::WalkRules rules = cache_rules(places);
    rules.create = 0755;
    auto made = fsops::walk_folder(dir, rules);
    if (!made) return std::unexpected(refused(dir, made.error().reason));
    judged->fd = std::move(*made);
  }
  const int fd = judged->fd.get();
  if (!judged->marked) {
    if (auto marked = write_marker(fd); !marked)
      return std::unexpected(refused(dir, marked.error()));
  }
  if (!is_own(*judged)) {
    auto indexed = util::write_file_atomic_at(fd, kIndexName,
                                              records::stored_entries_serialize_pretty({}), 0644);
    if (!indexed) return std::unexpected(refused(dir, indexed.error()));
  }
  const bool index_lost = is_own(*judged) && !judged->index_ok;
  auto folder = held(std::move(judged->fd), dir);
  if (!folder) return std::unexpected(folder.error());
  return ClaimedCache{std::move(*folder), std::move(judged->entries), index_lost};
}

std::expected<Cleared, std::string> tidy_cache_folder_at_start(const fs::path& dir,
                                                               const StickPlaces& places) {
  // Only a folder that is the cache already, or may become it, is touched: a cache path
  // pointing at some other folder must not have its files removed.
  auto claimed = create_cache_folder(dir, places);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  auto cleared = remove_partial_downloads(claimed->folder);
  if (!cleared) {
    return std::unexpected(fmt::format(
        "Cache-Ordner {}: unvollständige Downloads nicht alle entfernt (Ordner nicht lesbar: {})",
        dir.string(), fsops::failure_text(cleared.error())));
  }
  return std::move(*cleared);
}

std::expected<Cleared, fsops::IoError> remove_unknown_files(const fsops::ConfinedDir& folder,
                                                            const std::vector<std::string>& keys,
                                                            const std::vector<std::string>& keep,
                                                            std::string_view within) {
  std::unordered_set<std::string> known;
  std::unordered_set<std::string> known_dirs;
  for (const std::string& key : keys) {
    std::string rel = CacheIndex::relative_path(key);
    for (std::size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      known_dirs.insert(rel.substr(0, slash));
    }
    known.insert(std::move(rel));
  }
  std::vector<std::string> kept_folders;
  for (const std::string& k : keep) {
    const std::string rel = CacheIndex::relative_path(k);
    if (rel.empty()) return Cleared{};  // all of it
    kept_folders.push_back(rel);
  }
  const auto below = [](std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
  };
  const auto kept = [&](std::string_view path) {
    for (const std::string& k : kept_folders) {
      if (below(path, k)) return true;
    }
    return false;
  };
  // The folders on the way to `within` are walked through, never judged.
  const std::string scope = CacheIndex::relative_path(within);
  for (std::size_t slash = scope.find('/'); slash != std::string::npos;
       slash = scope.find('/', slash + 1)) {
    known_dirs.insert(scope.substr(0, slash));
  }
  if (!scope.empty()) known_dirs.insert(scope);
  const auto judged = [&](std::string_view path) {
    return scope.empty() || below(path, scope) || below(scope, path);
  };
  auto here = fsops::mount_spot(folder.fd());
  if (!here) return std::unexpected(here.error());
  Cleared cleared;
  // What it could not look into it cannot judge: it stays, and is named once.
  fsops::TreeWalk walk = clearing_walk(cleared);
  walk.entry = [&](const fsops::TreeEntry& e) -> std::expected<fsops::Visit, fsops::IoError> {
    const std::string_view name = e.name;
    if (e.depth == 1 && (name == kIndexName || name == kCacheMarkerName || name == kStagingName ||
                         name == kLostFound)) {
      return fsops::Visit::Pass;
    }
    if (kept(e.path) || !judged(e.path)) return fsops::Visit::Pass;
    auto st = e.stat();
    if (!st) return fsops::Visit::Pass;
    if (S_ISDIR((*st)->st_mode)) return fsops::Visit::Enter;
    if (!below(e.path, scope) && !scope.empty()) return fsops::Visit::Pass;
    if (!known.contains(std::string(e.path))) clear_file(e, *here, cleared);
    return fsops::Visit::Pass;
  };
  // A folder no entry lies in goes when it is empty now.
  walk.leave = [&](const fsops::TreeEntry& e) -> std::expected<void, fsops::IoError> {
    if (!known_dirs.contains(std::string(e.path))) clear_folder(e, *here, cleared);
    return {};
  };
  if (auto walked = fsops::walk_tree(fsops::reopen(folder.fd()), walk); !walked) {
    return std::unexpected(walked.error());
  }
  return cleared;
}

}  // namespace korvendal::cache

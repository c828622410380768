#pragma once
// Which folder may be the cache. Root downloads into it, removes from it and copies from it
// onto sticks, and the socket's clients choose it; so a folder is used only when it is the
// service's own: absent (then created), empty, holding the cache's index, or carrying the
// marker file the service puts into every cache it keeps. A folder that holds anything else
// (say /etc/systemd/system) is refused, and so is one that another user could change: a link
// on its path, a folder on the way writable by others (sticky folders like /tmp aside), or
// the folder itself owned by another user or writable by group or others.
//
// The marker lets a cache whose index was lost or damaged stay the service's own: it is then
// used with an empty index, and the next fill removes what that index does not know. An index
// that is there but cannot be read (too many open files, an I/O error, no access) is not
// lost: the run fails and every file stays.
//
// A folder on a stick is never the cache, for anyone: sticks are mounted without owner
// options, so on their file systems (vfat, exfat, ntfs, fuse) every file shows as root's and
// any member could plant the marker there; and a stick pulled out leaves a bare mount-point
// folder on /run. Refused: everything below the folders sticks are mounted under, and every
// folder whose file system (the folder's own, or its nearest existing parent's) is one of
// those, by its statfs magic or by the mount table.
//
// Work in the cache goes through the descriptor of the folder that was judged, never through
// its path again.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cache/download.hpp"
#include "cache/index.hpp"
#include "fsops/confined.hpp"
#include "fsops/stick_places.hpp"
#include "fsops/walk.hpp"

namespace korvendal::cache {

// Indexed: holds the cache's index but not the marker (a cache from before the marker, or a
// folder an index was copied into); Marked: carries the service's own marker.
enum class CacheFolder { Absent, Empty, Indexed, Marked };

// Where sticks are: the folders they are mounted below and the mount table that names file
// systems. Tests pass their own.
struct StickPlaces {
  std::vector<std::string> prefixes = fsops::stick_places();
  std::string mount_table = "/proc/mounts";
  // The file system of each folder on the way; empty: fstatfs.
  fsops::FsMagicOf fs_magic;
};

// The marker file's name in the cache folder.
inline constexpr const char* kCacheMarkerName = ".korvendal-cache";

// The judgement alone; changes nothing. Error: why the folder is not used (German).
std::expected<CacheFolder, std::string> judge_cache_folder(const std::filesystem::path& dir,
                                                           const StickPlaces& places = {});

// Why a fill or a copy would find no cache at `dir`: absent, or empty without the marker
// (claim_cache_folder's refusal); nothing otherwise, also when it is refused on other grounds.
std::optional<std::string> cache_folder_gone(const std::filesystem::path& dir,
                                             const StickPlaces& places = {});

// The cache folder held open for reading: judged as above from "/" without following
// links; it must exist.
std::expected<fsops::ConfinedDir, std::string> open_cache_folder(const std::filesystem::path& dir,
                                                                 const StickPlaces& places = {});

// A folder of the cache that a request names: `source_dir` must lie inside `cache_dir` as
// written ("." and ".." folded, no link resolved) and is reached from the judged cache folder
// without following a link; a link on the way is refused with a text that names it.
std::expected<fsops::ConfinedDir, std::string> open_cache_source(
    const std::filesystem::path& cache_dir, const std::filesystem::path& source_dir,
    const StickPlaces& places = {});

struct ClaimedCache {
  fsops::ConfinedDir folder;
  // The index as the judgement read it: the one reading of it for the run (CacheIndex::held).
  std::vector<StoredEntry> entries;
  // The folder carries the marker but its index is missing or unparsable: the run starts
  // with an empty index and removes, once it has saved its own, what that index does not
  // know.
  bool index_lost = false;
};

// Before a fill or a copy works in the cache: the judgement, and the folder must be the
// cache already (its index or its marker). An absent or empty folder is refused and nothing
// is created: a cache folder whose disk did not mount must not reappear on the system disk.
// A cache from before the marker gets it.
std::expected<ClaimedCache, std::string> claim_cache_folder(const std::filesystem::path& dir,
                                                            const StickPlaces& places = {});

// At the service's start and when root or the settings site choose a new cache folder: the
// judgement; an absent folder is created (0755, no link on its path) and a new or empty one
// gets an empty index at once, so that what a run leaves there, even when cut off, lies in a
// folder that counts as the cache. Every cache the service uses gets the marker.
std::expected<ClaimedCache, std::string> create_cache_folder(const std::filesystem::path& dir,
                                                             const StickPlaces& places = {});

// At the service's start: the cache folder as create_cache_folder leaves it, without the
// temporary files of cut-off downloads. A folder that may not be the cache is left alone.
// Returns what the clearing did, or why the folder is refused or could not be read.
std::expected<Cleared, std::string> tidy_cache_folder_at_start(const std::filesystem::path& dir,
                                                               const StickPlaces& places = {});

// Removes below the cache folder every entry that is not the file of one of `keys` (index
// keys), leaving the index, the marker, the staging folder "copy-staging" and "lost+found"
// alone; folders left empty go too. Links are removed as links, never followed. Only what
// lies below `within` (a path below the cache folder; "" is all of it) is judged. What it
// cannot judge stays whole: everything below the folders `keep` (paths as `within`), another
// file system or bind mount inside, and a folder it could not read whole (each named once in
// `kept`). The cache folder itself not read whole is the error.
[[nodiscard]] std::expected<Cleared, fsops::IoError> remove_unknown_files(
    const fsops::ConfinedDir& folder, const std::vector<std::string>& keys,
    const std::vector<std::string>& keep = {}, std::string_view within = {});

}  // namespace korvendal::cache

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
// used with an empty index, and the next fill removes what that index does not know.
//
// Work in the cache goes through the descriptor of the folder that was judged, never through
// its path again.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fsops/confined.hpp"

namespace korvendal::cache {

enum class CacheFolder { Absent, Empty, Own };

// The marker file's name in the cache folder.
inline constexpr const char* kCacheMarkerName = ".korvendal-cache";

// The judgement alone; changes nothing. Error: why the folder is not used (German).
std::expected<CacheFolder, std::string> judge_cache_folder(const std::filesystem::path& dir);

// The cache folder held open for reading: judged as above from "/" without following
// links; it must exist.
std::expected<fsops::ConfinedDir, std::string> open_cache_folder(const std::filesystem::path& dir);

// A folder of the cache that a request names: `source_dir` must lie inside `cache_dir` as
// written ("." and ".." folded, no link resolved) and is reached from the judged cache folder
// without following a link; a link on the way is refused with a text that names it.
std::expected<fsops::ConfinedDir, std::string> open_cache_source(
    const std::filesystem::path& cache_dir, const std::filesystem::path& source_dir);

struct ClaimedCache {
  fsops::ConfinedDir folder;
  // The folder carries the marker but its index is missing or unreadable: the run starts
  // with an empty index and removes, once it has saved its own, what that index does not
  // know.
  bool index_lost = false;
};

// Before a run writes into the cache: the judgement; an absent folder is created (0755, no
// link on its path) and a new or empty one gets an empty index at once, so that what the run
// leaves there, even when cut off, lies in a folder that counts as the cache. Every cache
// the service uses gets the marker.
std::expected<ClaimedCache, std::string> claim_cache_folder(const std::filesystem::path& dir);

// At the service's start, for an existing cache (its own index or its marker): gives it the
// marker when it lacks one and removes the temporary files of cut-off downloads. Any other
// folder is left alone. Returns how many temporary files went.
std::size_t tidy_cache_folder_at_start(const std::filesystem::path& dir);

// Removes below the cache folder every entry that is not the file of one of `keys` (index
// keys), leaving the index, the marker, the staging folder "copy-staging" and "lost+found"
// alone; folders left empty go too. Links are removed as links, never followed; other file
// systems mounted below are not entered. Returns how many files went.
std::size_t remove_unknown_files(const fsops::ConfinedDir& folder,
                                 const std::vector<std::string>& keys);

}  // namespace korvendal::cache

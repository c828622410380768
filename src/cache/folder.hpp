#pragma once
// Which folder may be the cache. Root downloads into it, removes from it and copies from it
// onto sticks, and the socket's clients choose it; so a folder is used only when it is the
// service's own: absent (then created), empty, or holding the cache's index. A folder that
// holds anything else (say /etc/systemd/system) is refused, and so is one that another user
// could change: a link on its path, a folder on the way writable by others (sticky folders
// like /tmp aside), or the folder itself owned by another user or writable by group or others.
#include <expected>
#include <filesystem>
#include <string>

namespace korvendal::cache {

enum class CacheFolder { Absent, Empty, Own };

// The judgement alone; changes nothing. Error: why the folder is not used (German).
std::expected<CacheFolder, std::string> judge_cache_folder(const std::filesystem::path& dir);

// Before a run writes into the cache: the judgement; an absent folder is created (0755, no
// link on its path) and a new or empty one gets an empty index at once, so that what the run
// leaves there, even when cut off, lies in a folder that counts as the cache.
std::expected<void, std::string> claim_cache_folder(const std::filesystem::path& dir);

}  // namespace korvendal::cache

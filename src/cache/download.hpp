#pragma once
// Fetching one file from Nextcloud into a local path. The body streams into a
// temporary file beside the target, which replaces the target only once the
// whole body is in: a failure leaves no partial file and an old target as it was.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/confined.hpp"
#include "fsops/entries.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/error.hpp"

namespace korvendal::cache {

// Returns the number of bytes written.
std::expected<std::uint64_t, nextcloud::NextcloudError> download_file(
    nextcloud::NcClient& client, std::string_view username, std::string_view app_password,
    std::string_view remote_path, const std::filesystem::path& target);

// The same into `rel` below the open folder `top` (the cache folder): the folders on the
// way are reached, or made, from its descriptor without following links.
std::expected<std::uint64_t, nextcloud::NextcloudError> download_file(
    nextcloud::NcClient& client, std::string_view username, std::string_view app_password,
    std::string_view remote_path, const fsops::ConfinedDir& top, std::string_view rel);

// How deep the walks through the cache go: it nests a few levels (type, event, sub-folders);
// far deeper is no cache, and such folders are not walked into.
inline constexpr std::size_t kCacheTreeDepth = 32;

// The rules of every walk through the cache: down to kCacheTreeDepth (like every walk, never
// onto another file system mounted below it).
inline fsops::TreeWalk cache_tree_walk() {
  fsops::TreeWalk walk;
  walk.max_depth = kCacheTreeDepth;
  walk.too_deep_fails = false;
  return walk;
}

// Whether a file name is one of the temporary files of `download_file`.
bool is_partial_download(std::string_view file_name);

// What a clearing of the cache did: the files it removed, and one text for each folder it
// left as it was, unjudged: another file system or a bind mount there, or a folder it could
// not read whole (paths below the cache folder).
struct Cleared {
  std::size_t removed = 0;
  std::vector<std::string> kept;
  bool operator==(const Cleared&) const = default;
};

// Removes the temporary files that a crash, a kill or a power loss left below `dir`:
// only regular files named as `download_file` names them, walked through the folders'
// descriptors without following a link and without leaving `dir`'s mount. Call only while no
// download runs there. A folder below that cannot be read whole is left as it is and named;
// `dir` itself not read whole is the error.
[[nodiscard]] std::expected<Cleared, fsops::IoError> remove_partial_downloads(
    const fsops::ConfinedDir& dir);
// The same for a folder given by path, opened as given (none there: none removed).
[[nodiscard]] std::expected<Cleared, fsops::IoError> remove_partial_downloads(
    const std::filesystem::path& dir);

// The walk of a clearing through the cache: cache_tree_walk, and every folder it cannot look
// into (another mount, one not read whole) stays as it is and is named in `cleared.kept`.
fsops::TreeWalk clearing_walk(Cleared& cleared);

// A clearing removes the file `e` its walk met (on the mount `here`, the cache folder's); true
// when it went, counted in `cleared.removed`. A mount in its way (a file bound over it) stays and
// is named in `cleared.kept`; any other failure leaves it silently.
bool clear_file(const fsops::TreeEntry& e, const fsops::MountSpot& here, Cleared& cleared);
// The same for a folder the walk emptied: it goes when it is empty now; a mount on it is named.
void clear_folder(const fsops::TreeEntry& e, const fsops::MountSpot& here, Cleared& cleared);

}  // namespace korvendal::cache

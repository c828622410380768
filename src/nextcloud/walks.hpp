#pragma once
// Walking Nextcloud folder trees one PROPFIND (depth 1) per folder, depth first in listing
// order, with a depth budget (how many levels of sub-folders a walk may still enter).
//
// A trigger file (a file directly in a folder whose lower-cased name ends in ".json" or ".txt")
// makes its folder an event; its stem is the album name.
//
// Failures: the listing of the folder a walk starts from is the walk's own result — when it
// fails the walk fails, so a caller never takes a failed listing for an empty folder. A listing
// that fails further down leaves that sub-tree out and the walk goes on; such failures are
// appended to `failures` when the caller passes it (the copy job treats any as fatal).
//
// Paths are relative to the user's root, without leading or trailing "/"; "" is the root.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/event_folder.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/dates.hpp"
#include "nextcloud/error.hpp"
#include "nextcloud/multistatus.hpp"

namespace korvendal::nextcloud {

// One file found by a walk.
struct RemoteFile {
  std::string path;                     // "{folder}/{name}"
  std::optional<std::string> modified;  // the listing's getlastmodified text
  std::uint64_t size = 0;               // 0 when the listing gave none
  bool operator==(const RemoteFile&) const = default;
};

// A file with the dates the cache filler sorts by.
struct DatedRemoteFile {
  HttpDate modified_at;  // all 0 when `modified` is absent or unreadable
  PathDate path_date;
  RemoteFile file;
};

// A listing below a walk's starting folder that failed.
struct WalkFailure {
  std::string path;
  NextcloudError error;
};
using WalkFailures = std::vector<WalkFailure>;

// Why a listed file (its path as a walk gives it) cannot become a file here: a name holding
// a NUL (sent as "%00") would be cut short there and name another file. German, naming the
// file with "%00" in the NUL's place; nothing when the path is usable.
std::optional<std::string> unusable_remote_path(std::string_view path);

// A configured folder as the walks take it: without "/" at either end.
std::string_view trim_slashes(std::string_view path);

// --- Listing functions over the entries of one folder, in listing order --------------------

// The part of a path after its last "/" (the whole path when it holds none).
std::string_view own_name(std::string_view path);
// "{folder}/{name}", or the name alone for the root folder "".
std::string join_path(std::string_view folder, std::string_view name);

bool is_trigger_name(const DavEntry& entry);
bool is_audio_entry(const DavEntry& entry);
// The stem (name up to its last ".", case kept) of the first trigger entry.
std::optional<std::string> trigger_stem(const std::vector<DavEntry>& entries);
std::vector<std::string> collect_trigger_files(const std::vector<DavEntry>& entries);
bool has_audio_file(const std::vector<DavEntry>& entries);
// Collections with a name that is not empty and differs from `own_name`.
std::vector<const DavEntry*> collect_subfolders(const std::vector<DavEntry>& entries,
                                                std::string_view own_name);
// True for the listed folder's own entry, recognised by its href (the root's own entry carries
// the user name, so the name rule alone cannot drop it).
bool is_own_entry(const DavEntry& entry, std::string_view username, std::string_view folder_path);
// collect_subfolders of the folder's own name, without the folder's own entry.
std::vector<const DavEntry*> child_folders(const std::vector<DavEntry>& entries,
                                           std::string_view username, std::string_view folder_path);
// Every entry that is not a collection and has a name, as RemoteFile below `folder_path`.
std::vector<RemoteFile> collect_remote_files(const std::vector<DavEntry>& entries,
                                             std::string_view folder_path);
void append_remote_files(std::vector<RemoteFile>& out, std::vector<RemoteFile>&& files);
std::vector<DatedRemoteFile> event_date_of_entry(std::vector<RemoteFile>&& files);

// --- Walks -----------------------------------------------------------------------------------

// Events: a folder with a trigger entry becomes one EventFolder (its sub-folders are not
// entered); other folders are entered while the budget lasts. Event listing: depth 4.
std::expected<void, NextcloudError> walk_events(NcClient& client, std::string_view username,
                                                std::string_view app_password,
                                                std::string_view path,
                                                std::vector<event::EventFolder>& out,
                                                std::uint32_t depth,
                                                WalkFailures* failures = nullptr);

// Every file below the folder (trigger files are ordinary files here), entries in listing
// order, sub-folders depth first. Files named like their folder are left out.
std::expected<void, NextcloudError> walk_files(NcClient& client, std::string_view username,
                                               std::string_view app_password, std::string_view path,
                                               std::vector<RemoteFile>& out, std::uint32_t depth,
                                               WalkFailures* failures = nullptr);

// Every file of every event folder (event folders inside event folders too). Cache fill: 5.
std::expected<void, NextcloudError> walk_cache_files(NcClient& client, std::string_view username,
                                                     std::string_view app_password,
                                                     std::string_view path,
                                                     std::vector<RemoteFile>& out,
                                                     std::uint32_t depth,
                                                     WalkFailures* failures = nullptr);

// Folders with audio files but no trigger file (not entered further). Site: depth 6.
std::expected<void, NextcloudError> walk_bulk_trigger(NcClient& client, std::string_view username,
                                                      std::string_view app_password,
                                                      std::string_view path,
                                                      std::vector<std::string>& out,
                                                      std::uint32_t depth,
                                                      WalkFailures* failures = nullptr);

// (folder, trigger file name) of every trigger file of every event folder. Site: depth 6.
std::expected<void, NextcloudError> walk_bulk_rename(
    NcClient& client, std::string_view username, std::string_view app_password,
    std::string_view path, std::vector<std::pair<std::string, std::string>>& out,
    std::uint32_t depth, WalkFailures* failures = nullptr);

// The files below `path` (trailing "/" removed) down to `depth` levels: the event detail
// listing, the completeness check and the copy job use depth 5.
std::expected<std::vector<RemoteFile>, NextcloudError> list_files(
    NcClient& client, std::string_view username, std::string_view app_password,
    std::string_view path, std::uint32_t depth, WalkFailures* failures = nullptr);

}  // namespace korvendal::nextcloud

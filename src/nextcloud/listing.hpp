#pragma once
// The window's listings: the events of its event types (with the branch cache of
// `events-branches.json`) and the audio files of one event folder.
//
// Branches are the immediate sub-folders of an event type's folder that pass its
// `folder_filter`; the key of a branch in the branch cache is "{type folder}/{name}". A branch
// named after a year two or more years back is taken from the cache while its entry is at most
// a day old. A branch whose walk fails — its own listing or any listing below it — is never
// stored: the cached list of any age stands in for it, so a failed listing is never taken for
// an empty branch.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/event_cache.hpp"
#include "event/event_folder.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/walks.hpp"

namespace korvendal::nextcloud {

// Age up to which a branch of an older year is taken from the branch cache.
inline constexpr std::uint64_t kBranchCacheMaxAge = 86400;
// Levels below a branch that the event walk enters.
inline constexpr std::uint32_t kBranchWalkDepth = 4;
// Levels below an event folder whose audio files the detail listing shows.
inline constexpr std::uint32_t kFolderListDepth = 5;

// The year of the last "/"-segment: its first run of exactly four ASCII digits whose value lies
// in 1900–2099 ("2023", "Archiv 2024", "2019-05 Tagung"); nothing for a segment shorter than
// four bytes or without such a run.
std::optional<std::int32_t> year_in_name(std::string_view path);

// The file names (after the last "/") of the audio files among `files`, in list order.
std::vector<std::string> collect_folder_entries(std::vector<RemoteFile> files);

// Unix seconds; the branch cache stamps and ages its entries by it.
using UnixClock = std::function<std::int64_t()>;

// Lists the events of every requested type into results[i] (resized to the number of requested
// names; a position whose type is unknown or whose folder cannot be listed is left as it was).
// Types and branches are listed one after the other. Never fails as a whole.
void nc_list_event_folders(NcClient& client, std::string_view username,
                           std::string_view app_password,
                           const std::vector<config::EventType>& event_types,
                           const std::vector<std::string>& requested, std::int32_t current_year,
                           config::EventCache& branch_cache,
                           std::vector<std::vector<event::EventFolder>>& results,
                           const UnixClock& now = {});

// The audio file names below the event folder `path` (down to five levels), sorted by bytes;
// nothing when the client cannot be built or the folder cannot be listed.
std::optional<std::vector<std::string>> nc_list_folder(
    std::string server_url, std::uint8_t concurrency_limit, std::string_view username,
    std::string_view app_password, std::string_view path, ClientOptions options = {});

// One event-list load of the window, everything around nc_list_event_folders: nothing is done
// without an app password or with an empty server URL; the branch cache is loaded before and
// its new entries merged into the file after the run; every non-empty result is stored under
// its type name in the event-list cache. File errors are ignored (the lists still come back).
struct EventListFiles {
  std::filesystem::path branches;  // events-branches.json
  std::filesystem::path events;    // events-cache.json
};
// Both files beside `config.json`.
EventListFiles event_list_files(const std::filesystem::path& config_path);

struct EventListOptions {
  ClientOptions client;
  UnixClock now;  // default: the system clock
};

std::optional<std::vector<std::vector<event::EventFolder>>> load_event_lists(
    const config::Config& config, const std::vector<std::string>& requested,
    const EventListFiles& files, EventListOptions options = {});

}  // namespace korvendal::nextcloud

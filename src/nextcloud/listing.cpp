/*
 * Turns server folders into event lists and audio file names. For a requested type it lists the
 * type folder, treats the matching sub-folders as branches and joins their events in order; a
 * branch comes from the cache or from a walk. Keys of completely walked branches are gathered in a
 * set, from which load_event_lists merges just those into the cache file. That function loads the
 * branch cache before the run and updates both files after it.
 */
#include "nextcloud/listing.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "config/holidays.hpp"
#include "config/validate.hpp"
#include "event/regex.hpp"
#include "nextcloud/webdav.hpp"
#include "util/audio.hpp"
#include "util/unicode.hpp"

namespace korvendal::nextcloud {

namespace {

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::int64_t system_now() {
  return config::unix_now();
}

// The events of one branch: from a fresh cache entry, a walk, or — when the walk fails — the
// cached entry of any age.
std::vector<event::EventFolder> branch_events(NcClient& client, std::string_view username,
                                              std::string_view app_password,
                                              const std::string& branch, std::int32_t current_year,
                                              config::EventCache& cache, const UnixClock& now,
                                              std::set<std::string>& inserted) {
  // With current_year 2026, a branch named 2024 passes the test (2024 < 2025) and may skip its
  // walk, while 2025 is walked each time.
  if (const auto year = year_in_name(branch); year && *year < current_year - 1) {
    if (const auto* fresh = cache.get_fresh(branch, kBranchCacheMaxAge, now())) return *fresh;
  }
  std::vector<event::EventFolder> found;
  WalkFailures failures;
  // With an empty type folder the branch is "/name": the walk gets it without the slash, the cache
  // key keeps it.
  const auto walked = walk_events(client, username, app_password, strip_slashes(branch), found,
                                  kBranchWalkDepth, &failures);
  // A complete walk that found nothing is stored too, as an empty list.
  if (walked && failures.empty()) {
    cache.insert(branch, found, now());
    inserted.insert(branch);
    return found;
  }
  // A listing failed: what was found is incomplete, so it must not replace the cached branch.
  if (const auto* cached = cache.get(branch)) return *cached;
  // Without a cached entry the partial list is returned, but it is neither stored nor recorded in
  // the set.
  return found;
}

void list_event_folders(NcClient& client, std::string_view username, std::string_view app_password,
                        const std::vector<config::EventType>& event_types,
                        const std::vector<std::string>& requested, std::int32_t current_year,
                        config::EventCache& branch_cache,
                        std::vector<std::vector<event::EventFolder>>& results, const UnixClock& now,
                        std::set<std::string>& inserted) {
  if (results.size() < requested.size()) results.resize(requested.size());
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const auto type = std::ranges::find_if(
        event_types, [&](const config::EventType& t) { return t.name == requested[i]; });
    if (type == event_types.end()) continue;
    // A folder that leaves the account's files is never asked for.
    if (config::nextcloud_path_refusal(type->nextcloud_path)) continue;

    // A pattern that does not compile means no filter, as an empty one does.
    std::optional<event::Regex> filter;
    if (!type->folder_filter.empty()) {
      if (auto compiled = event::Regex::compile(type->folder_filter)) filter = std::move(*compiled);
    }

    // Stripped so that "/Events/" and "Events" lead to the same branch keys.
    const std::string base(strip_slashes(type->nextcloud_path));
    auto entries = propfind(client, username, app_password, base);
    if (!entries) continue;

    std::vector<std::string> branches;
    for (const DavEntry* child : child_folders(*entries, username, base)) {
      if (filter && !filter->is_match(child->name)) continue;
      branches.push_back(base + "/" + child->name);
    }

    std::vector<event::EventFolder> events;
    for (const auto& branch : branches) {
      auto found = branch_events(client, username, app_password, branch, current_year, branch_cache,
                                 now, inserted);
      // found is this loop's own copy, so moving out of it leaves the cached entries whole.
      events.insert(events.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
    }
    // Assigned even when empty: a folder that was listed but has no matching branch replaces an
    // earlier list, unlike the early exits above.
    results[i] = std::move(events);
  }
}

}  // namespace

// Steps over whole digit runs, so part of a longer number is never taken for a year: "20240131
// Tagung 2023" skips the run of eight and gives 2023.
std::optional<std::int32_t> year_in_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (segment.size() < 4) return std::nullopt;
  for (std::size_t i = 0; i < segment.size();) {
    if (!is_digit(segment[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < segment.size() && is_digit(segment[end])) ++end;
    if (end - i == 4) {
      std::int32_t value = 0;
      for (std::size_t k = i; k < end; ++k) value = value * 10 + (segment[k] - '0');
      // A run of four outside the range does not end the search: "1234 2024" gives 2024.
      if (value >= 1900 && value <= 2099) return value;
    }
    i = end;
  }
  return std::nullopt;
}

std::vector<std::string> collect_folder_entries(std::vector<RemoteFile> files) {
  std::vector<std::string> names;
  for (auto& f : files) {
    const std::string_view path = f.path;
    const auto slash = path.rfind('/');
    // The view points into f.path and is copied on insertion. Folders are dropped, so equal names
    // from two sub-folders both appear in the result.
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (util::is_audio_name(name)) names.emplace_back(name);
  }
  return names;
}

void nc_list_event_folders(NcClient& client, std::string_view username,
                           std::string_view app_password,
                           const std::vector<config::EventType>& event_types,
                           const std::vector<std::string>& requested, std::int32_t current_year,
                           config::EventCache& branch_cache,
                           std::vector<std::vector<event::EventFolder>>& results,
                           const UnixClock& now) {
  // Only load_event_lists needs the keys, for its file merge; here the new entries stay in the
  // caller's branch_cache and the set is dropped.
  std::set<std::string> inserted;
  const UnixClock clock = now ? now : UnixClock(&system_now);
  list_event_folders(client, username, app_password, event_types, requested, current_year,
                     branch_cache, results, clock, inserted);
}

std::optional<std::vector<std::string>> nc_list_folder(
    std::string server_url, std::uint8_t concurrency_limit, std::string_view username,
    std::string_view app_password, std::string_view path, ClientOptions options) {
  auto client = client_new(std::move(server_url), concurrency_limit, std::move(options));
  if (!client) return std::nullopt;
  auto files = list_files(**client, username, app_password, strip_slashes(path), kFolderListDepth);
  if (!files) return std::nullopt;
  auto names = collect_folder_entries(std::move(*files));
  // Byte order puts "10.mp3" before "2.mp3" and ASCII capitals before small letters.
  std::ranges::stable_sort(names);
  return names;
}

EventListFiles event_list_files(const std::filesystem::path& config_path) {
  // A bare "config.json" has an empty parent, which makes both paths relative to the working
  // directory.
  const auto dir = config_path.parent_path();
  return EventListFiles{dir / "events-branches.json", dir / "events-cache.json"};
}

std::optional<std::vector<std::vector<event::EventFolder>>> load_event_lists(
    const config::Config& config, const std::vector<std::string>& requested,
    const EventListFiles& files, EventListOptions options) {
  const auto& nc = config.nextcloud;
  if (!nc.app_password || nc.server_url.empty()) return std::nullopt;
  auto client = client_new(nc.server_url, config.concurrency_limit, std::move(options.client));
  if (!client) return std::nullopt;
  const UnixClock clock = options.now ? options.now : UnixClock(&system_now);

  config::EventCache branches = config::EventCache::load(files.branches);
  const std::int32_t current_year = config::date_from_unix_seconds(clock()).year;
  // Sized here so that the loop over requested below can read results[i] even for types that were
  // skipped.
  std::vector<std::vector<event::EventFolder>> results(requested.size());
  std::set<std::string> inserted;
  list_event_folders(**client, nc.username, *nc.app_password, config.event_types, requested,
                     current_year, branches, results, clock, inserted);

  // Merged into the file as it is now, so a load that ran beside this one keeps its entries.
  (void)config::EventCache::update(files.branches, [&](config::EventCache& on_disk) {
    // Only branches walked in this run are copied; those merely read from the cache stay as the
    // file now has them.
    for (const auto& key : inserted) on_disk.entries[key] = branches.entries[key];
    return true;
  });
  (void)config::EventCache::update(files.events, [&](config::EventCache& lists) {
    bool changed = false;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      // An empty list can also mean a failed or skipped type, so this run stores nothing under
      // that name.
      if (results[i].empty()) continue;
      lists.insert(requested[i], results[i], clock());
      changed = true;
    }
    return changed;
  });
  return results;
}

}  // namespace korvendal::nextcloud

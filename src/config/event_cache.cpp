/*
 * Keeps event listings in a map by key and stores the whole map as one JSON file. Lookups return
 * pointers into the map, so a result lives no longer than its cache object. Changes to a shared
 * file go through `update`, which holds the file's lock from load to save.
 */
#include "config/event_cache.hpp"

#include <mutex>

#include "config/config.hpp"
#include "config/holidays.hpp"
#include "config/text.hpp"
#include "util/atomic_file.hpp"

namespace korvendal::config {

// A file that can't be read or parsed counts as empty, so a later save replaces its content.
EventCache EventCache::load(const std::filesystem::path& path) {
  auto text = detail::read_text_file(path);
  if (!text) return {};
  auto cache = json::from_json<EventCache>(*text);
  if (!cache) return {};
  return std::move(*cache);
}

std::expected<void, std::string> EventCache::save(const std::filesystem::path& path) const {
  if (auto dirs = util::create_parent_dirs(path); !dirs) return dirs;
  return util::write_file_atomic(path, json::to_json(*this, json::Style::Compact), 0600);
}

std::expected<void, std::string> EventCache::update(
    const std::filesystem::path& path, const std::function<bool(EventCache&)>& change) {
  // Held while `change` runs; `change` must not call `update` for the same path, since the mutex
  // isn't recursive.
  std::lock_guard guard(file_lock(path));
  EventCache cache = load(path);
  // Declining to save is a success and leaves the file untouched.
  if (!change(cache)) return {};
  return cache.save(path);
}

const std::vector<event::EventFolder>* EventCache::get(const std::string& key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second.events;
}

const std::vector<event::EventFolder>* EventCache::get_fresh(const std::string& key,
                                                             std::uint64_t max_age) const {
  return get_fresh(key, max_age, unix_now());
}

const std::vector<event::EventFolder>* EventCache::get_fresh(const std::string& key,
                                                             std::uint64_t max_age,
                                                             std::int64_t now) const {
  auto it = entries.find(key);
  if (it == entries.end()) return nullptr;
  // Cast to unsigned, a negative time would become huge and make entries look stale.
  if (now < 0) return &it->second.events;
  const auto n = static_cast<std::uint64_t>(now);
  const std::uint64_t fetched = it->second.fetched_at;
  // Avoids unsigned wrap-around: fetched at 1000 and read at 990 gives age 0. An age equal to
  // `max_age` still counts as fresh.
  const std::uint64_t age = n > fetched ? n - fetched : 0;
  return age <= max_age ? &it->second.events : nullptr;
}

void EventCache::insert(const std::string& key, std::vector<event::EventFolder> events) {
  insert(key, std::move(events), unix_now());
}

void EventCache::insert(const std::string& key, std::vector<event::EventFolder> events,
                        std::int64_t now) {
  entries.insert_or_assign(
      key, CachedList{now < 0 ? 0 : static_cast<std::uint64_t>(now), std::move(events)});
}

}  // namespace korvendal::config

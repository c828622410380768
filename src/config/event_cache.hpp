#pragma once
// The window's event-list caches (`events-cache.json`, `events-branches.json`):
// event listings by key, each with the Unix time it was stored.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "event/event_folder.hpp"
#include "json/json.hpp"

namespace korvendal::config {

struct CachedList {
  std::uint64_t fetched_at = 0;  // Unix seconds
  std::vector<event::EventFolder> events;
  bool operator==(const CachedList&) const = default;
};

struct EventCache {
  // Ordered by key, so a saved file is stable; readers must not rely on the order.
  std::map<std::string, CachedList> entries;
  bool operator==(const EventCache&) const = default;

  // The cache in `path`; empty when the file is missing, unreadable, not UTF-8 or
  // not exactly one EventCache value. Never fails.
  static EventCache load(const std::filesystem::path& path);
  // Creates the folder, then replaces the file atomically (compact JSON).
  std::expected<void, std::string> save(const std::filesystem::path& path) const;

  // Load, change, save under one in-process lock per file, so two workers never
  // overwrite each other's entries. `change` returns whether to save.
  static std::expected<void, std::string> update(const std::filesystem::path& path,
                                                 const std::function<bool(EventCache&)>& change);

  // The events under `key` of any age, or null.
  const std::vector<event::EventFolder>* get(const std::string& key) const;
  // The events under `key` when at most `max_age` seconds old (an entry from the
  // future is fresh; with a clock before 1970 every entry is fresh), or null.
  const std::vector<event::EventFolder>* get_fresh(const std::string& key,
                                                   std::uint64_t max_age) const;
  const std::vector<event::EventFolder>* get_fresh(const std::string& key, std::uint64_t max_age,
                                                   std::int64_t now) const;
  // Stores `events` under `key` with `fetched_at` now (0 before 1970).
  void insert(const std::string& key, std::vector<event::EventFolder> events);
  void insert(const std::string& key, std::vector<event::EventFolder> events, std::int64_t now);
};

}  // namespace korvendal::config

template <>
struct korvendal::json::Record<korvendal::config::CachedList> {
  using T = korvendal::config::CachedList;
  static constexpr std::string_view name = "CachedList";
  static constexpr auto fields =
      std::make_tuple(field("fetched_at", &T::fetched_at), field("events", &T::events));
};

template <>
struct korvendal::json::Record<korvendal::config::EventCache> {
  using T = korvendal::config::EventCache;
  static constexpr std::string_view name = "EventCache";
  static constexpr auto fields = std::make_tuple(field("entries", &T::entries));
};

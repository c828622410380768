// Reading and writing a 20,000-event list in the shape of the window's event-list cache,
// with nlohmann/json's DOM parse of the same bytes as the reference.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/event_cache.hpp"
#include "event/event_folder.hpp"
#include "json/json.hpp"

namespace kj = korvendal::json;
using korvendal::event::EventFolder;

using korvendal::config::CachedList;
using EventCacheShape = korvendal::config::EventCache;

namespace {

// Every list gets the same 5,000 events, because the fields depend on i alone; only fetched_at and
// the key tell the four lists apart. Folder names recur every 2,100 events, while album_name
// carries i and stays unique within a list.
EventCacheShape make_cache() {
  EventCacheShape cache;
  for (int t = 0; t < 4; ++t) {
    CachedList list;
    list.fetched_at = 1700000000 + static_cast<std::uint64_t>(t);
    for (int i = 0; i < 5000; ++i) {
      EventFolder e;
      // For i = 13 this gives year 2013, month 2, day 14 and the letter 'b'. Days stop at 28, so
      // the date exists in every month.
      const int year = 2000 + i % 25, month = 1 + i % 12, day = 1 + i % 28;
      e.folder_name = fmt::format("{:04}-{:02}-{:02} {} Gottesdienst „Advent“", year, month, day,
                                  static_cast<char>('a' + i % 3));
      e.date = korvendal::event::Date{year, static_cast<std::uint32_t>(month),
                                      static_cast<std::uint32_t>(day)};
      e.sorthelper = static_cast<char32_t>('a' + i % 3);
      e.daytime = "Gottesdienst „Advent“";
      e.album_name = fmt::format("Gottesdienst {} – Predigt", i);
      // Built from folder_name, which therefore has to be set first.
      e.path = fmt::format("Gottesdienste/{}/{}", year, e.folder_name);
      list.events.push_back(std::move(e));
    }
    // The keys "Typ 0" to "Typ 3" differ, so no emplace meets an existing entry.
    cache.entries.emplace(fmt::format("Typ {}", t), std::move(list));
  }
  return cache;
}

// Serialised once, on the first call. Both read benchmarks fetch it before their loop, so they
// parse identical bytes and the writing is not timed.
const std::string& cache_text() {
  static const std::string text = kj::to_json(make_cache());
  return text;
}

void BM_ReadEventCache(benchmark::State& state) {
  const std::string& text = cache_text();
  for (auto _ : state) {
    // The result is also destroyed within the iteration, so the time covers freeing the events as
    // well as reading them.
    auto r = kj::from_json<EventCacheShape>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_WriteEventCache(benchmark::State& state) {
  const EventCacheShape cache = make_cache();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kj::to_json(cache);
    // The cache never changes, so the size from the last iteration holds for all of them.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_NlohmannParseEventCache(benchmark::State& state) {
  const std::string& text = cache_text();
  for (auto _ : state) {
    // Builds the generic document only; no EventFolder is filled from it, unlike in
    // BM_ReadEventCache.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReadEventCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteEventCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseEventCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Costs of the configuration module's common operations.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "config/config.hpp"
#include "config/event_cache.hpp"
#include "config/holidays.hpp"
#include "httpd/forms.hpp"

namespace cfg = korvendal::config;
namespace fs = std::filesystem;

namespace {

// Six event types and ten years of holidays; the benchmarks that use it build it before their
// timed loop, so its cost is not counted.
cfg::Config typical() {
  cfg::Config c;
  for (int i = 0; i < 6; ++i) {
    c.event_types.push_back({"Typ " + std::to_string(i), "/Aufnahmen/" + std::to_string(i), "^20",
                             cfg::ViewMode::Month});
  }
  // The end year is excluded, so this merges 2020 to 2029.
  for (int y = 2020; y < 2030; ++y) cfg::merge_holidays(c.holidays, cfg::holidays_for_year(y));
  return c;
}

// The caller owns the folder and removes it with `remove_all` after its loop.
fs::path temp_dir() {
  // `mkdtemp` overwrites the six X in place, so the template must be a writable array, not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kv-bench-config-XXXXXX";
  return ::mkdtemp(tmpl);
}

void BM_ConfigRoundTrip(benchmark::State& state) {
  const cfg::Config c = typical();
  for (auto _ : state) {
    auto back = cfg::config_deserialize(cfg::config_serialize_pretty(c));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ConfigRoundTrip);

void BM_SaveConfigAtomic(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const cfg::Config c = typical();
  // Each pass saves to the same path, so from the second on the file is already there.
  for (auto _ : state) benchmark::DoNotOptimize(cfg::save_config(c, dir / "config.json"));
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveConfigAtomic)->Unit(benchmark::kMicrosecond);

void BM_LoadConfig(benchmark::State& state) {
  const fs::path dir = temp_dir();
  (void)cfg::save_config(typical(), dir / "config.json");
  for (auto _ : state) benchmark::DoNotOptimize(cfg::load_config(dir / "config.json"));
  fs::remove_all(dir);
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

// A branch cache of `range(0)` events in 50 branches.
void BM_EventCacheLoad(benchmark::State& state) {
  const fs::path dir = temp_dir();
  cfg::EventCache cache;
  // Integer division: 1000 events give 20 per branch, 20000 give 400; a count that is no multiple
  // of 50 loses its remainder.
  const auto per_branch = state.range(0) / 50;
  for (int b = 0; b < 50; ++b) {
    std::vector<korvendal::event::EventFolder> events;
    for (int i = 0; i < per_branch; ++i) {
      events.push_back({"2025-03-09 a Abend " + std::to_string(i),
                        korvendal::event::Date{2025, 3, 9}, U'a', "Abend", "Album",
                        "Gottesdienste/2025/" + std::to_string(i)});
    }
    cache.insert("Gottesdienste/" + std::to_string(b), std::move(events), 1);
  }
  (void)cache.save(dir / "events-branches.json");
  state.counters["bytes"] = static_cast<double>(fs::file_size(dir / "events-branches.json"));
  // `c` dies at the end of each pass, so freeing the loaded cache is timed along with loading it.
  for (auto _ : state) {
    auto c = cfg::EventCache::load(dir / "events-branches.json");
    benchmark::DoNotOptimize(c);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_EventCacheLoad)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cfg::hash_password("Geheim"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  // Hashed once outside the loop, so only the check of a matching password is timed.
  const std::string hash = *cfg::hash_password("Geheim");
  for (auto _ : state) benchmark::DoNotOptimize(cfg::verify_password_hash("Geheim", hash));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

void BM_ReadForm(benchmark::State& state) {
  for (auto _ : state) {
    // The body is URL-encoded: `+` stands for a space, `%5E20` for `^20` and `G%C3%A4ste` for
    // `Gäste` in UTF-8.
    benchmark::DoNotOptimize(korvendal::httpd::read_form<korvendal::httpd::EventTypeEditForm>(
        "index=3&name=Gottesdienste+am+Sonntag&path=%2FAufnahmen%2FG%C3%A4ste&folder_filter=%5E20"
        "&view_mode=year&submit=Speichern"));
  }
}
BENCHMARK(BM_ReadForm);

void BM_HolidaysForYear(benchmark::State& state) {
  // Counts on across passes, so no year repeats within a run: the first pass asks for 1900, the
  // hundredth for 1999.
  std::int32_t y = 1900;
  for (auto _ : state) benchmark::DoNotOptimize(cfg::holidays_for_year(y++));
}
BENCHMARK(BM_HolidaysForYear);

}  // namespace

// Defines `main`, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();

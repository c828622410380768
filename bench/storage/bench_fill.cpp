// A cache fill with nothing to download over an index of N current entries:
// end to end against rclone's WebDAV server (listing included), and the steps
// after the listing alone. 10,000 against 50,000 shows how it scales.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "cache/filler.hpp"
#include "cache/index.hpp"
#include "config/config.hpp"
#include "fakes/fake_nextcloud.hpp"

namespace fs = std::filesystem;
using namespace korvendal;

namespace {

constexpr int kFilesPerEvent = 100;
constexpr std::int64_t kMtime = 1709460000;  // Sun, 03 Mar 2024 10:00:00 GMT
constexpr const char* kModified = "Sun, 03 Mar 2024 10:00:00 GMT";

struct Tree {
  fs::path root;
  std::vector<nextcloud::RemoteFile> files;
  std::unique_ptr<fakes::RcloneWebdav> server;
  config::Config config;
};

void touch(const fs::path& p, std::int64_t mtime = kMtime) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "x";
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(p.c_str(), tv);
}

// N files in N/100 event folders; the cache holds every one of them, current.
Tree& tree(int n) {
  static std::map<int, Tree> trees;
  auto it = trees.find(n);
  if (it != trees.end()) return it->second;
  Tree& t = trees[n];
  const char* base = std::getenv("KV_BENCH_DIR");
  t.root = fs::path(base ? base : "/var/tmp") / fmt::format("kv-bench-storage-fill-{}", n);
  fs::remove_all(t.root);
  std::vector<records::StoredEntry> entries;
  for (int e = 0; e < n / kFilesPerEvent; ++e) {
    const std::string folder = fmt::format("Gottesdienste/{:04}-{:02}-{:02} Gottesdienst {}",
                                           2000 + e / 336, 1 + e / 28 % 12, 1 + e % 28, e);
    fs::create_directories(t.root / "remote" / folder);
    fs::create_directories(t.root / "cache" / folder);
    for (int f = 0; f < kFilesPerEvent; ++f) {
      const std::string name = f == 0 ? "info.json" : fmt::format("{:02} Teil.mp3", f);
      const std::string key = folder + "/" + name;
      touch(t.root / "remote" / key);
      touch(t.root / "cache" / key);
      entries.push_back({key, 1, 1000, 1, std::string(kModified)});
      t.files.push_back({key, std::string(kModified), 1});
    }
  }
  cache::CacheIndex index(t.root / "cache", std::move(entries));
  if (!index.save()) throw std::runtime_error("index");
  auto server = fakes::RcloneWebdav::start((t.root / "remote").string(), "anna", "geheim");
  if (!server) throw std::runtime_error(server.error());
  t.server = std::move(*server);
  t.config.nextcloud = {t.server->base_url(), "anna", std::string("geheim")};
  t.config.event_types = {{"Gottesdienste", "Gottesdienste", "", config::ViewMode::Month}};
  t.config.cache.path = (t.root / "cache").string();
  t.config.cache.upper_limit_bytes = 1ull << 40;
  t.config.cache.lower_limit_bytes = 0;
  if (!config::save_config(t.config, t.root / "config.json")) throw std::runtime_error("config");
  return t;
}

void BM_FillNothingToDownload(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  std::string last;
  for (auto _ : state) {
    cache::fill_cache(t.root / "config.json",
                      [&](cache::LogLevel, std::string line) { last = std::move(line); });
  }
  const std::string want = fmt::format(
      "Cache-Füllung fertig: 0 Datei(en), 0 Bytes; 0 verdrängt; {} Einträge.", state.range(0));
  if (last != want) state.SkipWithError(last.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same run with the listing taken from memory: index load, the current
// checks, touches, eviction planning and the index save.
void BM_FillStepsAfterListing(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  cache::FillPeers peers;
  peers.walk = [&](const std::string&)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    return t.files;
  };
  peers.download = [](const nextcloud::RemoteFile&,
                      const fs::path&) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    throw std::runtime_error("nothing should be downloaded");
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  for (auto _ : state) {
    cache::fill_with(t.config, peers, [](cache::LogLevel, std::string) {});
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Parts of the steps, to see where the time goes.
void BM_Part_IndexLoad(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cache::CacheIndex::read(t.root / "cache").value());
}
void BM_Part_IndexSave(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  auto index = cache::CacheIndex::read(t.root / "cache").value();
  for (auto _ : state) {
    if (!index.save()) throw std::runtime_error("save");
  }
}
void BM_Part_SortNewestFirst(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto files = t.files;
    cache::sort_newest_first(files);
    benchmark::DoNotOptimize(files);
  }
}
void BM_Part_CurrentChecksAndTouches(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  auto index = cache::CacheIndex::read(t.root / "cache").value();
  for (auto _ : state) {
    for (const auto& f : t.files) {
      if (!index.is_current(f.path, f.size, f.modified)) throw std::runtime_error("not current");
      index.touch(f.path);
    }
  }
}

// The listing alone: the cache walk over rclone (one PROPFIND per folder).
void BM_Part_WalkOverRclone(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  auto client = nextcloud::client_new(t.config.nextcloud.server_url, 3);
  if (!client) throw std::runtime_error("client");
  for (auto _ : state) {
    std::vector<nextcloud::RemoteFile> files;
    if (!nextcloud::walk_cache_files(**client, "anna", "geheim", "Gottesdienste", files, 5) ||
        files.size() != t.files.size()) {
      throw std::runtime_error("walk");
    }
  }
}

}  // namespace

BENCHMARK(BM_Part_WalkOverRclone)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Part_IndexLoad)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Part_IndexSave)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Part_SortNewestFirst)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Part_CurrentChecksAndTouches)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_FillNothingToDownload)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_FillStepsAfterListing)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

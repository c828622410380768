// A cache fill with nothing to download over an index of N current entries:
// end to end against rclone's WebDAV server (listing included), and the steps
// after the listing alone. 10,000 against 50,000 shows how it scales. And a fill of an empty
// cache with 1,000 × 64 KiB against `curl` fetching the same files from the same server and
// `sync`, in one run.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "cache/filler.hpp"
#include "cache/folder.hpp"
#include "cache/index.hpp"
#include "config/config.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "support/cache_fill.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace korvendal;

namespace {

// N is divided by this, so the benchmark arguments have to be multiples of 100: 10,000 gives 100
// folders. A remainder would be dropped, and the entry count expected in BM_FillNothingToDownload
// would no longer match.
constexpr int kFilesPerEvent = 100;
// The same instant as kModified below, once for the file system and once as text. The server
// derives its date from the file's mtime and the index stores the text, so changing only one of
// them makes the cached files look outdated.
constexpr std::int64_t kMtime = 1709460000;  // Sun, 03 Mar 2024 10:00:00 GMT
constexpr const char* kModified = "Sun, 03 Mar 2024 10:00:00 GMT";

struct Tree {
  fs::path root;
  std::vector<nextcloud::RemoteFile> files;
  std::unique_ptr<fakes::RcloneWebdav> server;
  config::Config config;
};

void touch_time(const fs::path& p, std::int64_t mtime = kMtime) {
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(p.c_str(), tv);
}

// Writes exactly one byte, the size that the index entries and the listing in tree() state. The
// temporary stream is closed at the end of its statement, so the write cannot change the mtime
// that is set afterwards.
void touch(const fs::path& p, std::int64_t mtime = kMtime) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "x";
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(p.c_str(), tv);
}

// N files in N/100 event folders; the cache holds every one of them, current.
Tree& tree(int n) {
  // Built once per n and kept until the process ends, since the benchmarks share the trees.
  // References into a std::map stay valid when other sizes are inserted, so callers may hold on to
  // theirs.
  static std::map<int, Tree> trees;
  auto it = trees.find(n);
  if (it != trees.end()) return it->second;
  Tree& t = trees[n];
  const char* base = std::getenv("KV_BENCH_DIR");
  t.root = fs::path(base ? base : "/var/tmp") / fmt::format("kv-bench-storage-fill-{}", n);
  fs::remove_all(t.root);
  std::vector<records::StoredEntry> entries;
  for (int e = 0; e < n / kFilesPerEvent; ++e) {
    // Gives each event its own valid date by using 28 days in every month, 336 a year. For e =
    // 499: year 2000 + 1, month 1 + 17 % 12 = 6, day 1 + 23 = 24, so "2001-06-24 Gottesdienst
    // 499".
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
      // Path, date text and size agree with the index entry above, which is what lets is_current
      // hold for every file.
      t.files.push_back({key, std::string(kModified), 1});
    }
  }
  cache::CacheIndex index(t.root / "cache", std::move(entries));
  // Has to be on the disk before any benchmark runs, because they read the index from the cache
  // folder.
  if (!index.save()) throw std::runtime_error("index");
  auto server = fakes::RcloneWebdav::start((t.root / "remote").string(), "anna", "geheim");
  if (!server) throw std::runtime_error(server.error());
  t.server = std::move(*server);
  t.config.nextcloud = {t.server->base_url(), "anna", std::string("geheim")};
  t.config.event_types = {{"Gottesdienste", "Gottesdienste", "", config::ViewMode::Month}};
  t.config.cache.path = (t.root / "cache").string();
  // 1 TiB, far above the few bytes stored here, so the size limit gives no cause for eviction and
  // the fill can report "0 verdrängt".
  t.config.cache.upper_limit_bytes = 1ull << 40;
  t.config.cache.lower_limit_bytes = 0;
  // fill_cache takes the path of this file, while fill_with gets t.config directly; both therefore
  // run with the same settings.
  if (!config::save_config(t.config, t.root / "config.json")) throw std::runtime_error("config");
  return t;
}

void BM_FillNothingToDownload(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  std::string last;
  for (auto _ : state) {
    // Each log line replaces the one before, so after the loop `last` holds the closing line of
    // the final run.
    cache::fill_cache(t.root / "config.json",
                      [&](cache::LogLevel, std::string line) { last = std::move(line); });
  }
  // The full text is compared, so a single download or eviction turns the result into an error.
  // The check stands after the loop and costs no measured time.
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
  // Ignores the folder asked for and returns a copy of the whole list. That fits only because the
  // config has a single event type; the copying is part of the measured time.
  peers.walk = [&](const std::string&)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    return t.files;
  };
  // Every file is current, so a call here means that the current check went wrong; throwing keeps
  // that from passing as a slow run.
  peers.download = [](const nextcloud::RemoteFile&,
                      const fs::path&) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    throw std::runtime_error("nothing should be downloaded");
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  for (auto _ : state) {
    korvendal::testing::fill_with(t.config, peers, [](cache::LogLevel, std::string) {});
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
    // Sorts a new copy each round; otherwise later rounds would get an already sorted list, and
    // t.files would change for the other benchmarks. The copy is included in the time.
    auto files = t.files;
    cache::sort_newest_first(files);
    benchmark::DoNotOptimize(files);
  }
}
void BM_Part_CurrentChecksAndTouches(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  // Loaded once, outside the timing. The touches pile up in this object and are not saved, so the
  // index on the disk stays as it was.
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
    // Starts empty each round, so the size comparison below counts the files of this walk alone.
    std::vector<nextcloud::RemoteFile> files;
    if (!nextcloud::walk_cache_files(**client, "anna", "geheim", "Gottesdienste", files, 5) ||
        files.size() != t.files.size()) {
      throw std::runtime_error("walk");
    }
  }
}

// 1,000 files of 64 KiB in ten events (and their trigger files) on rclone's WebDAV server,
// nothing in the cache yet.
struct Fresh {
  fs::path root;
  std::vector<std::string> keys;
  std::unique_ptr<fakes::RcloneWebdav> server;
  config::Config config;
};

// Built on the first call only. The server sits behind a unique_ptr, so it keeps its address when
// the finished object is handed over.
Fresh& fresh() {
  static Fresh f = [] {
    Fresh t;
    const char* base = std::getenv("KV_BENCH_DIR");
    t.root = fs::path(base ? base : "/var/tmp") / "kv-bench-storage-fill-fresh";
    fs::remove_all(t.root);
    std::string block(64 << 10, '\0');
    for (int e = 0; e < 10; ++e) {
      const std::string folder = fmt::format("Gottesdienste/2024-03-{:02} Gottesdienst", e + 1);
      fs::create_directories(t.root / "remote" / folder);
      // The event's trigger file: it marks the folder as an event, and is cached too.
      std::ofstream(t.root / "remote" / folder / "Gottesdienst.json") << "{}";
      touch_time(t.root / "remote" / folder / "Gottesdienst.json");
      t.keys.push_back(folder + "/Gottesdienst.json");
      for (int i = 0; i < 100; ++i) {
        const std::string key = fmt::format("{}/{:02} Teil.mp3", folder, i + 1);
        // Changes one byte in 64 so that files differ without refilling the block. Only the low 8
        // bits are kept: e = 2, i = 3, k = 64 gives 70. With e = 0 the product is 0, so the first
        // event's files are all alike.
        for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(e * i + k);
        std::ofstream(t.root / "remote" / key, std::ios::binary) << block;
        touch_time(t.root / "remote" / key);
        t.keys.push_back(key);
      }
    }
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
  }();
  return f;
}

void sync_all() {
  if (auto r = util::run_process("sync", {}); !r || !r->success()) throw std::runtime_error("sync");
}

// Uses the steady clock, which does not jump when the system time is adjusted.
double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each round fills the empty cache (then `sync`, so that both end with the files on the disk)
// and fetches the same files with one `curl` (one connection, as the fill keeps one) into an
// empty folder, then `sync`; in turns first. Counters: speed_ratio_min/median/max = the time
// of curl + sync ÷ the fill's (above 1: the fill is faster).
void BM_FillFresh_vs_curl_sync(benchmark::State& state) {
  Fresh& t = fresh();
  const fs::path cache = t.root / "cache";
  const fs::path fetched = t.root / "curl";
  std::vector<std::string> curl_args = {"-sS", "-f", "--create-dirs", "-u", "anna:geheim"};
  for (const std::string& key : t.keys) {
    std::string url = t.server->base_url() + "/remote.php/dav/files/anna/";
    // Spaces are the only characters in these keys that need escaping; slashes must stay as path
    // separators. "01 Teil.mp3" becomes "01%20Teil.mp3". Keys with umlauts or "#" would need more
    // than this.
    for (const char c : key) url += c == ' ' ? std::string("%20") : std::string(1, c);
    // Each -o belongs to the URL after it, and all pairs go to one process, which lets curl reuse
    // its connection.
    curl_args.insert(curl_args.end(), {"-o", (fetched / key).string(), url});
  }
  std::string last;
  const auto ours = [&] {
    cache::fill_cache(t.root / "config.json", [&](cache::LogLevel, std::string line) {
      if (std::getenv("KV_BENCH_LOG")) fmt::print(stderr, "{}\n", line);
      last = std::move(line);
    });
    sync_all();
  };
  const auto curl = [&] {
    auto r = util::run_process("curl", curl_args);
    if (!r || !r->success()) throw std::runtime_error("curl");
    sync_all();
  };
  std::vector<double> ratios;
  // The order alternates so that neither side always profits from files the other has just brought
  // into the page cache. In 9 rounds the fill goes first 5 times.
  bool ours_first = true;
  for (auto _ : state) {
    fs::remove_all(cache);
    if (auto made = cache::create_cache_folder(cache); !made)
      throw std::runtime_error(made.error());
    fs::remove_all(fetched);
    // Writes out what the setup and the deletions left pending; otherwise the side that runs first
    // would pay for it in its own sync.
    sync_all();
    double t_ours = 0;
    double t_curl = 0;
    if (ours_first) {
      t_ours = seconds(ours);
      t_curl = seconds(curl);
    } else {
      t_curl = seconds(curl);
      t_ours = seconds(ours);
    }
    ours_first = !ours_first;
    // Only the fill's time is reported as the benchmark's time; curl's enters through the ratio
    // alone. If curl takes 3 s and the fill 2 s, the ratio is 1.5.
    state.SetIterationTime(t_ours);
    ratios.push_back(t_curl / t_ours);
    // 1010 is ten events with 100 audio files and one trigger file each. Only the start is
    // compared, as the rest of the line carries further figures.
    if (!last.starts_with("Cache-Füllung fertig: 1010 Datei(en)")) {
      state.SkipWithError(last.c_str());
      break;
    }
  }
  // front() and back() need at least one element.
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["speed_ratio_min"] = ratios.front();
  // With 9 rounds this is index 4, the true middle; an even number of rounds would give the upper
  // of the two middle values.
  state.counters["speed_ratio_median"] = ratios[ratios.size() / 2];
  state.counters["speed_ratio_max"] = ratios.back();
  fs::remove_all(fetched);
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
// Real time, because the CPU time of this process would leave out the waiting for the server.
BENCHMARK(BM_FillNothingToDownload)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// UseManualTime goes with SetIterationTime in the loop: without it, the clean-up and the curl run
// would be counted too.
BENCHMARK(BM_FillFresh_vs_curl_sync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_FillStepsAfterListing)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// The whole copy job (listing, cache, staging, copy, flush and, where configured, SHA-256 read
// back from the device) of an event already in the cache, against `cp -r` and `sync`.
//
// BM_CopyJob: a 1 GiB event (8 × 128 MiB) with checksum verification against `cp`, `sync`
// and `openssl dgst -sha256` of both trees (the same SHA-256 code the job uses). Two
// directions: cache on disk → stick on tmpfs, and cache on tmpfs → stick on disk.
//
// BM_CopyJob_vs_cp: albums of many small files (2,000 × 64 KiB, 10,000 × 4 KiB), cache on
// tmpfs, stick on disk, measured side by side in one run: each iteration runs the job and
// `cp -r` + `sync -f` (with verification also `sha256sum` of both trees, read back after the
// caches are dropped), one after the other and in turns first. The time of an iteration is
// the job's; the counters ratio_min, ratio_median and ratio_max give job ÷ reference, and
// job_ms_… and ref_ms_… the same spread of each side's milliseconds.
//
// The listing comes from rclone serving the cache folder itself, so the files are not held
// twice. Before each run the page cache is dropped where the machine allows it (root,
// writable /proc/sys/vm/drop_caches), so that the disk side is read from the disk; the
// counter caches_dropped says whether it was. The staging folder goes before each run, so
// that every run stages every file.
//
// Folders: KV_BENCH_DISK (default /var/tmp) and KV_BENCH_TMPFS (default /dev/shm).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/index.hpp"
#include "config/config.hpp"
#include "copyjob/copyjob.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "nextcloud/walks.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace korvendal;

namespace {

// One album: how many files of what size, and the event folder they lie in.
struct Shape {
  int files;
  std::size_t size;
};
constexpr Shape kLarge{8, std::size_t{128} << 20};  // 8 × 128 MiB = 1 GiB
constexpr Shape kSmallShapes[] = {{2000, 64u << 10}, {10000, 4u << 10}};
constexpr const char* kEvent = "Gottesdienste/2024-03-10 Abend";
constexpr const char* kAlbum = "2024-03-10 Abend";

fs::path base(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return fs::path(v && *v ? v : fallback);
}

void run(const std::string& program, const std::vector<std::string>& args) {
  auto r = util::run_process(program, args);
  if (!r || !r->success()) throw std::runtime_error(program + " failed");
}

void sync_all() {
  run("sync", {});
}

// Writes back and drops the page cache; false where the machine does not allow it.
bool drop_caches() {
  sync_all();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

std::string name_of(const Shape& shape, int i) {
  return shape.files < 100 ? fmt::format("{:02} Aufnahme.mp3", i + 1)
                           : fmt::format("{:05} Aufnahme.mp3", i + 1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A cache folder with the event's files, an index that knows them as current,
// and rclone serving that folder.
struct Setup {
  Shape shape;
  fs::path cache;
  fs::path stick;
  fs::path config;
  std::unique_ptr<fakes::RcloneWebdav> server;

  Setup(const fs::path& cache_base, const fs::path& stick_base, Shape s, bool verify) : shape(s) {
    const std::string tag = fmt::format("{}x{}", shape.files, shape.size);
    cache = cache_base / ("kv-bench-copyjob-cache-" + tag);
    stick = stick_base / ("kv-bench-copyjob-stick-" + tag);
    fs::create_directories(cache / kEvent);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(std::min<std::size_t>(shape.size, 8u << 20) / 8);
    for (int i = 0; i < shape.files; ++i) {
      const fs::path f = cache / kEvent / name_of(shape, i);
      if (fs::exists(f) && fs::file_size(f) == shape.size) continue;
      std::ofstream out(f, std::ios::binary | std::ios::trunc);
      for (std::size_t left = shape.size; left > 0;) {
        for (auto& w : block) w = rng();
        const std::size_t n = std::min(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    auto started = fakes::RcloneWebdav::start(cache.string(), "anna", "geheim");
    if (!started) throw std::runtime_error(started.error());
    server = std::move(*started);

    config::Config c;
    c.nextcloud.server_url = server->base_url();
    c.nextcloud.username = "anna";
    c.nextcloud.app_password = "geheim";
    c.cache.path = cache.string();
    c.verify_checksum = verify;
    config = cache.parent_path() / fmt::format("kv-bench-copyjob-config-{}.json", tag);
    if (!config::save_config(c, config)) throw std::runtime_error("config");

    // Record the files as the listing shows them, so the job takes them from the cache.
    auto client = nextcloud::client_new(server->base_url(), 3);
    if (!client) throw std::runtime_error("client");
    auto listed = nextcloud::list_files(**client, "anna", "geheim", kEvent, 5);
    if (!listed || listed->size() != static_cast<std::size_t>(shape.files)) {
      throw std::runtime_error("listing");
    }
    auto index = cache::CacheIndex::read(cache).value();
    for (const auto& f : *listed) index.record(f.path, f.size, f.modified);
    if (!index.save()) throw std::runtime_error("index");
    sync_all();
  }

  ~Setup() {
    server.reset();
    std::error_code ec;
    fs::remove_all(stick, ec);
  }

  void set_verify(bool verify) {
    auto c = config::load_config(config).value();
    c.verify_checksum = verify;
    if (!config::save_config(c, config)) throw std::runtime_error("config");
  }

  // An empty stick and no staged files, with nothing of an earlier run owed to the disk.
  void reset() {
    fs::remove_all(stick);
    fs::create_directories(stick);
    fs::remove_all(cache / "copy-staging");
    sync_all();
  }

  // One whole job; throws unless it ended "Fertig".
  void copy() const {
    records::CopyStatus status;
    std::mutex mutex;
    copyjob::CopyContext ctx;
    ctx.config_path = config;
    ctx.update_status = [&](const copyjob::StatusEdit& edit) {
      std::lock_guard lock(mutex);
      edit(status);
    };
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.rollback = std::make_shared<std::atomic<bool>>(false);
    copyjob::run_copy_job({kEvent, stick.string(), kAlbum, false, {}}, ctx);
    if (status.last_error) throw std::runtime_error(*status.last_error);
    if (status.current != fmt::format("Fertig: {}", kAlbum)) throw std::runtime_error("not done");
  }
};

Setup& setup(bool cache_on_tmpfs) {
  const fs::path disk = base("KV_BENCH_DISK", "/var/tmp");
  const fs::path tmpfs = base("KV_BENCH_TMPFS", "/dev/shm");
  if (cache_on_tmpfs) {
    static Setup s(tmpfs, disk, kLarge, true);
    return s;
  }
  static Setup s(disk, tmpfs, kLarge, true);
  return s;
}

Setup& small_setup(int shape) {
  static std::unique_ptr<Setup> made[std::size(kSmallShapes)];
  if (!made[shape]) {
    made[shape] =
        std::make_unique<Setup>(base("KV_BENCH_TMPFS", "/dev/shm"),
                                base("KV_BENCH_DISK", "/var/tmp"), kSmallShapes[shape], false);
  }
  return *made[shape];
}

void BM_CopyJob(benchmark::State& state) {
  Setup& s = setup(state.range(0) != 0);
  bool dropped = true;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    dropped = drop_caches() && dropped;
    state.ResumeTiming();
    s.copy();
  }
  state.SetBytesProcessed(state.iterations() * kLarge.files *
                          static_cast<std::int64_t>(kLarge.size));
  state.counters["caches_dropped"] = dropped ? 1 : 0;
}

void BM_Reference_cp_sync_openssl(benchmark::State& state) {
  Setup& s = setup(state.range(0) != 0);
  const fs::path target = s.stick / kAlbum;
  std::vector<std::string> sum_args = {"dgst", "-sha256", "--"};
  for (int i = 0; i < kLarge.files; ++i) {
    const std::string name = name_of(kLarge, i);
    sum_args.push_back((s.cache / kEvent / name).string());
    sum_args.push_back((target / name).string());
  }
  const std::vector<std::string> cp_args = {"-r", "--", (s.cache / kEvent).string(),
                                            target.string()};
  bool dropped = true;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    dropped = drop_caches() && dropped;
    state.ResumeTiming();
    run("cp", cp_args);
    sync_all();
    run("openssl", sum_args);
  }
  state.SetBytesProcessed(state.iterations() * kLarge.files *
                          static_cast<std::int64_t>(kLarge.size));
  state.counters["caches_dropped"] = dropped ? 1 : 0;
}

// `cp -r` of the event folder and a flush of the stick's file system; with `verify`, the
// caches dropped (not counted) and `sha256sum` of both trees.
double reference(const Setup& s, bool verify, bool& dropped) {
  const fs::path album = s.stick / kAlbum;
  std::vector<std::vector<std::string>> sum_args;
  if (verify) {
    // A few thousand names per run stay far below the limit of an argument list.
    constexpr int kPerRun = 2000;
    for (int from = 0; from < s.shape.files; from += kPerRun) {
      std::vector<std::string> args = {"--"};
      for (int i = from; i < s.shape.files && i < from + kPerRun; ++i) {
        args.push_back((s.cache / kEvent / name_of(s.shape, i)).string());
        args.push_back((album / name_of(s.shape, i)).string());
      }
      sum_args.push_back(std::move(args));
    }
  }
  auto start = std::chrono::steady_clock::now();
  run("cp", {"-r", "--", (s.cache / kEvent).string(), album.string()});
  run("sync", {"-f", "--", s.stick.string()});
  double seconds = seconds_since(start);
  if (verify) {
    dropped = drop_caches() && dropped;
    start = std::chrono::steady_clock::now();
    for (const auto& args : sum_args) run("sha256sum", args);
    seconds += seconds_since(start);
  }
  return seconds;
}

double whole_job(const Setup& s) {
  const auto start = std::chrono::steady_clock::now();
  s.copy();
  return seconds_since(start);
}

void BM_CopyJob_vs_cp(benchmark::State& state) {
  Setup& s = small_setup(static_cast<int>(state.range(0)));
  const bool verify = state.range(1) != 0;
  s.set_verify(verify);
  std::vector<double> ratios;
  std::vector<double> jobs;
  std::vector<double> refs;
  bool job_first = true;
  bool dropped = true;
  for (auto _ : state) {
    double job = 0;
    double ref = 0;
    for (int turn = 0; turn < 2; ++turn) {
      s.reset();
      dropped = drop_caches() && dropped;
      if ((turn == 0) == job_first) {
        job = whole_job(s);
      } else {
        ref = reference(s, verify, dropped);
      }
    }
    job_first = !job_first;
    state.SetIterationTime(job);
    ratios.push_back(job / ref);
    jobs.push_back(job * 1000);
    refs.push_back(ref * 1000);
  }
  // min, median and max of each: the job's and the reference's milliseconds, and their ratio.
  const auto spread = [&](std::vector<double>& v, const std::string& name) {
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_median"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
  };
  spread(ratios, "ratio");
  spread(jobs, "job_ms");
  spread(refs, "ref_ms");
  state.counters["caches_dropped"] = dropped ? 1 : 0;
  state.SetBytesProcessed(state.iterations() * s.shape.files *
                          static_cast<std::int64_t>(s.shape.size));
  state.SetLabel(
      fmt::format("{} × {} KiB{}", s.shape.files, s.shape.size >> 10, verify ? ", verified" : ""));
}

}  // namespace

// Argument: 0 = cache on disk, stick on tmpfs; 1 = cache on tmpfs, stick on disk.
BENCHMARK(BM_CopyJob)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Reference_cp_sync_openssl)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
// Arguments: the album (0 = 2,000 × 64 KiB, 1 = 10,000 × 4 KiB), verification (0, 1). Seven
// rounds each: the machine is shared, and the median of seven stands a few slow ones.
BENCHMARK(BM_CopyJob_vs_cp)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

// A 1 GiB event already in the cache, copied by the copy job with checksum
// verification onto a folder on another file system, against `cp`, `sync` and
// `openssl dgst -sha256` of both trees (the same SHA-256 code the job uses). Two
// directions: cache on disk → stick on tmpfs, and cache on tmpfs → stick on disk. The
// listing comes from rclone serving the cache folder itself, so the files are not held
// twice. Before each run the page cache is dropped where the machine allows it (root,
// writable /proc/sys/vm/drop_caches), so that the disk side is read from the disk; the
// counter caches_dropped says whether it was.
//
// Folders: KV_BENCH_DISK (default /var/tmp) and KV_BENCH_TMPFS (default /dev/shm).
#include <benchmark/benchmark.h>

#include <atomic>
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

constexpr int kFiles = 8;
constexpr std::size_t kFileSize = 128u << 20;  // 8 × 128 MiB = 1 GiB
constexpr const char* kEvent = "Gottesdienste/2024-03-10 Abend";
constexpr const char* kAlbum = "2024-03-10 Abend";

fs::path base(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return fs::path(v && *v ? v : fallback);
}

void sync_all() {
  if (auto r = util::run_process("sync", {}); !r || !r->success()) throw std::runtime_error("sync");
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

// A cache folder with the event's files, an index that knows them as current,
// and rclone serving that folder.
struct Setup {
  fs::path cache;
  fs::path stick;
  fs::path config;
  std::unique_ptr<fakes::RcloneWebdav> server;

  Setup(const fs::path& cache_base, const fs::path& stick_base) {
    cache = cache_base / "kv-bench-copyjob-cache";
    stick = stick_base / "kv-bench-copyjob-stick";
    fs::create_directories(cache / kEvent);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(kFileSize / 8);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path f = cache / kEvent / fmt::format("{:02} Aufnahme.mp3", i + 1);
      if (fs::exists(f) && fs::file_size(f) == kFileSize) continue;
      for (auto& w : block) w = rng();
      std::ofstream out(f, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(block.data()), kFileSize);
    }
    auto s = fakes::RcloneWebdav::start(cache.string(), "anna", "geheim");
    if (!s) throw std::runtime_error(s.error());
    server = std::move(*s);

    config::Config c;
    c.nextcloud.server_url = server->base_url();
    c.nextcloud.username = "anna";
    c.nextcloud.app_password = "geheim";
    c.cache.path = cache.string();
    c.verify_checksum = true;
    config = cache.parent_path() / "kv-bench-copyjob-config.json";
    if (!config::save_config(c, config)) throw std::runtime_error("config");

    // Record the files as the listing shows them, so the job takes them from the cache.
    auto client = nextcloud::client_new(server->base_url(), 3);
    if (!client) throw std::runtime_error("client");
    auto listed = nextcloud::list_files(**client, "anna", "geheim", kEvent, 5);
    if (!listed || listed->size() != kFiles) throw std::runtime_error("listing");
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

  void reset_stick() {
    fs::remove_all(stick);
    fs::create_directories(stick);
    sync_all();
  }
};

Setup& setup(bool cache_on_tmpfs) {
  const fs::path disk = base("KV_BENCH_DISK", "/var/tmp");
  const fs::path tmpfs = base("KV_BENCH_TMPFS", "/dev/shm");
  if (cache_on_tmpfs) {
    static Setup s(tmpfs, disk);
    return s;
  }
  static Setup s(disk, tmpfs);
  return s;
}

void BM_CopyJob(benchmark::State& state) {
  Setup& s = setup(state.range(0) != 0);
  bool dropped = true;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_stick();
    dropped = drop_caches() && dropped;
    records::CopyStatus status;
    std::mutex mutex;
    copyjob::CopyContext ctx;
    ctx.config_path = s.config;
    ctx.update_status = [&](const copyjob::StatusEdit& edit) {
      std::lock_guard lock(mutex);
      edit(status);
    };
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.rollback = std::make_shared<std::atomic<bool>>(false);
    state.ResumeTiming();
    copyjob::run_copy_job({kEvent, s.stick.string(), kAlbum, false}, ctx);
    if (status.last_error) throw std::runtime_error(*status.last_error);
    if (status.current != fmt::format("Fertig: {}", kAlbum)) throw std::runtime_error("not done");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
  state.counters["caches_dropped"] = dropped ? 1 : 0;
}

void BM_Reference_cp_sync_openssl(benchmark::State& state) {
  Setup& s = setup(state.range(0) != 0);
  const fs::path target = s.stick / kAlbum;
  std::vector<std::string> sum_args = {"dgst", "-sha256", "--"};
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("{:02} Aufnahme.mp3", i + 1);
    sum_args.push_back((s.cache / kEvent / name).string());
    sum_args.push_back((target / name).string());
  }
  const std::vector<std::string> cp_args = {"-r", "--", (s.cache / kEvent).string(),
                                            target.string()};
  bool dropped = true;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset_stick();
    dropped = drop_caches() && dropped;
    state.ResumeTiming();
    if (!util::run_process("cp", cp_args)->success()) throw std::runtime_error("cp");
    sync_all();
    if (!util::run_process("openssl", sum_args)->success()) throw std::runtime_error("openssl");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
  state.counters["caches_dropped"] = dropped ? 1 : 0;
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

// The way every copy writes onto a stick (mark, copy loop with its flushes, size check, with
// verification the SHA-256 read back from the device, renames, folders flushed, mark
// removed) against `cp` and `sync` (and `openssl dgst -sha256` of both trees where it
// verifies), measured side by side in one run: each iteration runs both, one after the other
// and in turns first, onto the same disk. Three shapes of an album: one file of 1 GiB,
// 20 × 50 MiB and 2,000 × 64 KiB, read from tmpfs; and, as the socket's `Copy` does it
// (verified), over the same album already on the stick: each new file beside its old one,
// then renamed over it, against `cp` over the old files.
//
// The time of an iteration is the copy's; the counters ratio_min, ratio_median and ratio_max
// give copy ÷ reference over the iterations (below 1: the copy is faster).
//
// Folders: KV_BENCH_TMPFS (default /dev/shm) for the sources, KV_BENCH_DISK (default
// /var/tmp) for the stick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "copyjob/stick_write.hpp"
#include "fsops/fsops.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace korvendal;

namespace {

constexpr const char* kAlbum = "Album";

struct Shape {
  int files;
  std::size_t size;
};
constexpr Shape kShapes[] = {{1, std::size_t{1} << 30}, {20, 50u << 20}, {2000, 64u << 10}};

fs::path base(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  return fs::path(v && *v ? v : fallback);
}

void run(const std::string& program, const std::vector<std::string>& args) {
  auto r = util::run_process(program, args);
  if (!r || !r->success()) throw std::runtime_error(program + " failed");
}

std::string name_of(int i) {
  return fmt::format("{:04} Aufnahme.mp3", i + 1);
}

// The sources of one shape in tmpfs, made once per process.
fs::path sources(const Shape& shape) {
  const fs::path dir = base("KV_BENCH_TMPFS", "/dev/shm") /
                       fmt::format("kv-bench-stick-{}x{}", shape.files, shape.size);
  if (fs::exists(dir / name_of(shape.files - 1))) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937_64 rng(shape.files);
  std::vector<std::uint64_t> block(std::min<std::size_t>(shape.size, 8u << 20) / 8);
  for (int i = 0; i < shape.files; ++i) {
    std::ofstream out(dir / name_of(i), std::ios::binary | std::ios::trunc);
    for (std::size_t left = shape.size; left > 0;) {
      for (auto& w : block) w = rng();
      const std::size_t n = std::min(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  return dir;
}

// An empty stick folder (`over`: holding the album already), with nothing of an earlier run
// owed to the disk.
fs::path fresh_stick(const fs::path& src, const Shape& shape, bool over) {
  const fs::path stick = base("KV_BENCH_DISK", "/var/tmp") / "kv-bench-stick";
  fs::remove_all(stick);
  fs::create_directories(stick);
  if (over) {
    fs::create_directories(stick / kAlbum);
    for (int i = 0; i < shape.files; ++i) {
      fs::copy_file(src / name_of(i), stick / kAlbum / name_of(i));
    }
  }
  run("sync", {});
  return stick;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double stick_write(const fs::path& src, const Shape& shape, bool verify, bool over) {
  const fs::path stick = fresh_stick(src, shape, over);
  const auto start = std::chrono::steady_clock::now();
  auto source = fsops::ConfinedDir::open(src);
  auto root = fsops::ConfinedDir::open(stick);
  auto target = fsops::ConfinedDir::open(stick);
  if (!source || !root || !target) throw std::runtime_error("open");
  std::vector<fsops::CopyPair> pairs;
  for (int i = 0; i < shape.files; ++i)
    pairs.push_back({name_of(i), fmt::format("{}/{}", kAlbum, name_of(i))});
  const auto target_dir = std::make_shared<const fsops::ConfinedDir>(std::move(*target));
  auto write =
      copyjob::StickWrite::begin({std::make_shared<const fsops::ConfinedDir>(std::move(*root)),
                                  target_dir, "", stick.string()},
                                 pairs, std::string(kAlbum), {});
  if (!write) throw std::runtime_error(write.error());
  const std::atomic<bool> cancel{false};
  auto report = fsops::copy_files(write->writes(), *source, *target_dir, cancel, {}, verify);
  if (!report) throw std::runtime_error("copy failed: " + fsops::failure_text(report.error()));
  if (!report->errors.empty()) throw std::runtime_error(report->errors.front());
  auto checked = copyjob::verify_written(write->writes(), *source, *target_dir,
                                         report->source_sha256, verify, {}, cancel, {});
  if (!checked.errors.empty()) throw std::runtime_error(checked.errors.front());
  if (auto placed = write->put_in_place(std::vector<bool>(pairs.size(), true))) {
    throw std::runtime_error(*placed);
  }
  if (!write->unmark()) throw std::runtime_error("unmark");
  return seconds_since(start);
}

double reference(const fs::path& src, const Shape& shape, bool verify, bool over) {
  const fs::path stick = fresh_stick(src, shape, over);
  const fs::path album = stick / kAlbum;
  fs::create_directories(album);
  std::vector<std::string> cp_args = {"--"};
  std::vector<std::string> dgst_args = {"dgst", "-sha256", "--"};
  for (int i = 0; i < shape.files; ++i) {
    cp_args.push_back((src / name_of(i)).string());
    dgst_args.push_back((src / name_of(i)).string());
  }
  cp_args.push_back(album.string() + "/");
  for (int i = 0; i < shape.files; ++i) dgst_args.push_back((album / name_of(i)).string());
  const auto start = std::chrono::steady_clock::now();
  run("cp", cp_args);
  run("sync", {});
  if (verify) run("openssl", dgst_args);
  return seconds_since(start);
}

void BM_StickWrite_vs_cp_sync(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const bool verify = state.range(1) != 0;
  const bool over = state.range(2) != 0;
  const fs::path src = sources(shape);
  std::vector<double> ratios;
  bool copy_first = true;
  for (auto _ : state) {
    double copy = 0;
    double ref = 0;
    if (copy_first) {
      copy = stick_write(src, shape, verify, over);
      ref = reference(src, shape, verify, over);
    } else {
      ref = reference(src, shape, verify, over);
      copy = stick_write(src, shape, verify, over);
    }
    copy_first = !copy_first;
    state.SetIterationTime(copy);
    ratios.push_back(copy / ref);
  }
  fs::remove_all(base("KV_BENCH_DISK", "/var/tmp") / "kv-bench-stick");
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_max"] = ratios.back();
  state.SetBytesProcessed(state.iterations() * shape.files * static_cast<std::int64_t>(shape.size));
  state.SetLabel(fmt::format("{} × {} KiB{}{}", shape.files, shape.size >> 10,
                             verify ? ", verified" : "", over ? ", over the album" : ""));
}

}  // namespace

// Nine rounds each: the machine is shared, and the median of nine stands a few slow ones.
BENCHMARK(BM_StickWrite_vs_cp_sync)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0}})
    ->Args({2, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);

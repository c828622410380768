// Copy with verification (one read → hash → write pass, then a read-back of
// every target from the device) against `cp`, `sync` and `sha256sum` of the
// same files, on the same disk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fsops/fsops.hpp"
#include "fsops/path_forms.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace korvendal;

namespace {

constexpr int kFiles = 16;
// 67,108,864 bytes, so the 16 files make 1 GiB per iteration.
constexpr std::size_t kFileSize = 64u << 20;

// Prepares the sources on the first call and keeps them on disk, so later runs find them there.
// KV_BENCH_DIR chooses the disk that is measured.
const fs::path& bench_root() {
  static const fs::path root = [] {
    const char* base = std::getenv("KV_BENCH_DIR");
    fs::path p = fs::path(base ? base : "/var/tmp") / "kv-bench-storage-copy";
    fs::create_directories(p / "src");
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(kFileSize / 8);
    for (int i = 0; i < kFiles; ++i) {
      fs::path f = p / "src" / fmt::format("{:02} Aufnahme.mp3", i + 1);
      // A file of the right size is kept without looking at its content. The generator advances
      // only for files that are written, so a single file made anew gets the first block of the
      // sequence, whichever number it has.
      if (fs::exists(f) && fs::file_size(f) == kFileSize) continue;
      for (auto& w : block) w = rng();
      std::ofstream out(f, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(block.data()), kFileSize);
    }
    // Writes the new sources out now, so that their write-back does not fall into a timed section.
    util::run_process("sync", {});
    return p;
  }();
  return root;
}

// The names have to match those written in bench_root, "01 Aufnahme.mp3" to "16 Aufnahme.mp3".
std::vector<std::string> source_names() {
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back(fmt::format("{:02} Aufnahme.mp3", i + 1));
  return names;
}

// Called with the timer paused. The sync settles the deletion and other pending writes before the
// next copy is timed.
void reset_target(const fs::path& dst) {
  fs::remove_all(dst);
  fs::create_directories(dst);
  util::run_process("sync", {});
}

void BM_CopyVerify(benchmark::State& state) {
  const fs::path root = bench_root();
  const fs::path dst = root / "dst";
  std::vector<fsops::CopyPair> pairs;
  for (auto& n : source_names()) pairs.push_back({n, "Album/" + n});
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    state.PauseTiming();
    reset_target(dst);
    state.ResumeTiming();
    auto report = fsops::copy_files(pairs, root / "src", dst, cancel, {});
    // A returned report can still list errors for single files, so both are checked. Throwing ends
    // the run, and a failed copy never yields a speed.
    if (!report || !report->errors.empty()) throw std::runtime_error("copy failed");
    if (!fsops::check_sizes(pairs, root / "src", dst).empty()) throw std::runtime_error("sizes");
    // Takes the source hashes gathered during the copy, so the copy has to come first.
    auto errors = fsops::verify_checksums(pairs, root / "src", dst, report->source_sha256);
    if (!errors.empty()) throw std::runtime_error("checksums");
  }
  // Counts each file once, although it is also read back; the reference counts the same way, so
  // the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}

void BM_CopyVerify_Reference_cp_sync_sha256sum(benchmark::State& state) {
  const fs::path root = bench_root();
  const fs::path dst = root / "dst";
  std::vector<std::string> cp_args = {"--"};
  std::vector<std::string> sum_args = {"--"};
  for (auto& n : source_names()) {
    cp_args.push_back((root / "src" / n).string());
    sum_args.push_back((root / "src" / n).string());
    // Sources and targets are both hashed, 32 files in all. sha256sum only prints the sums here;
    // the reference measures the work and compares nothing.
    sum_args.push_back((dst / "Album" / n).string());
  }
  cp_args.push_back((dst / "Album").string() + "/");
  for (auto _ : state) {
    state.PauseTiming();
    reset_target(dst);
    // cp with several sources needs an existing folder as its target, and reset_target leaves dst
    // empty.
    fs::create_directories(dst / "Album");
    state.ResumeTiming();
    if (!util::run_process("cp", cp_args)->success()) throw std::runtime_error("cp");
    if (!util::run_process("sync", {})->success()) throw std::runtime_error("sync");
    if (!util::run_process("sha256sum", sum_args)->success()) throw std::runtime_error("sha256sum");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}

}  // namespace

// Both run with the same settings, and by wall time, because the reference does its work in child
// processes.
BENCHMARK(BM_CopyVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CopyVerify_Reference_cp_sync_sha256sum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

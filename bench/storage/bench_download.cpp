// Download of one 512 MiB file from rclone's WebDAV server over loopback,
// against `curl -o` of the same file; and the resident memory a 1 GiB download adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache/download.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "nextcloud/client.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace korvendal;

namespace {

// 536,870,912 bytes. Both downloaders are measured on this one file.
constexpr std::size_t kSize = 512u << 20;

struct Peer {
  fs::path root;
  std::unique_ptr<fakes::RcloneWebdav> server;
};

// Sets up the file and the server once. The file stays on disk and is written again only if it is
// missing or has another size. Only "remote" is served, so the downloads into "local" beside it
// never show up on the server.
Peer& peer() {
  static Peer p = [] {
    const char* base = std::getenv("KV_BENCH_DIR");
    Peer out;
    out.root = fs::path(base ? base : "/var/tmp") / "kv-bench-storage-download";
    fs::create_directories(out.root / "remote/Gottesdienste");
    const fs::path file = out.root / "remote/Gottesdienste/Aufnahme.wav";
    if (!fs::exists(file) || fs::file_size(file) != kSize) {
      std::mt19937_64 rng(7);
      std::vector<std::uint64_t> block(kSize / 8);
      for (auto& w : block) w = rng();
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(block.data()), kSize);
    }
    auto server = fakes::RcloneWebdav::start((out.root / "remote").string(), "anna", "geheim");
    if (!server) throw std::runtime_error(server.error());
    out.server = std::move(*server);
    return out;
  }();
  return p;
}

// Each download starts without an old target and with earlier writes already on disk, so neither
// side pays for the other's. Removing a file that does not exist is no error, which covers the
// first round.
void fresh_target(const fs::path& target) {
  fs::remove(target);
  util::run_process("sync", {});
}

// The benchmark keeps a single time per iteration, but here each iteration holds two downloads, so
// each is timed separately. steady_clock does not jump when the system time is set.
std::chrono::duration<double> timed(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - t0;
}

// Each iteration downloads the file once with download_file and once with
// curl, alternating which goes first, so that load on the machine hits both
// alike. Counters: MB/s of each and their ratio.
void BM_Download_vs_curl(benchmark::State& state) {
  Peer& p = peer();
  const fs::path target = p.root / "local/Aufnahme.wav";
  // curl -o does not create missing folders.
  fs::create_directories(target.parent_path());
  auto client = nextcloud::client_new(p.server->base_url(), 3);
  if (!client) throw std::runtime_error("client");
  const std::string url =
      p.server->base_url() + "/remote.php/dav/files/anna/Gottesdienste/Aufnahme.wav";
  auto ours = [&] {
    auto n = cache::download_file(**client, "anna", "geheim", "Gottesdienste/Aufnahme.wav", target);
    // The byte count has to match in full, so a shortened download cannot pass as a fast one.
    if (!n || *n != kSize) throw std::runtime_error("download");
  };
  auto curl = [&] {
    // With -f an HTTP error makes curl exit with a failure; otherwise it would save the error page
    // and report success.
    auto r =
        util::run_process("curl", {"-sS", "-f", "-u", "anna:geheim", "-o", target.string(), url});
    if (!r || !r->success()) throw std::runtime_error("curl");
  };
  double t_ours = 0;
  double t_curl = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      // With ours_first true, k = 0 runs download_file and k = 1 runs curl. After the flip k = 0
      // gives true == false, so curl goes first and download_file second.
      const bool run_ours = (k == 0) == ours_first;
      state.PauseTiming();
      fresh_target(target);
      state.ResumeTiming();
      (run_ours ? t_ours : t_curl) += timed(run_ours ? std::function<void()>(ours) : curl).count();
    }
    ours_first = !ours_first;
  }
  // Megabytes of 1,000,000 bytes: ten iterations are 5,368.7 MB, and 5 s spent in download_file
  // would give about 1,074 MB/s.
  const double mb = static_cast<double>(kSize) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = mb / t_ours;
  state.counters["curl_MBps"] = mb / t_curl;
  // Above 1 means download_file was faster; 2 means it took half of curl's time.
  state.counters["ratio"] = t_curl / t_ours;
}

// Takes the field with its colon, such as "VmRSS:". For the line "VmRSS:    1234 kB" the rest is "
// 1234 kB"; stoull skips the blanks and stops at the unit, giving 1234. A field that is not there
// gives 0.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

// The download streams: one 1 GiB file (sparse at the source) should raise the peak resident
// memory by little. Counter: rss_growth_KiB (the test used to require below 16 MiB).
void BM_DownloadMemory(benchmark::State& state) {
  const char* base = std::getenv("KV_BENCH_DIR");
  const fs::path root = fs::path(base ? base : "/var/tmp") / "kv-bench-download-memory";
  // Clears what an interrupted run may have left behind.
  fs::remove_all(root);
  fs::create_directories(root / "remote");
  fs::create_directories(root / "local");
  { std::ofstream f(root / "remote/big.wav", std::ios::binary); }
  fs::resize_file(root / "remote/big.wav", 1ull << 30);
  auto server = fakes::RcloneWebdav::start((root / "remote").string(), "anna", "geheim");
  if (!server) throw std::runtime_error(server.error());
  auto client = nextcloud::client_new((*server)->base_url(), 1);
  if (!client) throw std::runtime_error("client");
  std::uint64_t growth = 0;
  for (auto _ : state) {
    fs::remove(root / "local/big.wav");
    // Read before the peak is reset, so that growth is measured from the state just ahead of the
    // download. Both values are for this process alone and leave out the rclone server.
    const std::uint64_t before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak (VmHWM) to the current RSS
    auto n = cache::download_file(**client, "anna", "geheim", "big.wav", root / "local/big.wav");
    // Has to be read straight after the download, before anything else in this process can raise
    // the peak.
    const std::uint64_t peak = status_kib("VmHWM:");
    if (!n || *n != 1ull << 30) throw std::runtime_error("download");
    // Keeps the largest growth, so with more iterations the worst one would be reported.
    growth = std::max(growth, peak - before);
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(growth);
  fs::remove_all(root);
}

}  // namespace

// Registered first and therefore run first, before peer() may allocate its 512 MiB block of random
// data in the same process.
BENCHMARK(BM_DownloadMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Download_vs_curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

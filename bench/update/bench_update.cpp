// The local update check reads the program file whole and hashes it once; this measures that
// against `sha256sum` on the same file, and the install (backup, staging copy, fsync, rename).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/core.h>

#include "update/install.hpp"
#include "update/package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvendal;

// A temporary update folder with a program file and a manifest whose checksum matches it. The
// bytes also stay in memory for the install benchmark, and the folder goes when the object does.
struct Folder {
  fs::path dir;
  std::string program;
  explicit Folder(std::size_t size) {
    // mkdtemp replaces the X's in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::chmod(dir.c_str(), 0755);
    program.resize(size);
    // The fixed seed gives the same bytes in every run, which keeps runs comparable. The loop
    // fills whole groups of 8 bytes; sizes in full MiB leave no rest.
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const auto v = rng();
      std::memcpy(program.data() + i, &v, 8);
    }
    std::ofstream(dir / "korvendal", std::ios::binary) << program;
    std::ofstream(dir / "manifest.json")
        << fmt::format(R"({{"version":"9.9.9","sha256":"{}"}})", update::sha256_hex(program));
  }
  ~Folder() { fs::remove_all(dir); }
};

void BM_CheckLocalUpdate(benchmark::State& state) {
  Folder f(static_cast<std::size_t>(state.range(0)) << 20);
  const update::FolderPolicy policy{::geteuid()};
  for (auto _ : state) {
    auto r = update::check_local_update(f.dir, "0.0.40", policy);
    // The result can fail in two ways: the check returns an error, or it succeeds without finding
    // an update. Version 9.9.9 against 0.0.40 must find one.
    if (!r || !*r) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_CheckLocalUpdate)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_Sha256sumProgram(benchmark::State& state) {
  Folder f(static_cast<std::size_t>(state.range(0)) << 20);
  // Each round also pays for starting a shell and sha256sum, which weighs more at 16 MiB than at
  // 64.
  const std::string cmd = fmt::format("sha256sum '{}' > /dev/null", (f.dir / "korvendal").string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_Sha256sumProgram)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_InstallBinary(benchmark::State& state) {
  Folder f(static_cast<std::size_t>(state.range(0)) << 20);
  const fs::path target = f.dir / "installed";
  // Puts a file in place first, so that even the first round replaces an existing program.
  std::ofstream(target, std::ios::binary) << f.program;
  for (auto _ : state) {
    if (!update::install_binary(f.program, target)) state.SkipWithError("install failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_InstallBinary)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

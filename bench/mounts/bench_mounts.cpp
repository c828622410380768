// list_stick over a stick-like tree of 20,000 files (100 album folders of 200 files and some
// loose files), against `du -s --apparent-size -B1` on the same tree in the same run; the
// mount-table parser on a large table; and the clear of an interrupted copy's mark, which runs
// at start and at every mount, for the largest mark a copy writes, for a forged mark of that
// size naming only absent files over a full root, and for a mark of 1 MB that no copy could
// have written.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fsops/confined.hpp"
#include "fsops/fsops.hpp"
#include "mounts/copy_marker.hpp"
#include "mounts/mount_table.hpp"
#include "mounts/stick.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace korvendal;

namespace {

constexpr int kAlbums = 100;
constexpr int kFilesPerAlbum = 200;

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-stick-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    for (int a = 0; a < kAlbums; ++a) {
      const auto album = root_ / (std::to_string(2000 + a % 25) + "-0" + std::to_string(1 + a % 9) +
                                  "-1" + std::to_string(a % 10) + " Album " + std::to_string(a));
      fs::create_directories(album);
      for (int f = 0; f < kFilesPerAlbum; ++f) {
        const auto file = album / (std::to_string(f) + " Titel.mp3");
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // Sparse files: the listing reads only metadata.
        if (fd < 0 || ::ftruncate(fd, 1000 + 37 * f + a) != 0) std::abort();
        ::close(fd);
        ++files_;
      }
    }
  }
  ~Tree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  int files() const { return files_; }

 private:
  fs::path root_;
  int files_ = 0;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_ListStick(benchmark::State& state) {
  const std::string root = tree().root().string();
  for (auto _ : state) {
    auto r = mounts::list_stick(root);
    if (!r || r->size() != static_cast<std::size_t>(kAlbums)) state.SkipWithError("listing");
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = tree().files();
  state.SetItemsProcessed(state.iterations() * tree().files());
}
BENCHMARK(BM_ListStick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuApparentSize(benchmark::State& state) {
  const std::string root = tree().root().string();
  for (auto _ : state) {
    auto r = util::run_process("du", {"-s", "--apparent-size", "-B1", "--", root});
    if (!r || !r->success()) state.SkipWithError("du");
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = tree().files();
  state.SetItemsProcessed(state.iterations() * tree().files());
}
BENCHMARK(BM_DuApparentSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlanFreeSpace(benchmark::State& state) {
  auto entries = mounts::list_stick(tree().root().string()).value();
  for (auto _ : state) {
    auto plan = mounts::plan_free_space(entries, 100ull << 20, mounts::FreeStrategy::OldestEvent);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanFreeSpace);

void BM_ParseMounts(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "/dev/sd" + std::to_string(i) + " /run/media/korvendal/MY\\040STICK" +
            std::to_string(i) + " vfat rw,nosuid,nodev,relatime,fmask=0022 0 0\n";
  }
  for (auto _ : state) {
    auto e = mounts::parse_mounts(text);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseMounts);

// A stick of its own with `mark` as its copy mark and what `lay` puts there, both made anew
// for every clear.
void clear_mark(benchmark::State& state, const std::string& mark,
                const std::function<void(const fs::path& stick)>& lay) {
  std::string tmpl = (fs::temp_directory_path() / "kv-bench-mark-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const fs::path stick = tmpl;
  auto root = fsops::ConfinedDir::open(stick);
  if (!root) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    lay(stick);
    std::ofstream(stick / mounts::kCopyMarkerName, std::ios::binary | std::ios::trunc) << mark;
    state.ResumeTiming();
    auto cleared = mounts::clear_interrupted_copy(*root);
    if (!cleared || !*cleared) state.SkipWithError("clear");
    state.counters["removed"] = cleared && *cleared ? static_cast<double>((*cleared)->removed) : 0;
    benchmark::DoNotOptimize(cleared);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mark.size()));
  fs::remove_all(stick);
}

// The most a copy marks: 65,536 new files of a new album in a folder 64 levels down, all there.
void BM_ClearLargestMark(benchmark::State& state) {
  std::string folder;
  for (std::size_t i = 0; i < fsops::kMaxTreeDepth; ++i) folder += i == 0 ? "a" : "/a";
  std::string mark =
      R"({"folder":")" + folder + R"(","album":"Album","album_new":true,"created":[)";
  for (std::size_t i = 0; i < mounts::kMaxCopyFiles; ++i) {
    mark += (i == 0 ? "\"" : ",\"") + std::string("Album/") + std::to_string(i) + ".mp3\"";
  }
  mark += "]}";
  clear_mark(state, mark, [&folder](const fs::path& stick) {
    const fs::path album = stick / folder / "Album";
    fs::create_directories(album);
    for (std::size_t i = 0; i < mounts::kMaxCopyFiles; ++i) {
      const int fd = ::open((album / (std::to_string(i) + ".mp3")).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  });
  state.counters["files"] = static_cast<double>(mounts::kMaxCopyFiles);
}
BENCHMARK(BM_ClearLargestMark)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 1,000,060 bytes that no copy wrote: a folder 250,000 levels deep and 100,000 names. It names
// nothing, so the clear removes the mark alone.
void BM_ClearMarkNoCopyWrote(benchmark::State& state) {
  std::string mark = R"({"folder":")";
  for (int i = 0; i < 250'000; ++i) mark += "a/";
  mark += R"(","album":null,"album_new":false,"created":[)";
  for (int i = 0; i < 100'000; ++i) mark += i == 0 ? "\"ab\"" : ",\"ab\"";
  mark += "]}";
  mark.insert(mark.size() - 3, 1'000'060 - mark.size(), 'b');
  clear_mark(state, mark, [](const fs::path& stick) {
    fs::create_directories(stick / "Album");
    std::ofstream(stick / "Album" / "01.mp3") << "vom Benutzer";
  });
}
BENCHMARK(BM_ClearMarkNoCopyWrote)->Unit(benchmark::kMillisecond)->UseRealTime();

// A valid mark a stick may carry forged: the most names a copy marks, none of them there, over
// a root full of the user's files. The clear reads the root once and looks up no absent name
// (on FAT every such lookup reads the whole folder); the user's files all stay.
void BM_ClearForgedMarkOfAbsentNames(benchmark::State& state) {
  constexpr int kUserFiles = 20'000;
  std::string mark = R"({"folder":"","album":null,"album_new":false,"created":[)";
  for (std::size_t i = 0; i < mounts::kMaxCopyFiles; ++i) {
    mark += (i == 0 ? "\"" : ",\"") + std::string("fehlt ") + std::to_string(i) + ".mp3\"";
  }
  mark += "]}";
  clear_mark(state, mark, [](const fs::path& stick) {
    if (fs::exists(stick / "0 Eigen.mp3")) return;
    for (int i = 0; i < kUserFiles; ++i) {
      const int fd = ::open((stick / (std::to_string(i) + " Eigen.mp3")).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  });
  state.counters["names"] = static_cast<double>(mounts::kMaxCopyFiles);
  state.counters["root_entries"] = kUserFiles;
}
BENCHMARK(BM_ClearForgedMarkOfAbsentNames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// One event-list rebuild (filter, the shown rows, the model's replacement) at 20,000 events inside
// this process, and its Qt-free part. The rebuild as the user sees it, up to the frame on screen,
// and the window's start are measured through the real program by bench_gui_start.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.hpp"
#include "event_cache_fixture.hpp"
#include "gui/event_list.hpp"
#include "gui/window.hpp"

namespace {

using namespace korvendal;

std::filesystem::path fixture_path() {
  return std::filesystem::temp_directory_path() / fmt::format("kv-bench-gui-{}", ::getpid());
}

std::filesystem::path fixture_dir() {
  const auto dir = fixture_path();
  if (!std::filesystem::exists(dir / "events-cache.json")) {
    std::filesystem::create_directories(dir);
    (void)gui::testing::write_event_cache(dir / "events-cache.json", 20000);
  }
  return dir;
}

// One rebuild of the "all" view at 20,000 events: filter, the shown rows and the model's
// replacement, which compares them with the rows before (the same list every time: all alike).
void BM_RebuildEventList20000(benchmark::State& state) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  gui::ensure_application();
  const auto dir = fixture_dir();
  const auto cache = config::EventCache::load(dir / "events-cache.json");
  gui::AppWindow window;
  gui::GuiState gs;
  gs.type_names = {"Gottesdienste"};
  gs.type_events = {*cache.get("Gottesdienste")};
  gs.event_type_list = {{"Gottesdienste", "Gottesdienste", "", config::ViewMode::All}};
  gs.stick_names = {"a", "b", "c"};
  for (auto _ : state) gui::rebuild_event_rows(window, gs);
  state.counters["rows"] = static_cast<double>(window.event_rows()->count());
}
BENCHMARK(BM_RebuildEventList20000)->Unit(benchmark::kMillisecond);

// The Qt-free part of it alone: filter and the shown rows (their texts are made when read).
void BM_EventListView20000(benchmark::State& state) {
  const auto cache = config::EventCache::load(fixture_dir() / "events-cache.json");
  gui::logic::EventListState ls;
  ls.type_names = {"Gottesdienste"};
  ls.type_events = {*cache.get("Gottesdienste")};
  ls.event_type_list = {{"Gottesdienste", "Gottesdienste", "", config::ViewMode::All}};
  ls.stick_names = {"a", "b", "c"};
  for (auto _ : state) benchmark::DoNotOptimize(gui::logic::build_event_list_view(ls));
}
BENCHMARK(BM_EventListView20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(fixture_path(), ec);
  return 0;
}

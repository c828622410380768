// First frame (process start → first frameSwapped) of the window with 2,000 and 20,000 cached
// events against an empty Qt Quick window and against a Fusion ApplicationWindow with one of
// each control the main page shows, each started as a child process of this program in the same
// run; and one event-list rebuild (filter, sort, rows, model reset) at 20,000 events.
//
// The children run on the offscreen platform unless QT_QPA_PLATFORM says otherwise. Besides the
// first frame, a window child reports the first frame that shows the cached rows (they come
// with the first 300 ms tick, as at a real start).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "event_cache_fixture.hpp"
#include "gui/event_list.hpp"
#include "gui/run_gui.hpp"
#include "gui/service.hpp"
#include "gui/window.hpp"

extern char** environ;

namespace {

using namespace korvendal;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string self_path;

std::filesystem::path fixture_path(int events) {
  return std::filesystem::temp_directory_path() /
         fmt::format("kv-bench-gui-{}-{}", ::getpid(), events);
}

std::filesystem::path fixture_dir(int events) {
  const auto dir = fixture_path(events);
  if (!std::filesystem::exists(dir / "config.json")) {
    std::filesystem::create_directories(dir);
    const auto fx = gui::testing::write_event_cache(dir / "events-cache.json", events);
    (void)config::save_config(fx.config, dir / "config.json");
  }
  return dir;
}

// Runs this program as a child in `mode`; returns the nanoseconds from before the spawn to the
// child's first frame and to its first frame with rows (0 for the empty window).
std::pair<double, double> run_child(const std::string& mode, const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, 0};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args{self_path, "--child", mode, dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::int64_t start = now_ns();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  long long frame = 0, rows = 0;
  if (std::sscanf(out.c_str(), "%lld %lld", &frame, &rows) < 1) return {0, 0};
  return {static_cast<double>(frame - start), rows ? static_cast<double>(rows - start) : 0.0};
}

void first_frame(benchmark::State& state, const std::string& mode, int events) {
  const std::string dir = events ? fixture_dir(events).string() : std::string(".");
  double rows_total = 0;
  for (auto _ : state) {
    const auto [frame, rows] = run_child(mode, dir);
    if (frame <= 0) {
      state.SkipWithError("the child showed no frame");
      return;
    }
    state.SetIterationTime(frame / 1e9);
    rows_total += rows;
  }
  if (events)
    state.counters["rows_shown_ms"] = rows_total / 1e6 / static_cast<double>(state.iterations());
}

void BM_FirstFrameEmptyQuickWindow(benchmark::State& state) {
  first_frame(state, "empty", 0);
}
// The floor the window cannot go below with its toolkit: an ApplicationWindow in the Fusion
// style with one of each control the main page shows.
void BM_FirstFrameFusionControlsWindow(benchmark::State& state) {
  first_frame(state, "controls", 0);
}
void BM_FirstFrameWindowCached(benchmark::State& state) {
  first_frame(state, "window", static_cast<int>(state.range(0)));
}
BENCHMARK(BM_FirstFrameEmptyQuickWindow)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameFusionControlsWindow)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameWindowCached)
    ->Arg(2000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// One rebuild of the "all" view at 20,000 events: copy, filter, sort, rows and model reset.
void BM_RebuildEventList20000(benchmark::State& state) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  gui::ensure_application();
  const auto dir = fixture_dir(20000);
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

// The Qt-free part of it alone: filter, sort and rows.
void BM_EventListView20000(benchmark::State& state) {
  const auto cache = config::EventCache::load(fixture_dir(20000) / "events-cache.json");
  gui::logic::EventListState ls;
  ls.type_names = {"Gottesdienste"};
  ls.type_events = {*cache.get("Gottesdienste")};
  ls.event_type_list = {{"Gottesdienste", "Gottesdienste", "", config::ViewMode::All}};
  ls.stick_names = {"a", "b", "c"};
  for (auto _ : state) benchmark::DoNotOptimize(gui::logic::build_event_list_view(ls));
}
BENCHMARK(BM_EventListView20000)->Unit(benchmark::kMillisecond);

int child(const std::string& mode, const std::string& dir) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::int64_t frame = 0, rows = 0;
  auto report = [&] {
    std::printf("%lld %lld\n", static_cast<long long>(frame), static_cast<long long>(rows));
    std::fflush(stdout);
    std::_Exit(0);
  };
  if (mode == "empty" || mode == "controls") {
    gui::ensure_application();
    QQmlApplicationEngine engine;
    engine.loadData(
        mode == "empty"
            ? "import QtQuick\nWindow { width: 1024; height: 600; visible: true; color: "
              "\"#15181d\" }"
            : "import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\n"
              "ApplicationWindow { width: 1024; height: 600; visible: true; color: \"#15181d\"\n"
              "  ColumnLayout { Button { text: \"⟳ Aktualisieren\" } ComboBox { model: [\"2026\"] "
              "}\n"
              "    CheckBox { text: \"Für Autoradio optimieren\" }\n"
              "    ListView { model: 20; delegate: Text { text: index } } } }");
    auto* win = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    if (!win) return 1;
    QObject::connect(win, &QQuickWindow::frameSwapped, [&] {
      frame = now_ns();
      report();
    });
    return QGuiApplication::exec();
  }
  // The window as at a real start, with its config.json and cache in `dir` and no service.
  ::setenv("KORVENDAL_SOCKET", "/nonexistent/kv-bench.sock", 1);
  gui::set_gui_config_path(std::filesystem::path(dir) / "config.json");
  auto session = gui::GuiSession::start();
  if (!session) return 1;
  QQuickWindow* win = (*session)->quick_window();
  gui::AppWindow* app = &(*session)->window();
  QObject::connect(win, &QQuickWindow::frameSwapped, [&] {
    if (frame == 0) frame = now_ns();
    if (app->event_rows()->count() > 0) {
      rows = now_ns();
      report();
    }
  });
  (void)(*session)->run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  self_path = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  for (int n : {2000, 20000}) std::filesystem::remove_all(fixture_path(n), ec);
  return 0;
}

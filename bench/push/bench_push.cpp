// Push messages and the reload channel; with the test peers also the whole road of a burst of
// file-change messages over a WebSocket, and the event-list reload they trigger with a cold and
// a warm branch cache (20 year folders × 50 events served by rclone).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/holidays.hpp"
#include "nextcloud/listing.hpp"
#include "push/channel.hpp"
#include "push/client.hpp"
#include "push/message.hpp"

#ifdef KV_WITH_FAKES
#include "fakes/fake_nextcloud.hpp"
#include "fakes/fake_notify_push.hpp"
#endif

namespace {

using namespace korvendal;

// The messages mix bare words, one with an argument, one padded with blanks and a newline, an
// error and one unknown text, so the figure is an average over these forms and not the speed of a
// single one.
void BM_ParsePushMessage(benchmark::State& state) {
  const std::string messages[] = {"authenticated",
                                  "notify_file 1234",
                                  "notify_activity",
                                  "  notify_storage_update\n",
                                  "err: Invalid credentials",
                                  "notify_notification {\"x\":1}",
                                  "etwas anderes"};
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& m : messages) benchmark::DoNotOptimize(push::parse_push_message(m));
    // Counts messages, not iterations: seven for each pass over the array.
    n += std::size(messages);
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParsePushMessage);

// A burst of notices and the listener folding it into one reload.
void BM_ReloadChannelBurst(benchmark::State& state) {
  const auto burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = push::reload_channel();
    // All notices are queued before the listener starts, so it finds the complete burst waiting.
    for (int i = 0; i < burst; ++i) tx.send();
    { push::ReloadSender last = std::move(tx); }
    int reloads = 0;
    // The listener runs on this thread, so it has to return by itself. That is why the block above
    // moves the sender into a local and destroys it first: no sender is left that could still
    // send. Whether 1,000 or 100,000 notices were queued, the callback has to run exactly once.
    push::reload_listener(std::move(rx), [&] { ++reloads; });
    if (reloads != 1) state.SkipWithError("burst not folded");
  }
  state.counters["notices/s"] =
      benchmark::Counter(static_cast<double>(burst) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReloadChannelBurst)->Arg(1000)->Arg(100000);

#ifdef KV_WITH_FAKES

// From the connection to the last of 10,000 notices on the channel.
void BM_PushNoticesOverWebSocket(benchmark::State& state) {
  // Used both for the number of messages scripted and for the number awaited on the channel; the
  // two have to agree for the wait to end.
  constexpr int kMessages = 10'000;
  fakes::FakeNotifyPush server;
  std::vector<fakes::PushStep> steps = {fakes::PushStep::login()};
  for (int i = 0; i < kMessages; ++i) steps.push_back(fakes::PushStep::text("notify_file 4711"));
  steps.push_back(fakes::PushStep::silence());
  for (auto _ : state) {
    // Each iteration starts a new client thread, so each one hands the server the script again.
    server.add_connection(steps);
    auto [tx, rx] = push::reload_channel();
    // Shared between this thread, which sets it, and the client thread, which is given it as its
    // signal to stop.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    push::PushClientOptions options;
    options.log = [](std::string_view) {};
    // The thread gets its own copy of the sender; the flag, the options and the server are
    // captured by reference and have to outlive it.
    std::thread client([&, tx = tx] {
      push::push_thread(server.url(), "anna", "AppPw-kx93-Qq2L", stop, tx, options);
    });
    while (rx.pending() < static_cast<std::size_t>(kMessages)) std::this_thread::yield();
    *stop = true;
    // The join has to come before the iteration ends: the thread refers to locals of this body,
    // and destroying a std::thread that is still joinable terminates the program. It lies inside
    // the loop, so the client's shutdown is timed too.
    client.join();
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushNoticesOverWebSocket)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// 20 years of 50 events make 1,000 event folders, the number BM_EventListReload checks for. The
// files are complete before the server starts, and a failed start leaves the pointer null.
struct Tree {
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int y = 2006; y <= 2025; ++y) {
      for (int e = 0; e < 50; ++e) {
        const auto dir = root / "Gottesdienste" / std::to_string(y) /
                         fmt::format("{}-03-{:02} Abend {}", y, e % 28 + 1, e);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "Abend.json") << "{}";
        std::ofstream(dir / "01 Predigt.mp3") << "x";
      }
    }
    auto s = fakes::RcloneWebdav::start(root.string(), "anna", "geheim");
    if (s) server = std::move(*s);
  }
  ~Tree() {
    // Dropped before the folder it serves is deleted.
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  std::unique_ptr<fakes::RcloneWebdav> server;
};

// One event-list run of the window: Arg 0 with an empty branch cache (every branch walked),
// Arg 1 with a fresh one (the 18 older years come from the cache).
void BM_EventListReload(benchmark::State& state) {
  // Static, so both arguments run against the same tree and server.
  static Tree tree;
  if (!tree.server) return state.SkipWithError("rclone did not start");
  // A fixed clock, 1 June 2025 at midnight, keeps the age of the cache the same whatever day the
  // benchmark runs.
  const std::int64_t now = config::days_from_civil(2025, 6, 1) * 86400;
  const std::vector<config::EventType> types = {{"GD", "Gottesdienste", "", {}}};
  config::EventCache warm;
  auto client = std::move(*nextcloud::client_new(tree.server->base_url(), 3));
  std::vector<std::vector<event::EventFolder>> results;
  // An untimed run that fills the warm cache. Its clock stands at now and that of the timed runs
  // at now + 60, so the cached entries are one minute old there.
  nextcloud::nc_list_event_folders(*client, "anna", "geheim", types, {"GD"}, 2025, warm, results,
                                   [now] { return now; });
  std::size_t events = 0;
  for (auto _ : state) {
    // Each iteration works on its own copy, so nothing a run stores can warm the next one. With
    // Arg 1 the copying of the warm cache is part of the time.
    config::EventCache cache = state.range(0) == 0 ? config::EventCache{} : warm;
    results.clear();
    nextcloud::nc_list_event_folders(*client, "anna", "geheim", types, {"GD"}, 2025, cache, results,
                                     [now] { return now + 60; });
    // Only one event type is selected, so its events are in the first list.
    events = results[0].size();
  }
  // A reload that loses events would look faster than it is; 20 × 50 = 1,000 have to arrive.
  if (events != 1000) state.SkipWithError("events missing");
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_EventListReload)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();

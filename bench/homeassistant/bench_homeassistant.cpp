// Reading WebSocket frames: the dashboard answer, and frames that are skipped.
#include <benchmark/benchmark.h>

#include <string>

#include "homeassistant/homeassistant.hpp"
#include "homeassistant/json_members.hpp"

namespace ha = korvendal::homeassistant;

namespace {

// JSON text is built in memory before timing starts, so only parsing and reading are measured,
// with no socket or file involved. Both benchmarks parse the frame anew on each pass and pick the
// same four members; the first goes on to build a list from the last of them. Throughput is
// reported in bytes, from the frame length times the passes.
std::string answer(int dashboards) {
  std::string s = R"({"id":1,"type":"result","success":true,"result":[)";
  for (int i = 0; i < dashboards; ++i) {
    if (i > 0) s += ',';
    s +=
        R"({"id":"d)" + std::to_string(i) + R"(","url_path":"dashboard-)" + std::to_string(i) +
        R"(","title":"Dashboard )" + std::to_string(i) +
        R"(","icon":"mdi:view-dashboard","mode":"storage","require_admin":false,"show_in_sidebar":true})";
  }
  return s + "]}";
}

// The path of one answer frame: check, pick id/type/success/result, build the list.
void BM_AnswerFrame(benchmark::State& state) {
  const std::string frame = answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = ha::JsonDocument::parse(frame);
    // The values come back in the order of the names asked for, which is why m[3] below is the
    // result array.
    const auto m = doc->members({"id", "type", "success", "result"});
    auto list = ha::dashboards_from_result(m[3]);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_AnswerFrame)->Arg(10)->Arg(1000);

// An unrelated event frame that is read and dropped.
void BM_SkippedEventFrame(benchmark::State& state) {
  std::string frame = R"({"id":7,"type":"event","event":{"data":[)";
  for (int i = 0; i < 2000; ++i)
    frame += (i ? "," : "") + std::string(R"({"entity_id":"sensor.x","state":"21.5"})");
  frame += "]}}";
  for (auto _ : state) {
    auto doc = ha::JsonDocument::parse(frame);
    // Of these four names the event frame has only id and type at its top level.
    const auto m = doc->members({"id", "type", "success", "result"});
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_SkippedEventFrame);

}  // namespace

BENCHMARK_MAIN();

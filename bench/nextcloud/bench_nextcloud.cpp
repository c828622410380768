// Multistatus parsing speed, and listing a 2,000-folder tree from rclone over loopback with
// our walk next to `rclone lsf -R` on the same server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "nextcloud/multistatus.hpp"
#include "nextcloud/walks.hpp"
#include "util/process.hpp"

#ifdef KV_WITH_RCLONE
#include "fakes/fake_nextcloud.hpp"
#endif

namespace {

using namespace korvendal;

// Builds the whole answer in memory, one file response per entry. The text depends only on the
// number of entries, so every run parses the same bytes.
std::string multistatus(int entries) {
  std::string xml =
      R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">)";
  for (int i = 0; i < entries; ++i) {
    // For i = 8 the folder ends in "Abend%208", the file is "Predigt%20Teil%201.mp3" (8 % 7 = 1),
    // the length is 1000008 and the etag is f778 (8 × 7919 = 63352 in hex). The quotes around the
    // etag are written as entities, so the parser has to decode them.
    xml += fmt::format(
        "<d:response><d:href>/remote.php/dav/files/anna/Gottesdienste/2024/"
        "2024-03-10%20Abend%20{}/Predigt%20Teil%20{}.mp3</d:href><d:propstat><d:prop>"
        "<d:getlastmodified>Tue, 15 Dec 2026 10:00:00 GMT</d:getlastmodified>"
        "<d:getcontentlength>{}</d:getcontentlength><d:resourcetype/>"
        "<d:getetag>&quot;{:x}&quot;</d:getetag><d:getcontenttype>audio/mpeg</d:getcontenttype>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n",
        i, i % 7, 1000000 + i, i * 7919);
  }
  xml += "</d:multistatus>";
  return xml;
}

void BM_ParseMultistatus10k(benchmark::State& state) {
  const std::string xml = multistatus(10'000);
  for (auto _ : state) {
    auto entries = nextcloud::parse_multistatus(xml);
    // A parser that drops or doubles entries would give a meaningless speed, so the count has to
    // match the number generated.
    if (!entries || entries->size() != 10'000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
  state.counters["entries/s"] = benchmark::Counter(
      10'000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMultistatus10k)->Unit(benchmark::kMillisecond);

#ifdef KV_WITH_RCLONE

// 20 year folders × 100 event folders, each with a trigger file and two recordings.
struct Tree {
  // Lays out the files first and then starts the server on them. A server that does not start
  // leaves the pointer null, and a failed obscure leaves the password empty; the benchmarks test
  // for both and skip themselves instead of ending the program.
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int y = 0; y < 20; ++y) {
      for (int e = 0; e < 100; ++e) {
        // Days repeat after 28 folders, but the trailing number keeps the names apart: e = 2 gives
        // "2000-03-03 Abend 2" and e = 30 gives "2000-03-03 Abend 30".
        const auto dir = root / "Baum" / fmt::format("{}", 2000 + y) /
                         fmt::format("{}-03-{:02} Abend {}", 2000 + y, e % 28 + 1, e);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "Abend.json") << "{}";
        std::ofstream(dir / "01 Predigt.mp3") << "x";
        std::ofstream(dir / "02 Lied.mp3") << "y";
      }
    }
    auto s = fakes::RcloneWebdav::start(root.string(), "anna", "geheim");
    if (s) server = std::move(*s);
    // rclone expects the value of --webdav-pass in its obscured form, not as plain text.
    auto obscured = util::run_process("rclone", {"obscure", "geheim"});
    if (obscured && obscured->success()) obscured_password = obscured->out_text();
  }
  ~Tree() {
    // The server goes before the folder it serves is deleted. The removal takes an error_code, so
    // a failure to delete does not throw out of the destructor.
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  std::unique_ptr<fakes::RcloneWebdav> server;
  std::string obscured_password;
};

// Shared by the three benchmarks below: built on the first call, ahead of any timed loop, and
// removed at normal program exit.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_WalkFiles2000Folders(benchmark::State& state) {
  auto& t = tree();
  if (!t.server) return state.SkipWithError("rclone did not start");
  std::size_t files = 0;
  for (auto _ : state) {
    // A new client for each iteration, so its setup is part of the time and no walk reuses the
    // client of the one before.
    auto client = nextcloud::client_new(t.server->base_url(), 3);
    auto listed = nextcloud::list_files(**client, "anna", "geheim", "Baum", 5);
    if (!listed) return state.SkipWithError(listed.error().to_string().c_str());
    files = listed->size();
  }
  state.counters["files"] = static_cast<double>(files);
  // 2,021 is the 2,000 event folders, the 20 year folders and "Baum" itself. It has to follow the
  // loops in Tree if the shape of the tree changes.
  state.counters["folders/s"] = benchmark::Counter(2021.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
// The server works in another process, so wall time is what counts; the CPU time of this process
// would leave out the waiting.
BENCHMARK(BM_WalkFiles2000Folders)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_WalkEvents2000Folders(benchmark::State& state) {
  auto& t = tree();
  if (!t.server) return state.SkipWithError("rclone did not start");
  std::size_t events = 0;
  for (auto _ : state) {
    auto client = nextcloud::client_new(t.server->base_url(), 3);
    // Declared inside the loop so that each walk fills an empty list; otherwise the count would
    // grow with every iteration.
    std::vector<event::EventFolder> out;
    if (!nextcloud::walk_events(**client, "anna", "geheim", "Baum", out, 4))
      return state.SkipWithError("walk failed");
    events = out.size();
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_WalkEvents2000Folders)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RcloneLsfRecursive(benchmark::State& state) {
  auto& t = tree();
  if (!t.server || t.obscured_password.empty()) return state.SkipWithError("rclone not ready");
  std::size_t lines = 0;
  for (auto _ : state) {
    // The empty config keeps the user's own remotes out of the run, and ":webdav:" defines the
    // remote from the flags alone. The URL ends in "Baum", so rclone lists the same subtree as the
    // walks above. Starting the process is part of the measured time.
    auto run = util::run_process(
        "rclone", {"lsf", "-R", "--config", "/dev/null", "--webdav-url",
                   t.server->base_url() + "/remote.php/dav/files/anna/Baum", "--webdav-user",
                   "anna", "--webdav-pass", t.obscured_password, ":webdav:"});
    if (!run || !run->success()) return state.SkipWithError("rclone lsf failed");
    // lsf prints folders as well as files, one per line: 20 years, 2,000 events and 6,000 files
    // make 8,020 lines here.
    lines = static_cast<std::size_t>(std::count(run->out.begin(), run->out.end(), '\n'));
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_RcloneLsfRecursive)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();

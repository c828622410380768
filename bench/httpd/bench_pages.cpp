// The pages of the site that grow with their data: the file browser over a large
// folder, the Nextcloud folder page of a large listing, the settings page with long
// lists, and one load → change → save of config.json under the lock.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "httpd/pages_files.hpp"
#include "httpd/pages_nextcloud.hpp"
#include "httpd/pages_settings.hpp"
#include "httpd/site_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvendal;

// Four benchmarks prepare their data first and then time only the building of an HTML page or one
// configuration edit. The folder browser and the configuration edit work on real files in a
// temporary directory, which they remove after the loop; the other two pages are rendered from
// structures in memory. Each page is built from scratch on every pass, and its data pointer goes
// to DoNotOptimize so that the work is not dropped.
fs::path temp_folder() {
  std::string templ = (fs::temp_directory_path() / "kv-bench-pages-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the writable buffer of templ,
  // which afterwards holds the real path.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return templ;
}

void BM_FileBrowserFolder(benchmark::State& state) {
  const fs::path root = temp_folder();
  const auto n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    // Every tenth entry is a directory: with n = 1000 that makes 100 directories and 900 one-byte
    // files.
    if (i % 10 == 0) {
      fs::create_directory(root / fmt::format("Ordner {:05}", i));
    } else {
      std::ofstream(root / fmt::format("Datei {:05} & Co.mp3", i)) << "x";
    }
  }
  std::size_t bytes = 0;
  // The root is opened once, outside the timing; each pass lists it again, so reading the
  // directory is part of the result.
  const auto top = fsops::ConfinedDir::open(root);
  for (auto _ : state) {
    auto entries = httpd::list_confined(*top, "");
    const std::string page = httpd::files_page_html("Cache", "cache", "", *entries);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["entries"] = n;
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * n);
  fs::remove_all(root);
}
BENCHMARK(BM_FileBrowserFolder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_NextcloudFolderPage(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<nextcloud::DavEntry> listing;
  nextcloud::DavEntry own;
  own.href = "/remote.php/dav/files/anna/Gottesdienste/";
  own.name = "Gottesdienste";
  own.is_collection = true;
  // The listing starts with the folder itself, as a WebDAV answer for a folder does, so it holds n
  // + 1 entries.
  listing.push_back(own);
  for (int i = 0; i < n; ++i) {
    nextcloud::DavEntry e;
    e.name = fmt::format("{}-01-07 So M Gottesdienst Nr. {}", 2000 + i % 30, i);
    // Three of four entries are folders: 3750 of 5000, with 1250 files between them.
    e.is_collection = i % 4 != 0;
    listing.push_back(std::move(e));
  }
  for (auto _ : state) {
    const std::string page = httpd::nc_folder_page_html("Gottesdienste", "anna", listing);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NextcloudFolderPage)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SettingsPage(benchmark::State& state) {
  config::Config c;
  for (int i = 0; i < 100; ++i) {
    c.event_types.push_back({fmt::format("Typ <{}>", i), fmt::format("/Pfad/{}", i), "^\\d{4}",
                             config::ViewMode::Year});
  }
  for (int i = 0; i < 300; ++i) {
    // The years run from 2000 to 2099 and repeat, so each date occurs three times among the 300
    // holidays.
    c.holidays.push_back(
        {fmt::format("Feiertag & {}", i), fmt::format("20{:02}-01-01", i % 100), i % 2 == 0});
  }
  for (auto _ : state) {
    const std::string page = httpd::settings_page_html(c, 2025);
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_SettingsPage)->Unit(benchmark::kMicrosecond);

void BM_ConfigChangeUnderLock(benchmark::State& state) {
  const fs::path dir = temp_folder();
  const fs::path file = dir / "config.json";
  config::Config c;
  for (int i = 0; i < 20; ++i) c.event_types.push_back({fmt::format("Typ {}", i), "/p", "", {}});
  (void)config::save_config(c, file);
  auto web = httpd::WebState::create("0", file, {});
  std::uint16_t port = 1;
  for (auto _ : state) {
    auto done =
        httpd::edit_config(*web, [&](config::Config& cfg) -> std::optional<httpd::Response> {
          // A new port on each pass makes the saved content differ from the one before; the 16-bit
          // counter wraps from 65535 to 0.
          cfg.https_port = port++;
          return std::nullopt;
        });
    if (!done) state.SkipWithError(done.error().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ConfigChangeUnderLock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// The cache fill: for each event type, newest events first, download what the
// cache does not hold in its current form while the cache stays within its
// upper limit; then evict, save the index and warn when the disk runs short.
// Everything is reported through the log sink the service provides.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/folder.hpp"
#include "cache/index.hpp"
#include "config/config.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/error.hpp"
#include "nextcloud/walks.hpp"

namespace korvendal::cache {

using records::LogLevel;
using LogSink = std::function<void(LogLevel level, std::string message)>;

struct FillOptions {
  nextcloud::ClientOptions client;         // time-outs, sleep, CA file of the run's client
  std::optional<std::string> search_path;  // where "df" is found; absent: PATH
  Clock clock;                             // the index's clock; empty: the system clock
  StickPlaces places;                      // where sticks are: no cache there
};

// One run, blocking until done. Waits while another fill (or the copy job's
// cache work) holds the cache folder.
void fill_cache(const std::filesystem::path& config_path, const LogSink& log,
                const FillOptions& options = {});

// What a run does outside the index, replaceable for tests and benchmarks.
struct FillPeers {
  // The files below an event type's folder (already without "/" at either end).
  std::function<std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError>(
      const std::string& root)>
      walk;
  std::function<std::expected<std::uint64_t, nextcloud::NextcloudError>(
      const nextcloud::RemoteFile& file, const std::filesystem::path& target)>
      download;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)> disk_free;
};

// Steps from the index load to the final line, for a configuration that has
// an app password and a built client, in the claimed cache folder. Takes no lock.
void fill_in(const ClaimedCache& cache, const config::Config& config, const FillPeers& peers,
             const LogSink& log, const Clock& clock = {});

// Newest path date first, then newest modification time; stable.
void sort_newest_first(std::vector<nextcloud::RemoteFile>& files);

}  // namespace korvendal::cache

#pragma once
// The remote update source: `manifest.json` and the program file under a base address.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"
#include "update/package.hpp"

namespace korvendal::update {

// The address without trailing "/", with "/test" appended for the channel "test".
std::string update_base_url(std::string_view channel, std::string_view address);

// Why `base` is no remote source the run may use: only https:// with a verified certificate
// is (root installs what it fetches). Nothing when it may be used. The address in the text has
// its password hidden.
std::optional<std::string> remote_source_problem(std::string_view base);

// How long one fetch (connection, redirects and transfer) may take: a server that trickles
// must not hold the run, and with it every later one, for as long as it trickles.
inline constexpr std::chrono::milliseconds kFetchTimeLimit = std::chrono::minutes(5);

struct RemoteOptions {
  // Trusted certificates instead of the system's store (a test's own CA).
  std::optional<std::string> ca_file;
  std::chrono::milliseconds fetch_time_limit = kFetchTimeLimit;
  // The run's own deadline: no fetch goes on past it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// What the remote source offered in one run.
struct RemoteOffer {
  // The source's manifest as read in this run; nothing when it could not be read.
  std::optional<records::Manifest> manifest;
  // true: it named a newer build, which was fetched, checked and stored; false: nothing newer;
  // or why the fetch failed.
  std::expected<bool, std::string> fetched = false;
};

// Fetches the manifest from `base` (at most kManifestMaxBytes); when it names a newer version
// than `current_version`, fetches the program file, checks its SHA-256 and stores the file and
// then the manifest text (as received) in `local_dir`, which must exist (see
// prepare_fetch_folder).
RemoteOffer fetch_remote_update(std::string_view base, const std::filesystem::path& local_dir,
                                std::string_view current_version, const FolderPolicy& policy = {},
                                const RemoteOptions& options = {});

}  // namespace korvendal::update

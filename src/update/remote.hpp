#pragma once
// The remote update source: `manifest.json` and the program file under a base address.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.hpp"
#include "records/records.hpp"
#include "update/package.hpp"

namespace korvendal::update {

// The address without trailing "/", with "/test" appended for the channel "test".
std::string update_base_url(std::string_view channel, std::string_view address);

// The configured source address as the run uses it, the base of its requests: https only
// (root installs what it fetches), parsed as the road parses a base address, every trailing "/"
// removed. The configuration's judge asks this.
std::expected<std::string, http::AddressError> parse_remote_address(std::string_view address);

// Why `base` is no remote source the run may use (parse_remote_address), as the run reports it;
// nothing when it may be used. The address in the text has its password hidden.
std::optional<std::string> remote_source_problem(std::string_view base);

// The pace every fetch must keep: a transfer that moves less than the floor over a whole
// window ends, so a server that trickles holds the run about a minute at most; an honest slow
// link goes on for as long as the run may fetch.
inline constexpr std::uint64_t kFetchFloor = 1024;  // bytes a second
inline constexpr std::chrono::milliseconds kFetchWindow = std::chrono::seconds(60);

// The largest build the run fetches: about four times the program as shipped (62 MB). A larger
// one is refused before it arrives where its size is named, and as it arrives where not; the
// fetch folder lies on the system's disk.
inline constexpr std::uint64_t kBuildMaxBytes = std::uint64_t{256} << 20;

struct RemoteOptions {
  // Trusted certificates instead of the system's store (a test's own CA).
  std::optional<std::string> ca_file;
  // The run's own deadline: no fetch goes on past it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The run's bound that deadline comes from, for the words of a fetch it ends.
  std::optional<std::chrono::minutes> run_limit;
  std::uint64_t max_build = kBuildMaxBytes;
  std::uint64_t floor = kFetchFloor;
  std::chrono::milliseconds window = kFetchWindow;
};

// What the remote source offered in one run.
struct RemoteOffer {
  // The source's manifest as read in this run; nothing when it could not be read.
  std::optional<records::Manifest> manifest;
  // true: it named a newer build, which was fetched, checked and stored; false: nothing newer;
  // or why the fetch failed.
  std::expected<bool, std::string> fetched = false;
  // How the build's download went when it went well: its size, the time and the rate.
  std::optional<std::string> transfer;
  // What was found in the fetch folder and removed (a part that was no regular file of its
  // own), however the fetch went.
  std::vector<std::string> notes;
};

// Fetches the manifest from `base` (at most kManifestMaxBytes); when it names a newer version
// than `current_version`, fetches the program file into `local_dir`, which must exist (see
// prepare_fetch_folder), checks its SHA-256 and stores it and then the manifest text (as
// received). The download is kept there under the build's SHA-256 until it is whole: a fetch
// that ends before (too slow, cut off, the run's deadline) says how much arrived and what is
// left, and the next one asks for the rest with a Range request, unless the part is whole
// already (then nothing is fetched); a server that sends the whole file again starts it anew,
// and a kept part that does not make the manifest's SHA-256 is fetched again whole. A build
// larger than `max_build`, and a part that filled the file system, are not kept; a part that
// is no regular file of its own is removed, never followed nor written through. Kept
// downloads of builds the manifest no longer names are removed: the folder keeps one at most.
RemoteOffer fetch_remote_update(std::string_view base, const std::filesystem::path& local_dir,
                                std::string_view current_version, const FolderPolicy& policy = {},
                                const RemoteOptions& options = {});

}  // namespace korvendal::update

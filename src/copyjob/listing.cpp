// The event's audio files as the server lists them, with distinct names for the staging
// folder.
#include <string_view>

#include <fmt/format.h>

#include "copyjob/job.hpp"
#include "nextcloud/walks.hpp"
#include "util/audio.hpp"

namespace korvendal::copyjob {

namespace {

constexpr std::uint32_t kWalkDepth = 5;

}  // namespace

std::optional<std::vector<AudioFile>> Job::list_audio_files(nextcloud::NcClient& client,
                                                            const config::Nextcloud& nc) {
  // A folder below the event that cannot be listed would leave its files out of an album
  // later called complete, so it fails the job too.
  nextcloud::WalkFailures failures;
  auto listed =
      nextcloud::list_files(client, nc.username, *nc.app_password,
                            nextcloud::trim_slashes(req_.event_path), kWalkDepth, &failures);
  // A cancel cuts the listing short: what it did not list is no failure.
  if (cancelled()) {
    cancelled_ending();
    return std::nullopt;
  }
  if (!listed) {
    fail(fmt::format("Kopieren: Dateiliste fehlgeschlagen: {}", listed.error().to_string()));
    return std::nullopt;
  }
  if (!failures.empty()) {
    const nextcloud::WalkFailure& f = failures.front();
    fail(fmt::format("Kopieren: Dateiliste fehlgeschlagen: {}: {}", f.path, f.error.to_string()));
    return std::nullopt;
  }

  std::vector<AudioFile> files;
  for (nextcloud::RemoteFile& rf : *listed) {
    if (!util::is_audio_name(rf.path)) continue;
    // One file no name here can hold does not keep the rest of the event off the stick.
    if (auto unusable = nextcloud::unusable_remote_path(rf.path)) {
      log(LogLevel::Warn, "Kopieren: Datei ausgelassen: " + *unusable);
      ++left_out_;
      continue;
    }
    const std::size_t slash = rf.path.rfind('/');
    std::string name = slash == std::string::npos ? rf.path : rf.path.substr(slash + 1);
    files.push_back({std::move(rf.path), std::move(name), {}, std::move(rf.modified), rf.size});
  }
  if (files.empty()) {
    fail("Kopieren: keine Audiodateien gefunden");
    return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const AudioFile& f : files) names.push_back(f.name);
  std::vector<std::string> distinct = distinct_names(names);
  for (std::size_t i = 0; i < files.size(); ++i) files[i].staging_name = std::move(distinct[i]);
  return files;
}

}  // namespace korvendal::copyjob

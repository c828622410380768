// The job's run from its start to the phase that ends it, and the questions every phase asks
// of the stick.
#include "copyjob/copyjob.hpp"

#include <exception>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "autoradio/autoradio.hpp"
#include "copyjob/job.hpp"
#include "mounts/read_only.hpp"

namespace korvendal::copyjob {

namespace fs = std::filesystem;

namespace {

// Ten pauses of 100 ms make removedmeanwhile wait about one second at most.
constexpr int kRemovalLookups = 10;
constexpr std::chrono::milliseconds kRemovalPause{100};

}  // namespace

// Takes the phases in order: clients, listing, room on the stick, staging, copying. When the
// listing or the staging reports failure, run returns without a word, so those phases must have
// recorded the ending themselves.
void Job::run() {
  const config::Config config =
      config::load_config(ctx_.config_path).value_or(config::Config::defaults());
  const config::Nextcloud& nc = config.nextcloud;
  if (!nc.app_password) return fail("Kopieren: Nextcloud nicht verbunden");

  // A cancel ends every wait for the server at once: the listing's requests as they run, the
  // pauses before another try of a download. A download under way is finished first.
  nextcloud::ClientOptions listing_options = ctx_.client;
  listing_options.cancelled = [this] { return cancelled(); };
  listing_options.cancel_transfers = true;
  // Copied while listing_options is still whole; it is moved into the first client below.
  nextcloud::ClientOptions download_options = listing_options;
  download_options.cancel_transfers = false;
  auto listing_client =
      nextcloud::client_new(nc.server_url, config.concurrency_limit, std::move(listing_options));
  if (!listing_client) {
    return fail(fmt::format("Kopieren: {}", listing_client.error().to_string()));
  }
  auto client =
      nextcloud::client_new(nc.server_url, config.concurrency_limit, std::move(download_options));
  if (!client) return fail(fmt::format("Kopieren: {}", client.error().to_string()));

  status([&](records::CopyStatus& s) {
    s.current = "Suche Dateien …";
    s.last_error.reset();
    s.done = 0;
    s.total = 0;
    s.active = true;
    ending(s);
  });
  log(LogLevel::Info, fmt::format("Kopieren gestartet: „{}“", req_.album));

  if (cancelled()) return cancelled_ending();
  const auto files = list_audio_files(**listing_client, nc);
  if (!files) return;
  listing_client->reset();  // its connections are not needed again
  const std::string album_dir = autoradio::album_dir_name(req_.album);
  const fs::path cache_dir = config.cache.path;
  const std::string staging_rel = "copy-staging/" + staging_folder_name(album_dir);
  // Nothing is downloaded for a stick that cannot take the event.
  const std::vector<fsops::CopyPair> pairs = stick_pairs(*files);
  {
    // The keys are views into the names held by `files`, which must outlive this map and stay
    // unchanged meanwhile.
    std::unordered_map<std::string_view, std::uint64_t> listed;
    for (const AudioFile& f : *files) listed.emplace(f.staging_name, f.size);
    // Nothing is staged yet, so the room is judged by the listed sizes. A source without a listed
    // size counts as 0 bytes.
    const auto refused = room_on_stick(pairs, [&](const fsops::CopyPair& p) {
      const auto it = listed.find(p.source);
      return it == listed.end() ? 0 : it->second;
    });
    if (refused) return fail(*refused);
  }
  if (!stage_files(**client, nc, *files, cache_dir, staging_rel)) return;
  copy_to_stick(config, pairs, album_dir);
}

// If the stick has been set read-only, that cause replaces the text of the failure passed in;
// otherwise the text goes back unchanged.
std::string Job::on_stick(std::string failure) const {
  if (!stick_set_read_only()) return failure;
  return fmt::format("Kopieren fehlgeschlagen: {}", mounts::kSetReadOnlyText);
}

// Looks before each pause and once more after the last, eleven times in all, so a removal that is
// noticed a little late still counts. Without a stick_removed callback the answer is false at
// once, with no waiting.
bool Job::removed_meanwhile() const {
  if (!ctx_.stick_removed) return false;
  for (int i = 0; i < kRemovalLookups; ++i) {
    if (stick_removed()) return true;
    sleep(kRemovalPause);
  }
  return stick_removed();
}

// The pairs are built from the staging names, which is why run can look up a pair's source among
// them to find its size.
std::vector<fsops::CopyPair> Job::stick_pairs(const std::vector<AudioFile>& files) const {
  std::vector<std::string> staged_names;
  staged_names.reserve(files.size());
  for (const AudioFile& f : files) staged_names.push_back(f.staging_name);
  return autoradio::copy_target_names(req_.album, autoradio::number_files(staged_names),
                                      req_.autoradio);
}

std::string stick_removed_text(std::string_view album) {
  return records::copy_stick_removed_text(album);
}

void run_copy_job(const CopyRequest& request, const CopyContext& context) {
  // Made outside the try block, so that the handlers can still call fail on it and an exception
  // from run ends as a failed job instead of reaching the caller.
  Job job(request, context);
  try {
    job.run();
  } catch (const std::exception& e) {
    job.fail(fmt::format("Kopieren: interner Fehler: {}", e.what()));
  } catch (...) {
    job.fail("Kopieren: interner Fehler");
  }
}

}  // namespace korvendal::copyjob

// Every file of the event into the cache (from the cache when current, else downloaded) and
// linked into the staging folder, under the cache folder's lock.
#include <unordered_set>

#include <fmt/format.h>

#include "cache/download.hpp"
#include "cache/folder.hpp"
#include "cache/lock.hpp"
#include "copyjob/job.hpp"
#include "copyjob/staging_prune.hpp"

namespace korvendal::copyjob {

namespace {

constexpr std::chrono::milliseconds kCacheBusyPause{50};

// The cache holds no regular file under the name: it is fetched.
bool absent_from_cache(const fsops::IoError& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::is_a_directory || fsops::is_link_error(ec) ||
         fsops::classify(ec) == fsops::Failure::NotRegular;
}

}  // namespace

bool Job::begin_cache_work() {
  for (;;) {
    auto lock = cache::try_lock_cache_dir();
    if (lock.owns_lock()) {
      cache_lock_ = std::move(lock);
      return true;
    }
    if (cancelled()) return false;
    sleep(kCacheBusyPause);
  }
}

// Saves the index (what it records is on disk, whatever ended the job) and hands the cache
// folder back. After a lost index, what the saved one does not know in the event's folder
// goes, as a fill would remove it; the job judged nothing else.
void Job::end_cache_work() {
  if (index_) {
    if (index_->save() && index_lost_ && cache_) {
      std::vector<std::string> keys;
      for (const auto& e : index_->entries()) keys.push_back(e.key);
      if (auto n = cache::remove_unknown_files(*cache_, keys, {}, req_.event_path); !n) {
        log(LogLevel::Warn, fmt::format("Cache: Dateien ohne Index-Eintrag nicht alle entfernt: {}",
                                        fsops::failure_text(n.error())));
      } else {
        for (const std::string& kept : n->kept) log(LogLevel::Warn, "Cache: " + kept);
        if (n->removed > 0) {
          log(LogLevel::Info,
              fmt::format("Cache: {} Datei(en) ohne Index-Eintrag entfernt", n->removed));
        }
      }
    }
    index_.reset();
  }
  if (cache_lock_.owns_lock()) cache_lock_.unlock();
}

bool Job::stage_files(nextcloud::NcClient& client, const config::Nextcloud& nc,
                      const std::vector<AudioFile>& files, const std::filesystem::path& cache_dir,
                      const std::string& staging_rel) {
  if (!open_cache(cache_dir, staging_rel)) return false;
  status([n = files.size()](records::CopyStatus& s) {
    s.total = n;
    s.done = 0;
  });
  std::optional<fsops::Stager> stager;
  if (staging_) stager.emplace(*cache_, *staging_);
  const CacheLookup lookup = stage_from_cache(files, stager ? &*stager : nullptr);
  if (!room_in_cache(cache_dir, lookup.to_fetch)) return false;
  if (staging_) prune_staging_folder(files);
  if (!fetch_the_rest(client, nc, files, lookup, stager ? &*stager : nullptr)) return false;
  end_cache_work();
  return true;
}

// The cache folder claimed under its lock, its index and the staging folder below it.
bool Job::open_cache(const std::filesystem::path& cache_dir, const std::string& staging_rel) {
  if (!begin_cache_work()) {
    cancelled_ending();
    return false;
  }
  auto claimed = cache::claim_cache_folder(cache_dir);
  if (!claimed) {
    fail("Kopieren: " + claimed.error());
    return false;
  }
  cache_ = std::make_shared<const fsops::ConfinedDir>(std::move(claimed->folder));
  index_lost_ = claimed->index_lost;
  index_.emplace(
      cache::CacheIndex::held(*cache_, cache_dir, std::move(claimed->entries), ctx_.clock));
  // A staging folder that cannot be made fails the first file's staging step.
  auto staging = cache_->make_dirs(staging_rel);
  if (staging) {
    staging_ = std::make_shared<const fsops::ConfinedDir>(std::move(*staging));
  } else {
    staging_error_ = staging.error();
  }
  return true;
}

// What the cache holds as the listing shows it is staged first, each file reached by its name
// from the held folders; what it does not hold (or holds as no file) is downloaded later. A
// cached copy counts only while it matches the listing: a recording replaced on the server
// is fetched anew rather than copied stale.
Job::CacheLookup Job::stage_from_cache(const std::vector<AudioFile>& files, fsops::Stager* stager) {
  CacheLookup out{std::vector<bool>(files.size(), false),
                  std::vector<std::optional<fsops::IoError>>(files.size()), 0};
  for (std::size_t i = 0; i < files.size() && stager; ++i) {
    const AudioFile& f = files[i];
    if (!index_->records(f.path, f.size, f.modified)) {
      out.to_fetch += f.size;
      continue;
    }
    auto st = stager->stage(cache::CacheIndex::relative_path(f.path), f.staging_name);
    if (st) {
      out.cached[i] = true;
      staged_sizes_[f.staging_name] = static_cast<std::uint64_t>(st->st_size);
    } else if (absent_from_cache(st.error())) {
      out.to_fetch += f.size;
    } else {
      out.unstaged[i] = st.error();
    }
  }
  return out;
}

// Room in the cache for what it does not hold yet, from the listing's sizes, before the
// first download.
bool Job::room_in_cache(const std::filesystem::path& cache_dir, std::uint64_t to_fetch) {
  if (to_fetch == 0) return true;
  if (auto free = fsops::disk_free(cache_dir, ctx_.search_path); free && *free < to_fetch) {
    fail(fmt::format(
        "Nicht genug Platz im Cache ({}): benötigt {}, frei {}. Bitte Speicher freigeben.",
        cache_dir.string(), fsops::human_size(to_fetch), fsops::human_size(*free)));
    return false;
  }
  return true;
}

// What stays only makes the space check stricter.
void Job::prune_staging_folder(const std::vector<AudioFile>& files) {
  std::unordered_set<std::string> keep;
  for (const AudioFile& f : files) keep.insert(f.staging_name);
  if (auto pruned = prune_staging(*staging_, keep); !pruned) {
    log(LogLevel::Warn, fmt::format("Bereitstellungsordner nicht aufgeräumt: {}",
                                    fsops::failure_text(pruned.error())));
  } else {
    for (const std::string& kept : *pruned) log(LogLevel::Warn, "Bereitstellungsordner: " + kept);
  }
}

// Each file in turn: the cached ones touched, the others downloaded and staged.
bool Job::fetch_the_rest(nextcloud::NcClient& client, const config::Nextcloud& nc,
                         const std::vector<AudioFile>& files, const CacheLookup& lookup,
                         fsops::Stager* stager) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const AudioFile& f = files[i];
    if (cancelled()) {
      cancelled_ending();
      return false;
    }
    const auto staging_failed = [&](const fsops::IoError& ec) {
      fail(fmt::format("Kopieren: Staging {} fehlgeschlagen: {}", f.name, fsops::failure_text(ec)));
      return false;
    };
    // A staging folder that cannot be made fails the first file before anything is fetched.
    if (staging_error_) return staging_failed(*staging_error_);
    if (lookup.unstaged[i]) return staging_failed(*lookup.unstaged[i]);
    if (lookup.cached[i]) {
      index_->touch(f.path);
      status([&](records::CopyStatus& s) {
        s.current = fmt::format("Aus Cache: {}", f.name);
        s.done = i;
      });
      continue;
    }
    status([&](records::CopyStatus& s) {
      s.current = fmt::format("Lade {}", f.name);
      s.done = i;
    });
    const std::string entry = cache::CacheIndex::relative_path(f.path);
    auto bytes =
        cache::download_file(client, nc.username, *nc.app_password, f.path, *cache_, entry);
    if (!bytes) {
      // A cancel ended the pause before another try: the download stays unfinished, as a
      // download that failed leaves it.
      if (cancelled()) {
        cancelled_ending();
        return false;
      }
      fail(fmt::format("Kopieren: Download {} fehlgeschlagen: {}", f.name,
                       bytes.error().to_string()));
      return false;
    }
    index_->record(f.path, *bytes, f.modified);
    auto st = stager->stage(entry, f.staging_name);
    if (!st) return staging_failed(st.error());
    staged_sizes_[f.staging_name] = static_cast<std::uint64_t>(st->st_size);
  }
  return true;
}

}  // namespace korvendal::copyjob

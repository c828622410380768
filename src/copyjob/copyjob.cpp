#include "copyjob/copyjob.hpp"
#include "copyjob/stick_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "autoradio/autoradio.hpp"
#include "cache/download.hpp"
#include "cache/folder.hpp"
#include "cache/lock.hpp"
#include "config/config.hpp"
#include "fsops/entries.hpp"
#include "fsops/names.hpp"
#include "mounts/copy_marker.hpp"
#include "nextcloud/walks.hpp"
#include "util/audio.hpp"
#include "util/unicode.hpp"

namespace korvendal::copyjob {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWalkDepth = 5;
constexpr std::chrono::milliseconds kCacheBusyPause{50};
constexpr int kRemovalLookups = 10;
constexpr std::chrono::milliseconds kRemovalPause{100};

struct AudioFile {
  std::string path;  // remote path, also the cache key
  std::string name;  // after the last "/"
  std::string staging_name;
  std::optional<std::string> modified;
  std::uint64_t size = 0;
};

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A copy's failures in its ending: up to this many by name, then how many more.
constexpr std::size_t kNamedFailures = 5;
constexpr std::size_t kNamedFailureBytes = 600;

std::string named_failures(const std::vector<std::string>& texts) {
  records::ErrorList list(kNamedFailures, kNamedFailureBytes);
  for (const std::string& t : texts) list.add(t);
  return fmt::format("{}", fmt::join(list.take(), "; "));
}

// The failure's text, then the sentence that says what stays on the stick: the failure is
// cut where both would not fit the status, so that the last sentence always arrives.
std::string with_what_stays(std::string failure, const std::string& left) {
  if (left.empty()) return records::cut_text(std::move(failure), records::kMaxLastErrorBytes);
  const std::size_t room = records::kMaxLastErrorBytes > left.size() + 2
                               ? records::kMaxLastErrorBytes - left.size() - 2
                               : 0;
  failure = records::cut_text(std::move(failure), room);
  const bool stop = failure.ends_with('.') || failure.ends_with("…");
  return fmt::format("{}{} {}", failure, stop ? "" : ".", left);
}

// Entries an earlier copy of an album with the same folder name left behind:
// counted in the space check and keeping evicted cache files alive otherwise. A folder not
// read whole is left as it is: the error says so. Another file system or a bind mount there
// stays whole: the texts that name them.
std::expected<std::vector<std::string>, fsops::IoError> prune_staging(
    const fsops::ConfinedDir& dir, const std::unordered_set<std::string>& keep) {
  std::vector<std::string> stale;
  auto read = fsops::for_each_entry(fsops::reopen(dir.fd()), [&](const fsops::DirEntry& e) {
    if (!keep.contains(e.name)) stale.emplace_back(e.name);
    return fsops::Next::Go;
  });
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> kept;
  for (const std::string& name : stale) {
    for (const std::string& m : dir.remove_tree(name).mount_points) {
      kept.push_back(fsops::mount_point_refusal(m, "nicht gelöscht"));
    }
  }
  return kept;
}

class Job {
 public:
  Job(const CopyRequest& request, const CopyContext& context)
      : req_(request),
        ctx_(context),
        cancel_(context.cancel ? context.cancel.get() : &never_),
        rollback_(context.rollback ? context.rollback.get() : &never_) {}

  ~Job() { end_cache_work(); }

  void run();

  // `copied`: the files of the copy phase that are on the stick whole, for `done`.
  void fail(std::string text, std::optional<std::uint64_t> copied = std::nullopt) {
    end_cache_work();
    log(LogLevel::Error, text);
    status([&](records::CopyStatus& s) {
      s.active = false;
      if (copied) s.done = *copied;
      s.current = std::string(records::kCopyFailedText);
      s.last_error = std::move(text);
      ending(s);
    });
  }

 private:
  bool cancelled() const { return cancel_->load(); }
  bool stick_removed() const { return ctx_.stick_removed && ctx_.stick_removed(); }
  // After a failure: a stick pulled out fails its writes first and leaves the device list a
  // moment later, so the list gets a second to show it.
  bool removed_meanwhile() const {
    if (!ctx_.stick_removed) return false;
    for (int i = 0; i < kRemovalLookups; ++i) {
      if (stick_removed()) return true;
      sleep(kRemovalPause);
    }
    return stick_removed();
  }

  void status(const StatusEdit& edit) const {
    if (ctx_.update_status) ctx_.update_status(edit);
  }

  // The ending's values, as far as this job got: a reader builds its words from them.
  void ending(records::CopyStatus& s) const {
    s.outcome.reset();
    if (!kept_album_ && !left_on_stick_ && failed_count_ == 0) return;
    s.outcome = records::CopyOutcome{kept_album_, left_on_stick_, failed_count_, failed_files_};
  }

  void log(LogLevel level, std::string text) const {
    if (ctx_.log) ctx_.log(level, std::move(text));
  }

  void sleep(std::chrono::milliseconds d) const {
    if (ctx_.sleep) {
      ctx_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  // Waits for the cache folder; false when a cancel ended the wait.
  bool begin_cache_work() {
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

  // Saves the index (what it records is on disk, whatever ended the job) and
  // hands the cache folder back. After a lost index, what the saved one does not know in the
  // event's folder goes, as a fill would remove it; the job judged nothing else.
  void end_cache_work() {
    if (index_) {
      if (index_->save() && index_lost_ && cache_) {
        std::vector<std::string> keys;
        for (const auto& e : index_->entries()) keys.push_back(e.key);
        if (auto n = cache::remove_unknown_files(*cache_, keys, {}, req_.event_path); !n) {
          log(LogLevel::Warn,
              fmt::format("Cache: Dateien ohne Index-Eintrag nicht alle entfernt: {}",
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

  // `settle` settles what stays on the stick and returns the log text's addition.
  void cancelled_ending(const std::function<std::string()>& settle = {}) {
    end_cache_work();
    std::string text = "Kopiervorgang abgebrochen";
    if (settle) text += settle();
    log(LogLevel::Warn, std::move(text));
    status([&](records::CopyStatus& s) {
      s.active = false;
      s.current = std::string(records::kCopyCancelledText);
      s.last_error.reset();
      ending(s);
    });
  }

  // Past this point the files take their places and a cancel could undo nothing: decided
  // inside a status update, under the lock `CancelCopy` takes too. False: a cancel came first.
  bool pass_point_of_no_return() {
    bool decided = false;
    bool passed = false;
    const auto decide = [&] {
      decided = true;
      passed = !cancelled();
      if (passed && ctx_.finishing) ctx_.finishing->store(true);
    };
    if (ctx_.update_status) ctx_.update_status([&](records::CopyStatus&) { decide(); });
    if (!decided) decide();
    return passed;
  }

  // The refusal when the stick has less free space than `pairs` take there: each file in the
  // stick's whole clusters, the entries of the folders that name them and the mark, so that a
  // copy of many small files is refused before it writes. A `df` that fails skips the check.
  std::optional<std::string> room_on_stick(
      std::span<const fsops::CopyPair> pairs,
      const std::function<std::uint64_t(const fsops::CopyPair&)>& size_of) const {
    const fs::path stick = req_.stick_root.empty() ? req_.target_root : req_.stick_root;
    // Asked at the mount point: "df" would follow a link below it.
    const auto free = fsops::disk_free(stick, ctx_.search_path);
    if (!free) return std::nullopt;
    std::vector<fsops::PlannedFile> planned;
    planned.reserve(pairs.size() + 1);
    std::uint64_t mark = 256;
    for (const fsops::CopyPair& p : pairs) {
      planned.push_back({p.target, size_of(p)});
      mark += p.target.size() + 8;
    }
    planned.push_back({mounts::kCopyMarkerName, mark});
    const std::uint64_t needed = fsops::room_needed(planned, fsops::allocation_unit(stick));
    if (*free >= needed) return std::nullopt;
    return fmt::format(
        "Nicht genug Platz auf dem USB-Stick: benötigt {}, frei {}. Bitte Speicher freigeben.",
        fsops::human_size(needed), fsops::human_size(*free));
  }

  // The stick's names for the staged files: plain in the album folder, or car-radio names.
  std::vector<fsops::CopyPair> stick_pairs(const std::vector<AudioFile>& files) const {
    std::vector<std::string> staged_names;
    staged_names.reserve(files.size());
    for (const AudioFile& f : files) staged_names.push_back(f.staging_name);
    return autoradio::copy_target_names(req_.album, autoradio::number_files(staged_names),
                                        req_.autoradio);
  }

  // The phases of run(). Each returns false when it ended the job (reported already).
  std::optional<std::vector<AudioFile>> list_audio_files(nextcloud::NcClient& client,
                                                         const config::Nextcloud& nc);
  bool stage_files(nextcloud::NcClient& client, const config::Nextcloud& nc,
                   const std::vector<AudioFile>& files, const fs::path& cache_dir,
                   const std::string& staging_rel);
  void copy_to_stick(const config::Config& config, const std::vector<fsops::CopyPair>& pairs,
                     const std::string& album_dir);
  std::string settle_failure(const StickWrite& write, const std::vector<bool>& failed,
                             bool written);
  void note_failed_files(const StickWrite& write, const CopyPhaseResult& phase);
  std::optional<std::string> keep_unfinished(const StickWrite& write);
  std::string settle_cancel(const StickWrite& write);

  const CopyRequest& req_;
  const CopyContext& ctx_;
  static inline const std::atomic<bool> never_{false};
  const std::atomic<bool>* cancel_;
  const std::atomic<bool>* rollback_;
  std::unique_lock<std::mutex> cache_lock_;
  std::optional<cache::CacheIndex> index_;
  // The cache folder as judged and claimed, and the staging folder below it: everything the
  // job reads from the cache is opened through these, never by path again.
  std::shared_ptr<const fsops::ConfinedDir> cache_;
  std::shared_ptr<const fsops::ConfinedDir> staging_;
  bool index_lost_ = false;
  // Files of the event no name here can hold: left out, and the ending says how many.
  std::size_t left_out_ = 0;
  // The ending's values (see CopyStatus), set as the stick is settled.
  std::optional<std::string> kept_album_;
  std::optional<records::LeftOnStick> left_on_stick_;
  std::size_t failed_count_ = 0;
  std::vector<records::FailedFile> failed_files_;
};

void Job::run() {
  const config::Config config =
      config::load_config(ctx_.config_path).value_or(config::Config::defaults());
  const config::Nextcloud& nc = config.nextcloud;
  if (!nc.app_password) return fail("Kopieren: Nextcloud nicht verbunden");

  auto client = nextcloud::client_new(nc.server_url, config.concurrency_limit, ctx_.client);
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

  const auto files = list_audio_files(**client, nc);
  if (!files) return;
  const std::string album_dir = autoradio::album_dir_name(req_.album);
  const fs::path cache_dir = config.cache.path;
  const std::string staging_rel = "copy-staging/" + staging_folder_name(album_dir);
  // Nothing is downloaded for a stick that cannot take the event.
  const std::vector<fsops::CopyPair> pairs = stick_pairs(*files);
  {
    std::unordered_map<std::string_view, std::uint64_t> listed;
    for (const AudioFile& f : *files) listed.emplace(f.staging_name, f.size);
    const auto refused = room_on_stick(pairs, [&](const fsops::CopyPair& p) {
      const auto it = listed.find(p.source);
      return it == listed.end() ? 0 : it->second;
    });
    if (refused) return fail(*refused);
  }
  if (!stage_files(**client, nc, *files, cache_dir, staging_rel)) return;
  copy_to_stick(config, pairs, album_dir);
}

// The audio files below the event folder, with distinct names for the staging folder.
std::optional<std::vector<AudioFile>> Job::list_audio_files(nextcloud::NcClient& client,
                                                            const config::Nextcloud& nc) {
  // A folder below the event that cannot be listed would leave its files out of an album
  // later called complete, so it fails the job too.
  nextcloud::WalkFailures failures;
  auto listed = nextcloud::list_files(client, nc.username, *nc.app_password,
                                      trim_slashes(req_.event_path), kWalkDepth, &failures);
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

// Every file into the cache (from the cache when current, else downloaded) and linked into
// the staging folder, under the cache folder's lock.
bool Job::stage_files(nextcloud::NcClient& client, const config::Nextcloud& nc,
                      const std::vector<AudioFile>& files, const fs::path& cache_dir,
                      const std::string& staging_rel) {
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
  if (staging) staging_ = std::make_shared<const fsops::ConfinedDir>(std::move(*staging));
  status([n = files.size()](records::CopyStatus& s) {
    s.total = n;
    s.done = 0;
  });
  // Room in the cache for what it does not hold yet, from the listing's sizes, before the
  // first download.
  std::uint64_t to_fetch = 0;
  for (const AudioFile& f : files) {
    if (!index_->is_current(f.path, f.size, f.modified)) to_fetch += f.size;
  }
  if (to_fetch > 0) {
    if (auto free = fsops::disk_free(cache_dir, ctx_.search_path); free && *free < to_fetch) {
      fail(fmt::format(
          "Nicht genug Platz im Cache ({}): benötigt {}, frei {}. Bitte Speicher freigeben.",
          cache_dir.string(), fsops::human_size(to_fetch), fsops::human_size(*free)));
      return false;
    }
  }
  if (staging_) {
    std::unordered_set<std::string> keep;
    for (const AudioFile& f : files) keep.insert(f.staging_name);
    // What stays only makes the space check stricter.
    if (auto pruned = prune_staging(*staging_, keep); !pruned) {
      log(LogLevel::Warn, fmt::format("Bereitstellungsordner nicht aufgeräumt: {}",
                                      fsops::failure_text(pruned.error())));
    } else {
      for (const std::string& kept : *pruned) log(LogLevel::Warn, "Bereitstellungsordner: " + kept);
    }
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    const AudioFile& f = files[i];
    if (cancelled()) {
      cancelled_ending();
      return false;
    }
    const std::string entry = cache::CacheIndex::relative_path(f.path);
    // A cached copy counts only while it matches the listing: a recording
    // replaced on the server is fetched anew rather than copied stale.
    if (index_->is_current(f.path, f.size, f.modified)) {
      index_->touch(f.path);
      status([&](records::CopyStatus& s) {
        s.current = fmt::format("Aus Cache: {}", f.name);
        s.done = i;
      });
    } else {
      status([&](records::CopyStatus& s) {
        s.current = fmt::format("Lade {}", f.name);
        s.done = i;
      });
      auto bytes =
          cache::download_file(client, nc.username, *nc.app_password, f.path, *cache_, entry);
      if (!bytes) {
        fail(fmt::format("Kopieren: Download {} fehlgeschlagen: {}", f.name,
                         bytes.error().to_string()));
        return false;
      }
      index_->record(f.path, *bytes, f.modified);
    }
    auto staged = staging ? fsops::stage_file(*cache_, entry, *staging_, f.staging_name)
                          : std::expected<void, fsops::IoError>(std::unexpected(staging.error()));
    if (!staged) {
      fail(fmt::format("Kopieren: Staging {} fehlgeschlagen: {}", f.name,
                       fsops::failure_text(staged.error())));
      return false;
    }
  }
  end_cache_work();
  return true;
}

// The staged files onto the stick (space check, copy, verification), rolled back on cancel.
// The album is marked unfinished on the stick from before its first file is created until
// its last one is verified.
void Job::copy_to_stick(const config::Config& config, const std::vector<fsops::CopyPair>& pairs,
                        const std::string& album_dir) {
  // A stick pulled out while the files were prepared leaves its bare mount point behind:
  // what went there would land on this machine, not on a stick.
  if (stick_removed()) return fail(stick_removed_text(req_.album));
  // Space again, now from what was staged (the staging folder holds exactly this copy's
  // files), and the stick may have filled meanwhile.
  const auto refused = room_on_stick(pairs, [&](const fsops::CopyPair& p) -> std::uint64_t {
    auto st = staging_->lstat(p.source);
    return st ? static_cast<std::uint64_t>(st->st_size) : 0;
  });
  if (refused) return fail(*refused);
  const fs::path stick = req_.stick_root.empty() ? req_.target_root : req_.stick_root;

  status([n = pairs.size()](records::CopyStatus& s) {
    s.current = "Kopiere auf USB …";
    s.done = 0;
    s.total = n;
  });

  // Everything on the stick goes through the target folder's descriptor, reached from
  // the mount point: a link on the stick is never followed.
  auto opened = req_.stick_root.empty()
                    ? fsops::ConfinedDir::open(req_.target_root)
                    : fsops::ConfinedDir::open_below(req_.stick_root, req_.target_root);
  if (!opened) {
    const fs::path top = req_.stick_root.empty() ? req_.target_root : req_.stick_root;
    return fail(fmt::format(
        "Kopieren fehlgeschlagen: {}",
        fsops::open_below_failure(top, req_.target_root, opened.error(), "nicht überschrieben")));
  }
  const auto target = std::make_shared<const fsops::ConfinedDir>(std::move(*opened));
  // The mark lies in the stick's root, whatever folder the album goes into.
  auto root = fsops::ConfinedDir::open(stick);
  if (!root) {
    return fail(fmt::format("Kopieren fehlgeschlagen: {}", fsops::failure_text(root.error())));
  }
  const std::string folder =
      req_.stick_root.empty()
          ? std::string()
          : fsops::ConfinedDir::relative_below(req_.stick_root, req_.target_root).value_or("");
  auto begun = StickWrite::begin(
      {std::make_shared<const fsops::ConfinedDir>(std::move(*root)), target, folder,
       stick.string()},
      pairs, req_.autoradio ? std::nullopt : std::optional<std::string>(album_dir),
      [&](std::string line) { log(LogLevel::Warn, std::move(line)); });
  if (!begun) {
    if (stick_removed()) return fail(stick_removed_text(req_.album));
    return fail("Kopieren fehlgeschlagen: " + begun.error());
  }
  const StickWrite& write = *begun;
  const std::vector<fsops::CopyPair>& writes = write.writes();

  // The loop stops at a cancel and once the stick is gone, both asked after each file.
  std::atomic<bool> stop{cancelled()};
  const std::function<void(const StatusEdit&)> watched = [&](const StatusEdit& edit) {
    status(edit);
    if (cancelled() || stick_removed()) stop.store(true);
  };
  std::uint64_t reached = 0;
  std::expected<CopyPhaseResult, CopyPhaseError> phase = std::unexpected(CopyPhaseError{});
  std::optional<std::string> task_failure;
  try {
    phase = copy_files_blocking(*target, writes, *staging_, stop, watched, config.verify_checksum,
                                reached);
  } catch (const std::exception& e) {
    task_failure = e.what();
  } catch (...) {
    task_failure = "unbekannter Fehler";
  }

  reached = std::min<std::uint64_t>(reached, writes.size());
  // The files whose write or check failed: all that were started when the loop itself ended
  // by an error. The others are on the stick whole, and `done` says how many at every ending.
  std::vector<bool> failed(writes.size(), false);
  std::uint64_t whole = 0;
  for (std::size_t i = 0; i < reached; ++i) {
    failed[i] = !phase || i >= phase->report.written.size() || !phase->report.written[i] ||
                (i < phase->verify_failed.size() && phase->verify_failed[i]);
    if (!failed[i]) ++whole;
  }
  // Nothing more reaches a pulled stick: its mark stays, and the next mount clears what
  // this copy left.
  if (stick_removed()) return fail(stick_removed_text(req_.album), whole);
  if (cancelled()) return cancelled_ending([&] { return settle_cancel(write); });
  std::optional<std::string> failure;
  if (task_failure) {
    failure = fmt::format("Kopier-Task abgebrochen: {}", *task_failure);
  } else if (!phase) {
    failure = "Kopieren fehlgeschlagen: " + write.loop_failure(phase.error().error);
  } else if (!phase->report.errors.empty()) {
    const std::size_t n = phase->report.errors.size();
    failure = n <= kNamedFailures
                  ? fmt::format("Kopiert mit Fehlern: {}", named_failures(phase->report.errors))
                  : fmt::format("Kopiert mit Fehlern: {} von {} Dateien – {}", n, writes.size(),
                                named_failures(phase->report.errors));
  } else if (!phase->verify_errors.empty()) {
    std::vector<std::string> texts;
    for (const std::string& t : phase->verify_errors) texts.push_back(write.album_name(t));
    failure = fmt::format("Kopiert, aber unvollständig ({} Datei(en) fehlerhaft): {}", texts.size(),
                          named_failures(texts));
  }
  if (failure) {
    if (removed_meanwhile()) return fail(stick_removed_text(req_.album), whole);
    if (phase) note_failed_files(write, *phase);
    const bool written = phase ? phase->report.copied > 0 : reached > 1;
    return fail(with_what_stays(std::move(*failure), settle_failure(write, failed, written)),
                whole);
  }
  if (!pass_point_of_no_return()) {
    return cancelled_ending([&] { return settle_cancel(write); });
  }
  if (auto placed = write.put_in_place(std::vector<bool>(writes.size(), true))) {
    if (removed_meanwhile()) return fail(stick_removed_text(req_.album));
    return fail(fmt::format("Kopieren fehlgeschlagen: {}", *placed));
  }
  if (auto gone = write.unmark(); !gone) {
    if (removed_meanwhile()) return fail(stick_removed_text(req_.album));
    return fail(fmt::format("Kopieren fehlgeschlagen: {}: {}", mounts::kCopyMarkerName,
                            fsops::failure_text(gone.error())));
  }
  // Files left out for their names are not on the stick: the ending says so, and never
  // "vollständig".
  const std::string left_out =
      left_out_ == 0
          ? std::string()
          : fmt::format(" – {} Datei(en) ausgelassen (Name nicht verwendbar)", left_out_);
  log(LogLevel::Info, fmt::format("Kopiert: „{}“ – {} Datei(en), {} Bytes ({}){}", req_.album,
                                  phase->report.copied, phase->report.bytes,
                                  left_out_ == 0 ? "vollständig geprüft" : "geprüft", left_out));
  status([&](records::CopyStatus& s) {
    s.current = fmt::format("{}{}{}", records::kCopyFinishedPrefix, req_.album, left_out);
    s.active = false;
    s.last_error.reset();
    ending(s);
  });
}

// A cancelled copy on the stick; returns the cancel text's addition. With rollback, and
// whenever the files went into a folder that was there before (an album, the stick's root),
// everything this copy created goes, so that no unverified file stays under its real name
// where nothing marks it; older files stay as they were. Without rollback, a new album
// folder is kept as unfinished.
std::string Job::settle_cancel(const StickWrite& write) {
  if (!rollback_->load() && write.album_dir() && write.album_new()) {
    (void)keep_unfinished(write);  // logs the name it keeps the album under
    return "";
  }
  auto undone = write.undo();
  if (!undone) {
    log(LogLevel::Warn, "Kopiervorgang: Markierung bleibt auf dem Stick: " + undone.error());
    return "";
  }
  if (*undone == 0) return "";
  return rollback_->load() ? " – angefangenes Album entfernt"
                           : " – ungeprüfte neue Dateien entfernt, Vorhandenes bleibt";
}

// A failed copy: no file whose write or check failed stays under its name. Into an album
// folder it made, the failed files go and the rest is kept as unfinished; into a folder that
// was there before (an album, the stick's root) everything the copy created goes, its copies
// beside older files among them, and the older files stay as they were. Returns what is left
// on the stick, in words, for the end of the failure's text (`written`: any file was copied).
std::string Job::settle_failure(const StickWrite& write, const std::vector<bool>& failed,
                                bool written) {
  const auto left = [this](records::LeftOnStick what) {
    left_on_stick_ = what;
    return records::left_on_stick_text(what);
  };
  if (write.album_dir() && write.album_new()) {
    for (std::size_t i = 0; i < failed.size(); ++i) {
      if (failed[i] && !write.drop(i))
        return left(records::LeftOnStick::Marked);  // the mark names it
    }
    const auto kept = keep_unfinished(write);
    if (!kept) return left(records::LeftOnStick::Marked);
    if (kept->empty()) return written ? left(records::LeftOnStick::Removed) : "";
    return records::kept_album_text(*kept);
  }
  if (auto undone = write.undo(); !undone) {
    log(LogLevel::Warn, "Kopiervorgang: Markierung bleibt auf dem Stick: " + undone.error());
    return left(records::LeftOnStick::Marked);
  }
  if (!written) return "";
  return left(records::LeftOnStick::Restored);
}

std::string_view leaf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file's failure text without the file's name in front ("{path}: …" or "„{name}“: …", as
// the copy loop and the checks begin them).
std::string without_name(const std::string& text, std::initializer_list<std::string_view> paths) {
  for (const std::string_view path : paths) {
    for (const std::string& head : {fmt::format("{}: ", path), fmt::format("„{}“: ", leaf(path))}) {
      if (text.starts_with(head) && text.size() > head.size()) return text.substr(head.size());
    }
  }
  return text;
}

// The files whose write or check failed, by their names on the stick: the loop's errors
// belong, in order, to the pairs it did not write, the checks' to the pairs they failed.
void Job::note_failed_files(const StickWrite& write, const CopyPhaseResult& phase) {
  const std::vector<fsops::CopyPair>& pairs = write.pairs();
  const std::vector<fsops::CopyPair>& writes = write.writes();
  failed_count_ = phase.report.errors.size() + phase.verify_errors.size();
  failed_files_.clear();
  const auto add = [&](std::size_t i, const std::string& text) {
    if (failed_files_.size() >= records::kMaxListedErrors) return;
    failed_files_.push_back(
        {records::cut_text(std::string(leaf(pairs[i].target)), records::kMaxErrorBytes),
         records::cut_text(
             without_name(text, {writes[i].source, writes[i].target, pairs[i].target}),
             records::kMaxErrorBytes)});
  };
  std::size_t next = 0;
  const std::vector<bool>& written = phase.report.written;
  for (std::size_t i = 0; i < writes.size() && next < phase.report.errors.size(); ++i) {
    if (i >= written.size() || !written[i]) add(i, phase.report.errors[next++]);
  }
  next = 0;
  for (std::size_t i = 0; i < phase.verify_failed.size() && next < phase.verify_errors.size();
       ++i) {
    if (phase.verify_failed[i]) add(i, write.album_name(phase.verify_errors[next++]));
  }
}

// A copy that ended unfinished but keeps what it wrote (a cancel without rollback, a
// failure into a new album): its copies beside files that were there before go (those stay
// as they were), a new album folder moves to "{album} (unvollständig)" so that the event
// does not count as copied, and the mark goes. When the stick refuses any step the mark
// stays, and the next start or mount clears what it names: none. Otherwise the name the album
// is kept under ("" when nothing is kept).
std::optional<std::string> Job::keep_unfinished(const StickWrite& write) {
  if (!write.drop_besides()) return std::nullopt;
  const fsops::ConfinedDir& target = write.target();
  std::optional<std::string> kept_as;
  if (write.album_dir() && write.album_new()) {
    const std::string& album = *write.album_dir();
    auto st = target.lstat(album);
    if (st && S_ISDIR(st->st_mode)) {
      // An empty one simply goes.
      auto emptied = fsops::remove_empty_folder(target, album);
      if (!emptied) return std::nullopt;
      if (!*emptied) {
        for (std::uint64_t n = 1; n <= 1000 && !kept_as; ++n) {
          std::string name = unfinished_album_name(album, n);
          if (is_taken(target, name)) continue;
          if (::renameat(target.fd(), album.c_str(), target.fd(), name.c_str()) != 0) {
            return std::nullopt;
          }
          kept_as = std::move(name);
        }
        if (!kept_as) return std::nullopt;
      }
      if (::fsync(target.fd()) != 0 && errno != EINVAL) return std::nullopt;
    } else if (!st && st.error() != std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
  }
  if (!write.unmark()) return std::nullopt;
  if (kept_as) {
    log(LogLevel::Info, fmt::format("Unvollständig kopiertes Album behalten als „{}“", *kept_as));
    kept_album_ = kept_as;
  }
  return kept_as.value_or("");
}

}  // namespace

std::string stick_removed_text(std::string_view album) {
  return records::copy_stick_removed_text(album);
}

std::string unfinished_album_name(std::string_view album_dir, std::uint64_t n) {
  const std::string tail =
      n <= 1 ? std::string(" (unvollständig)") : fmt::format(" (unvollständig {})", n);
  return fsops::fit_name("", album_dir, tail, fsops::kAnyFileSystem, fsops::Shortened::Plain);
}

std::string staging_folder_name(std::string_view album_dir) {
  return fsops::fit_name("", album_dir, "", fsops::kAnyFileSystem);
}

std::vector<std::string> distinct_names(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  for (const std::string& n : names) taken.insert(util::to_lower(n));
  std::set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (seen.insert(util::to_lower(name)).second) {
      out.push_back(name);
      continue;
    }
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    for (std::uint64_t k = 2;; ++k) {
      // Cut to fit: the suffix never makes a name the cache and the stick hold too long.
      std::string candidate = fsops::fit_name("", stem, fmt::format(" ({}){}", k, ext),
                                              fsops::kAnyFileSystem, fsops::Shortened::Plain);
      std::string folded = util::to_lower(candidate);
      if (taken.contains(folded)) continue;
      taken.insert(folded);
      seen.insert(std::move(folded));
      out.push_back(std::move(candidate));
      break;
    }
  }
  return out;
}

std::expected<CopyPhaseResult, CopyPhaseError> copy_files_blocking(
    const fsops::ConfinedDir& target, std::span<const fsops::CopyPair> pairs,
    const fsops::ConfinedDir& staging, const std::atomic<bool>& cancel,
    const std::function<void(const StatusEdit&)>& update_status, bool verify_checksum,
    std::uint64_t& reached) {
  auto status = [&](const StatusEdit& edit) {
    if (update_status) update_status(edit);
  };
  reached = 0;
  bool loop_ended = false;
  // A loop that stops by an error or an exception has started the pair after
  // the last one it reported.
  auto count_failed_pair = [&] {
    if (!loop_ended) reached = std::min<std::uint64_t>(reached + 1, pairs.size());
  };
  try {
    auto report = fsops::copy_files(
        pairs, staging, target, cancel,
        [&](std::uint64_t done, std::uint64_t total, const std::string& current) {
          reached = done;
          status([&](records::CopyStatus& s) {
            s.done = done;
            s.total = total;
            s.current = current;
          });
        },
        verify_checksum);
    if (!report) {
      count_failed_pair();
      return std::unexpected(CopyPhaseError{report.error()});
    }
    loop_ended = true;
    CopyPhaseResult result{std::move(*report), {}, {}};
    if (!result.report.errors.empty() || cancel.load()) return result;
    Verification checked =
        verify_written(pairs, staging, target, result.report.source_sha256, verify_checksum, {},
                       cancel, [&](std::string_view step) {
                         status([step](records::CopyStatus& s) { s.current = std::string(step); });
                       });
    result.verify_errors = std::move(checked.errors);
    result.verify_failed = std::move(checked.failed);
    return result;
  } catch (...) {
    count_failed_pair();
    throw;
  }
}

void run_copy_job(const CopyRequest& request, const CopyContext& context) {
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

#pragma once
// One copy job from its start to its ending, shared by the files of its phases: the listing
// (listing.cpp), the staging in the cache (staging.cpp), the copy onto the stick
// (stick_copy.cpp) and what each ending leaves and says (endings.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/index.hpp"
#include "config/config.hpp"
#include "copyjob/copyjob.hpp"
#include "copyjob/stick_write.hpp"
#include "fsops/confined.hpp"
#include "nextcloud/client.hpp"

namespace korvendal::copyjob {

struct AudioFile {
  std::string path;  // remote path, also the cache key
  std::string name;  // after the last "/"
  std::string staging_name;
  std::optional<std::string> modified;
  std::uint64_t size = 0;
};

// A copy's failures in its ending: up to this many by name, then how many more.
inline constexpr std::size_t kNamedFailures = 5;
inline constexpr std::size_t kNamedFailureBytes = 600;

// The failures by name, up to kNamedFailures, then how many more.
std::string named_failures(const std::vector<std::string>& texts);
// The failure's text, then the sentence that says what stays on the stick.
std::string with_what_stays(std::string failure, const std::string& left);
// Renames the album folder `album` in `target` to the first free "{album} (unvollständig…)";
// nothing when the stick refuses or no such name is free.
std::optional<std::string> rename_unfinished(const fsops::ConfinedDir& target,
                                             const std::string& album);

class Job {
 public:
  Job(const CopyRequest& request, const CopyContext& context)
      : req_(request),
        ctx_(context),
        cancel_(context.cancel ? context.cancel.get() : &never_),
        rollback_(context.rollback ? context.rollback.get() : &never_) {}

  ~Job() { end_cache_work(); }

  void run();

  // `copied`: the files of this copy on the stick, for `done`; by default what it leaves there.
  void fail(std::string text, std::optional<std::uint64_t> copied = std::nullopt);

 private:
  // What the copy loop and its checks left.
  struct LoopOutcome {
    std::expected<CopyPhaseResult, CopyPhaseError> phase = std::unexpected(CopyPhaseError{});
    std::optional<std::string> task_failure;  // the loop threw
    std::uint64_t reached = 0;
  };
  // Which staged files the cache held, which it could not stage, and the bytes to fetch.
  struct CacheLookup {
    std::vector<bool> cached;
    std::vector<std::optional<fsops::IoError>> unstaged;
    std::uint64_t to_fetch = 0;
  };

  bool cancelled() const { return cancel_->load(); }
  bool stick_removed() const { return ctx_.stick_removed && ctx_.stick_removed(); }
  bool stick_set_read_only() const {
    return ctx_.stick_set_read_only && ctx_.stick_set_read_only();
  }
  // A failure on the stick: when the system has set it read-only meanwhile, that is the cause.
  std::string on_stick(std::string failure) const;
  // After a failure: a stick pulled out fails its writes first and leaves the device list a
  // moment later, so the list gets a second to show it.
  bool removed_meanwhile() const;

  void status(const StatusEdit& edit) const {
    if (ctx_.update_status) ctx_.update_status(edit);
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

  // The ending's values, as far as this job got: a reader builds its words from them.
  void ending(records::CopyStatus& s) const;

  // Waits for the cache folder; false when a cancel ended the wait.
  bool begin_cache_work();
  // Saves the index and hands the cache folder back.
  void end_cache_work();

  // `settle` settles what stays on the stick and returns the log text's addition.
  void cancelled_ending(const std::function<std::string()>& settle = {});
  // Past this point the files take their places; false: a cancel came first.
  bool pass_point_of_no_return();

  // The refusal when the stick has less free space than `pairs` take there.
  std::optional<std::string> room_on_stick(
      std::span<const fsops::CopyPair> pairs,
      const std::function<std::uint64_t(const fsops::CopyPair&)>& size_of) const;
  // The stick's names for the staged files: plain in the album folder, or car-radio names.
  std::vector<fsops::CopyPair> stick_pairs(const std::vector<AudioFile>& files) const;

  // The phases of run(). Each returns false (or nothing) when it ended the job (reported
  // already).
  std::optional<std::vector<AudioFile>> list_audio_files(nextcloud::NcClient& client,
                                                         const config::Nextcloud& nc);
  bool stage_files(nextcloud::NcClient& client, const config::Nextcloud& nc,
                   const std::vector<AudioFile>& files, const std::filesystem::path& cache_dir,
                   const std::string& staging_rel);
  void copy_to_stick(const config::Config& config, const std::vector<fsops::CopyPair>& pairs,
                     const std::string& album_dir);

  // The steps of stage_files().
  bool open_cache(const std::filesystem::path& cache_dir, const std::string& staging_rel);
  CacheLookup stage_from_cache(const std::vector<AudioFile>& files, fsops::Stager* stager);
  bool room_in_cache(const std::filesystem::path& cache_dir, std::uint64_t to_fetch);
  void prune_staging_folder(const std::vector<AudioFile>& files);
  bool fetch_the_rest(nextcloud::NcClient& client, const config::Nextcloud& nc,
                      const std::vector<AudioFile>& files, const CacheLookup& lookup,
                      fsops::Stager* stager);

  // The steps of copy_to_stick().
  std::optional<StickWrite> begin_stick_write(const std::vector<fsops::CopyPair>& pairs,
                                              const std::string& album_dir);
  LoopOutcome write_files(const StickWrite& write, bool verify_checksum);
  std::vector<bool> count_on_stick(const LoopOutcome& loop, std::size_t writes);
  std::optional<std::string> loop_failure_text(const StickWrite& write,
                                               const LoopOutcome& loop) const;
  void finish(const StickWrite& write, const CopyPhaseResult& phase);

  // What each ending leaves on the stick and says.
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
  // Why the staging folder could not be made: the first file's staging step fails with it.
  std::optional<fsops::IoError> staging_error_;
  bool index_lost_ = false;
  // The size of each staged file, by its name in the staging folder.
  std::unordered_map<std::string, std::uint64_t> staged_sizes_;
  // This copy's files on the stick, for `done` at every ending: none until the copy phase.
  std::uint64_t on_stick_ = 0;
  // Files of the event no name here can hold: left out, and the ending says how many.
  std::size_t left_out_ = 0;
  // The ending's values (see CopyStatus), set as the stick is settled.
  std::optional<std::string> kept_album_;
  std::optional<records::LeftOnStick> left_on_stick_;
  std::size_t failed_count_ = 0;
  std::vector<records::FailedFile> failed_files_;
};

}  // namespace korvendal::copyjob

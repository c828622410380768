#pragma once
// The cache folder's index (`index.json`): which remote file lies where, how
// often and how recently it was used, and the weighted eviction.
//
// A CacheIndex belongs to one operation: loaded at its start, changed in
// memory, saved whole at its end. Lookups go through a hash of the keys; the
// entries keep their file order (new ones appended at the end).
//
// Every file it reads, checks, removes or writes is reached from the cache folder's
// descriptor without following a link: the folder the caller judged is the one used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fsops/confined.hpp"
#include "records/records.hpp"

namespace korvendal::cache {

using records::StoredEntry;

// Unix seconds; 0 when the clock lies before 1970.
using Clock = std::function<std::uint64_t()>;
std::uint64_t unix_time_secs();

struct EvictionCandidate {
  std::string key;
  std::uint64_t size = 0;
  std::uint64_t last_access = 0;
  std::uint32_t use_count = 0;
  bool is_protected = false;
  bool operator==(const EvictionCandidate&) const = default;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeySet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Chooses what to evict, in eviction order; changes nothing. Only when total is
// above `upper`, and down to at most `lower`; protected candidates are never chosen.
std::vector<EvictionCandidate> plan_eviction(const std::vector<EvictionCandidate>& candidates,
                                             std::uint64_t total, std::uint64_t upper,
                                             std::uint64_t lower, std::uint8_t weight_age,
                                             std::uint8_t weight_usage);

// The entries of index.json in the folder `dir_fd`; none when the file is missing or is no
// index (not UTF-8, not the index's JSON, far too large): the index is lost. Any other
// failure to read it (EMFILE, EIO, EACCES, a folder or a link in its place) is an error
// (German): the files of the cache must not be taken for unknown on that account.
std::expected<std::optional<std::vector<StoredEntry>>, std::string> read_index_file(int dir_fd);

class CacheIndex {
 public:
  // The entries a judgement read (see claim_cache_folder), working in the open cache folder
  // `folder` (whose path is `dir`).
  static CacheIndex held(const fsops::ConfinedDir& folder, std::filesystem::path dir,
                         std::vector<StoredEntry> entries, Clock clock = {});
  // For a look at a cache no run holds (tools, tests): index.json in the folder reached from
  // "/" without following links; a missing or unparsable file is the empty index, a folder
  // or index that cannot be read is an error (German).
  static std::expected<CacheIndex, std::string> read(const std::filesystem::path& dir,
                                                     Clock clock = {});
  CacheIndex(std::filesystem::path dir, std::vector<StoredEntry> entries, Clock clock = {});

  // The key's place below the cache folder: its components without empty, "." and "..".
  static std::string relative_path(std::string_view key);

  // Writes dir/index.json atomically; a cache folder that has gone is not made again. Files
  // recorded since the load are flushed to disk first, so the index never names data that a power
  // loss could still take away. Error: the operating system's text.
  std::expected<void, std::string> save();

  // dir joined with the key's components; empty, "." and ".." components dropped.
  std::filesystem::path entry_path(std::string_view key) const;
  // Sum of all sizes (stops at 2^64 − 1).
  std::uint64_t total_size() const;
  // Marks the first entry of the key as used now (nothing without one).
  void touch(std::string_view key);
  // Notes a file just stored: updates the first entry of the key or appends one.
  void record(std::string_view key, std::uint64_t size, std::optional<std::string> modified);
  // An entry with the key exists and its file is a regular file.
  bool has_file(std::string_view key) const;
  // An entry with this key, size and modified exists and its file is a regular file.
  bool is_current(std::string_view key, std::uint64_t size,
                  const std::optional<std::string>& modified) const;
  // The same by the entries alone, for a caller that looks at the file itself.
  bool records(std::string_view key, std::uint64_t size,
               const std::optional<std::string>& modified) const;
  // Removes the chosen entries and their files; returns the keys in eviction order. A file
  // whose place is another mount (a bind mount of a file, a folder on its way mounted) stays
  // as it is: its entry goes, and `kept`, when given, gets a text that names the mount point.
  std::vector<std::string> evict(std::uint64_t upper, std::uint64_t lower, std::uint8_t weight_age,
                                 std::uint8_t weight_usage, const KeySet& protected_keys,
                                 std::vector<std::string>* kept = nullptr);

  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<StoredEntry>& entries() const { return entries_; }

 private:
  struct Slot {
    std::size_t first = 0;  // index of the first entry with the key
    std::size_t count = 0;  // entries with the key (more than one only in a hand-edited file)
  };
  void rebuild();
  std::uint64_t now() const;
  const Slot* find(std::string_view key) const;
  bool regular_file(std::string_view key) const;
  // The cache folder held open; opened from `dir_` (never created) on first use when not
  // given.
  const fsops::ConfinedDir* folder() const;

  std::filesystem::path dir_;
  std::vector<StoredEntry> entries_;
  Clock clock_;
  std::unordered_map<std::string, Slot, StringHash, std::equal_to<>> slots_;
  unsigned __int128 total_ = 0;
  KeySet recorded_;  // keys whose files were written since the load
  mutable std::shared_ptr<const fsops::ConfinedDir> folder_;
};

}  // namespace korvendal::cache

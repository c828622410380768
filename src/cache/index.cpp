/*
 * Reads the cache's index from a folder descriptor, keeps its entries in memory and plans and
 * carries out eviction. The entries live in one vector; a hash of slots points to the first entry
 * of a key and a running total holds the sum of sizes, so a change to the vector has to keep both
 * in step. Files are reached through one held folder descriptor. Changes by touch, record and
 * evict reach the disk only with save, whereas evict removes the files themselves at once.
 */
#include "cache/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::cache {

namespace fs = std::filesystem;

namespace {

// The ranges and weight sums compared with this are differences or sums of whole numbers, so the
// test only catches zero and keeps the divisions below from dividing by it.
constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

constexpr const char* kIndexName = "index.json";
// Far beyond any index the service writes; a larger file is no index of its.
constexpr off_t kMaxIndexBytes = off_t{256} << 20;

std::string unreadable(int err) {
  return fmt::format("Cache-Index {} kann nicht gelesen werden: {}", kIndexName,
                     util::os_failure_text(err));
}

// Stays at the maximum, because a wrap to 0 would make the most used file look like the least used
// one.
std::uint32_t saturating_inc(std::uint32_t n) {
  return n == UINT32_MAX ? n : n + 1;
}

}  // namespace

// Three outcomes that callers must keep apart: entries, an empty optional for a lost index, and an
// error for an index that may still be intact.
std::expected<std::optional<std::vector<StoredEntry>>, std::string> read_index_file(int dir_fd) {
  using Lost = std::optional<std::vector<StoredEntry>>;
  // O_NOFOLLOW makes a link in the index's place fail here, and O_NONBLOCK keeps a FIFO there from
  // blocking the open until a writer comes.
  util::Fd fd(::openat(dir_fd, kIndexName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Lost{};
    return std::unexpected(unreadable(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(unreadable(errno));
  // Opening a folder read-only succeeds, so it has to be caught here by its type.
  if (S_ISDIR(st.st_mode)) return std::unexpected(unreadable(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(unreadable(EINVAL));
  // Checked before the read so that a huge file is not pulled into memory; a file of exactly 256
  // MiB is still read.
  if (st.st_size > kMaxIndexBytes) return Lost{};
  auto text = util::read_all(fd.get());
  if (!text) return std::unexpected(unreadable(text.error()));
  if (!util::is_valid_utf8(*text)) return Lost{};
  auto parsed = records::stored_entries_deserialize(*text);
  if (!parsed) return Lost{};
  return Lost{std::move(*parsed)};
}

std::uint64_t unix_time_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Scores each unprotected candidate from 0 to 1 and takes the lowest first. Recency and use are
// scaled between the smallest and largest value among the unprotected ones. With last accesses
// from 100 to 200 and use counts from 1 to 5, an entry at 150 with 5 uses and weights 3 and 1 gets
// (0.5 * 3 + 1 * 1) / 4 = 0.625.
std::vector<EvictionCandidate> plan_eviction(const std::vector<EvictionCandidate>& candidates,
                                             std::uint64_t total, std::uint64_t upper,
                                             std::uint64_t lower, std::uint8_t weight_age,
                                             std::uint8_t weight_usage) {
  std::vector<EvictionCandidate> chosen;
  if (total <= upper) return chosen;

  struct Scored {
    const EvictionCandidate* c;
    double score;
  };
  std::vector<Scored> kept;
  for (const auto& c : candidates) {
    if (!c.is_protected) kept.push_back({&c, 0.0});
  }
  if (kept.empty()) return chosen;

  // Needs the check for an empty list above, since the ranges start from the first element.
  double amin = static_cast<double>(kept.front().c->last_access);
  double amax = amin;
  double umin = static_cast<double>(kept.front().c->use_count);
  double umax = umin;
  for (const auto& k : kept) {
    double a = static_cast<double>(k.c->last_access);
    double u = static_cast<double>(k.c->use_count);
    amin = std::min(amin, a);
    amax = std::max(amax, a);
    umin = std::min(umin, u);
    umax = std::max(umax, u);
  }
  const double wa = weight_age;
  const double wu = weight_usage;
  const double w = wa + wu;
  for (auto& k : kept) {
    // When all candidates share the same value it says nothing about their order, so each gets 1.0
    // instead of 0 / 0.
    double r = amax - amin < kEpsilon
                   ? 1.0
                   : (static_cast<double>(k.c->last_access) - amin) / (amax - amin);
    double u =
        umax - umin < kEpsilon ? 1.0 : (static_cast<double>(k.c->use_count) - umin) / (umax - umin);
    // With both weights 0 the two parts count equally.
    k.score = w < kEpsilon ? (r + u) / 2.0 : (r * wa + u * wu) / w;
  }
  // Equal scores go by older access, then by key; entries alike in all three keep their file
  // order, so the plan is repeatable.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    // Scores that do not compare (never with finite inputs) count as equal.
    if (a.score < b.score) return true;
    if (b.score < a.score) return false;
    if (a.c->last_access != b.c->last_access) return a.c->last_access < b.c->last_access;
    return a.c->key < b.c->key;  // byte order, a prefix first
  });
  for (const auto& k : kept) {
    // Tested before each pick, so the last one may overshoot. With total 100, upper 80, lower 60
    // and sizes 30 and 25, the total goes 100, 70, 45 and both are chosen.
    if (total <= lower) break;
    chosen.push_back(*k.c);
    // The total passed in may have been capped at 2^64 - 1 and so be smaller than the real sum;
    // stopping at 0 avoids a wrap to a huge value.
    total = total > k.c->size ? total - k.c->size : 0;
  }
  return chosen;
}

CacheIndex::CacheIndex(fs::path dir, std::vector<StoredEntry> entries, Clock clock)
    : dir_(std::move(dir)), entries_(std::move(entries)), clock_(std::move(clock)) {
  rebuild();
}

// The index keeps a handle of its own, shared by copies of the index.
CacheIndex CacheIndex::held(const fsops::ConfinedDir& folder, fs::path dir,
                            std::vector<StoredEntry> entries, Clock clock) {
  CacheIndex index(std::move(dir), std::move(entries), std::move(clock));
  if (auto held = folder.dir("")) {
    index.folder_ = std::make_shared<const fsops::ConfinedDir>(std::move(*held));
  }
  return index;
}

std::expected<CacheIndex, std::string> CacheIndex::read(const fs::path& dir, Clock clock) {
  auto folder = fsops::ConfinedDir::open_no_follow(dir);
  if (!folder) {
    return std::unexpected(fmt::format("Cache-Ordner {}: {}", dir.string(),
                                       util::os_failure_text(folder.error().value())));
  }
  auto read = read_index_file(folder->fd());
  if (!read) return std::unexpected(std::move(read.error()));
  return held(*folder, dir, read->value_or(std::vector<StoredEntry>{}), std::move(clock));
}

// Opens lazily, and a failed attempt is not remembered: the next call tries again. The result is
// null while the folder cannot be opened.
const fsops::ConfinedDir* CacheIndex::folder() const {
  if (!folder_) {
    if (auto opened = fsops::ConfinedDir::open_no_follow(dir_)) {
      folder_ = std::make_shared<const fsops::ConfinedDir>(std::move(*opened));
    }
  }
  return folder_.get();
}

// Dropped components are not resolved: "/a//../b" becomes "a/b", not "b". The result therefore
// never climbs out of the folder, and it is empty for a key such as "..".
std::string CacheIndex::relative_path(std::string_view key) {
  std::string out;
  while (true) {
    std::size_t slash = key.find('/');
    std::string_view part = key.substr(0, slash);
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  return out;
}

// An empty path would mean the cache folder itself, so it counts as no file. The lstat looks at a
// link as a link, which is not a regular file.
bool CacheIndex::regular_file(std::string_view key) const {
  const std::string rel = relative_path(key);
  if (rel.empty()) return false;
  const fsops::ConfinedDir* dir = folder();
  if (!dir) return false;
  auto st = dir->lstat(rel);
  return st && S_ISREG(st->st_mode);
}

// Needed after anything that shifts positions in the entries, since slots store indexes. For a
// repeated key the slot keeps the first position and only its count grows, while the total
// includes every duplicate.
void CacheIndex::rebuild() {
  slots_.clear();
  slots_.reserve(entries_.size());
  total_ = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto [it, fresh] = slots_.try_emplace(entries_[i].key, Slot{i, 0});
    it->second.count += 1;
    total_ += entries_[i].size;
  }
}

std::uint64_t CacheIndex::now() const {
  return clock_ ? clock_() : unix_time_secs();
}

const CacheIndex::Slot* CacheIndex::find(std::string_view key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second;
}

fs::path CacheIndex::entry_path(std::string_view key) const {
  const std::string rel = relative_path(key);
  return rel.empty() ? dir_ : dir_ / rel;
}

// The sum is kept in 128 bits because sizes read from the file may add up to more than 64 bits
// hold; only this view of it is capped.
std::uint64_t CacheIndex::total_size() const {
  return total_ > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total_);
}

void CacheIndex::touch(std::string_view key) {
  const Slot* slot = find(key);
  if (!slot) return;
  StoredEntry& e = entries_[slot->first];
  e.last_access = now();
  e.use_count = saturating_inc(e.use_count);
}

void CacheIndex::record(std::string_view key, std::uint64_t size,
                        std::optional<std::string> modified) {
  // Remembered even when the entry already exists, because the file's content is new and save has
  // to flush it.
  recorded_.emplace(key);
  if (const Slot* slot = find(key)) {
    StoredEntry& e = entries_[slot->first];
    // The old size is part of the total, so taking it off first cannot go below zero.
    total_ = total_ - e.size + size;
    e.size = size;
    e.last_access = now();
    e.use_count = saturating_inc(e.use_count);
    e.modified = std::move(modified);
    return;
  }
  // Appending leaves the positions of the other entries unchanged, so one new slot is enough and
  // no rebuild is needed.
  entries_.push_back(StoredEntry{std::string(key), size, now(), 1, std::move(modified)});
  slots_.try_emplace(std::string(key), Slot{entries_.size() - 1, 1});
  total_ += size;
}

bool CacheIndex::has_file(std::string_view key) const {
  return find(key) && regular_file(key);
}

bool CacheIndex::is_current(std::string_view key, std::uint64_t size,
                            const std::optional<std::string>& modified) const {
  // The entries are compared first, so the file system is asked only when they match.
  return records(key, size, modified) && regular_file(key);
}

bool CacheIndex::records(std::string_view key, std::uint64_t size,
                         const std::optional<std::string>& modified) const {
  const Slot* slot = find(key);
  if (!slot) return false;
  auto matches = [&](const StoredEntry& e) {
    return e.key == key && e.size == size && e.modified == modified;
  };
  bool found = matches(entries_[slot->first]);
  // The scan past the first entry runs only for a key that occurs more than once; otherwise the
  // hash lookup settles it.
  for (std::size_t i = slot->first + 1; !found && slot->count > 1 && i < entries_.size(); ++i) {
    found = matches(entries_[i]);
  }
  return found;
}

std::vector<std::string> CacheIndex::evict(std::uint64_t upper, std::uint64_t lower,
                                           std::uint8_t weight_age, std::uint8_t weight_usage,
                                           const KeySet& protected_keys,
                                           std::vector<std::string>* kept) {
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(entries_.size());
  for (const auto& e : entries_) {
    candidates.push_back(
        {e.key, e.size, e.last_access, e.use_count, protected_keys.contains(e.key)});
  }
  auto chosen = plan_eviction(candidates, total_size(), upper, lower, weight_age, weight_usage);
  std::vector<std::string> keys;
  if (chosen.empty()) return keys;
  KeySet gone;
  const fsops::ConfinedDir* dir = folder();
  for (auto& c : chosen) {
    // A file already missing is no error; a folder or a link in its place is not followed,
    // and nothing on another mount is removed.
    const std::string rel = relative_path(c.key);
    if (dir && !rel.empty()) {
      const fsops::TreeRemoval gone = dir->remove_file(rel);
      for (const std::string& m : gone.mount_points) {
        if (kept) kept->push_back(fsops::mount_point_refusal(m, "nicht gelöscht"));
      }
    }
    // The key is copied here before the next line moves it out of the candidate.
    gone.insert(c.key);
    keys.push_back(std::move(c.key));
  }
  // Goes by key, so every duplicate of a chosen key leaves the index, even one the plan did not
  // pick. The positions behind it shift, hence the rebuild.
  std::erase_if(entries_, [&](const StoredEntry& e) { return gone.contains(e.key); });
  rebuild();
  return keys;
}

std::expected<void, std::string> CacheIndex::save() {
  // This call also fills folder_, which the lines below use directly.
  if (!folder()) {
    return std::unexpected(fmt::format("Cache-Ordner {} fehlt.", dir_.string()));
  }
  // Downloads are renamed into place without their own fsync (that would halve
  // their speed); one flush of the cache's file system puts them, and the folders that
  // name them, on the disk before the index vouches for them.
  if (!recorded_.empty()) ::syncfs(folder_->fd());
  auto written = util::write_file_atomic_at(
      folder_->fd(), kIndexName, records::stored_entries_serialize_pretty(entries_), 0644);
  if (!written) return std::unexpected(written.error());
  // Cleared only after the index was written, so a save that failed flushes again on the next try.
  recorded_.clear();
  return {};
}

}  // namespace korvendal::cache

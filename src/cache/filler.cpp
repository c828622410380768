#include "cache/filler.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "cache/download.hpp"
#include "cache/folder.hpp"
#include "cache/lock.hpp"
#include "config/validate.hpp"
#include "fsops/fsops.hpp"
#include "nextcloud/dates.hpp"

namespace korvendal::cache {

namespace fs = std::filesystem;
using nextcloud::RemoteFile;

namespace {

constexpr std::uint32_t kWalkDepth = 5;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What the run's clearings left as it was: each folder is named once.
class KeptFolders {
 public:
  explicit KeptFolders(const LogSink& log) : log_(log) {}
  void tell(const std::string& kept) {
    if (told_.insert(kept).second) log_(LogLevel::Warn, "Cache: " + kept);
  }

 private:
  const LogSink& log_;
  std::set<std::string> told_;
};

// Temporary files of downloads cut off by a crash hold no recording; nothing else
// downloads while the fill holds the cache.
void remove_cut_off_downloads(const ClaimedCache& cache, const LogSink& log, KeptFolders& kept) {
  if (auto removed = remove_partial_downloads(cache.folder); !removed) {
    log(LogLevel::Warn, fmt::format("Cache: unvollständige Downloads nicht alle entfernt: {}",
                                    fsops::failure_text(removed.error())));
  } else {
    for (const std::string& folder : removed->kept) kept.tell(folder);
  }
}

// What one event type's fill did.
struct TypeFill {
  std::uint64_t loaded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> kept;  // the keys the type holds in the cache now
};

// The type's files, newest first: those the index holds as they are stay, the others are
// downloaded while the cache stays within its upper limit. The error's text when a download
// failed.
std::expected<TypeFill, std::string> load_newest(std::vector<RemoteFile>& files,
                                                 const config::EventType& type,
                                                 const config::Cache& cc, const FillPeers& peers,
                                                 const LogSink& log, CacheIndex& index) {
  TypeFill fill;
  for (RemoteFile& file : files) {
    const std::string& key = file.path;
    if (auto unusable = nextcloud::unusable_remote_path(key)) {
      log(LogLevel::Warn, fmt::format("Cache „{}“: Datei ausgelassen: {}", type.name, *unusable));
      continue;
    }
    if (index.is_current(key, file.size, file.modified)) {
      index.touch(key);
      fill.kept.push_back(key);
      continue;
    }
    if (saturating_add(index.total_size(), file.size) > cc.upper_limit_bytes) {
      ++fill.skipped;
      continue;
    }
    auto n = peers.download(file, index.entry_path(key));
    if (!n) return std::unexpected(n.error().to_string());
    index.record(key, *n, std::move(file.modified));
    ++fill.loaded;
    fill.bytes += *n;
    fill.kept.push_back(key);
  }
  return fill;
}

// One event type's folder walked and its files loaded; the error's text when the fill did not
// finish.
std::expected<TypeFill, std::string> fill_type(const config::EventType& type,
                                               const config::Cache& cc, const FillPeers& peers,
                                               const LogSink& log, CacheIndex& index) {
  // A stored folder that leaves the account's files is refused as a change of it would be.
  if (auto refused = config::nextcloud_path_refusal(type.nextcloud_path)) {
    return std::unexpected(std::move(*refused));
  }
  auto walked = peers.walk(std::string(nextcloud::trim_slashes(type.nextcloud_path)));
  if (!walked) return std::unexpected(walked.error().to_string());
  std::vector<RemoteFile> files = std::move(*walked);
  sort_newest_first(files);
  return load_newest(files, type, cc, peers, log, index);
}

// The folders of the types whose fill did not finish, with the type: what the index does not
// know there may be what the fill did not reach.
using Unfinished = std::vector<std::pair<std::string, std::string>>;

// What the fills of all event types did.
struct TypesFill {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  KeySet protected_keys;
  Unfinished unfinished;
};

// Every event type's fill, in the configured order.
TypesFill fill_types(const config::Config& config, const FillPeers& peers, const LogSink& log,
                     CacheIndex& index) {
  TypesFill all;
  for (const config::EventType& type : config.event_types) {
    auto filled = fill_type(type, config.cache, peers, log, index);
    if (!filled) {
      log(LogLevel::Warn, fmt::format("Cache „{}“ Fehler: {}", type.name, filled.error()));
      all.unfinished.emplace_back(CacheIndex::relative_path(type.nextcloud_path), type.name);
      continue;
    }
    all.files += filled->loaded;
    all.bytes += filled->bytes;
    for (auto& k : filled->kept) all.protected_keys.insert(std::move(k));
    log(LogLevel::Info, fmt::format("Cache „{}“: {} geladen, {} übersprungen", type.name,
                                    filled->loaded, filled->skipped));
  }
  return all;
}

// After a lost index, what it does not know now is no recording the cache vouches for,
// except below a type whose fill did not finish.
void remove_unindexed_files(const ClaimedCache& cache, const config::Cache& cc,
                            const CacheIndex& index, const Unfinished& unfinished,
                            const LogSink& log, KeptFolders& kept) {
  std::vector<std::string> keys;
  keys.reserve(index.entries().size());
  for (const auto& e : index.entries()) keys.push_back(e.key);
  std::vector<std::string> keep;
  for (const auto& [folder, type] : unfinished) {
    if (std::find(keep.begin(), keep.end(), folder) != keep.end()) continue;
    keep.push_back(folder);
    kept.tell(fmt::format("„{}“: Füllung von „{}“ nicht beendet – nichts darin gelöscht.",
                          folder.empty() ? cc.path : folder, type));
  }
  if (auto n = remove_unknown_files(cache.folder, keys, keep); !n) {
    log(LogLevel::Warn, fmt::format("Cache: Dateien ohne Index-Eintrag nicht alle entfernt: {}",
                                    fsops::failure_text(n.error())));
  } else {
    for (const std::string& folder : n->kept) kept.tell(folder);
    if (n->removed > 0) {
      log(LogLevel::Info,
          fmt::format("Cache: {} Datei(en) ohne Index-Eintrag entfernt", n->removed));
    }
  }
}

void warn_of_low_space(const config::Cache& cc, const CacheIndex& index, const FillPeers& peers,
                       const LogSink& log) {
  if (auto free = peers.disk_free(cc.path)) {
    if (auto warning = fsops::low_space_warning(index.total_size(), cc.lower_limit_bytes, *free)) {
      log(LogLevel::Warn, std::move(*warning));
    }
  }
}

}  // namespace

void sort_newest_first(std::vector<RemoteFile>& files) {
  struct Keyed {
    nextcloud::PathDate path_date;
    nextcloud::HttpDate modified;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<std::string_view> modified;
    if (files[i].modified) modified = *files[i].modified;
    keys.push_back({nextcloud::date_from_path(files[i].path),
                    nextcloud::parse_http_date(modified).value_or(nextcloud::HttpDate{}), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.path_date != b.path_date) return a.path_date > b.path_date;
    return a.modified > b.modified;
  });
  std::vector<RemoteFile> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(std::move(files[k.index]));
  files = std::move(sorted);
}

void fill_in(const ClaimedCache& cache, const config::Config& config, const FillPeers& peers,
             const LogSink& log, const Clock& clock) {
  const config::Cache& cc = config.cache;
  KeptFolders kept(log);
  remove_cut_off_downloads(cache, log, kept);
  // The index as the claim read it (one that could not be read refused the claim).
  CacheIndex index = CacheIndex::held(cache.folder, cc.path, cache.entries, clock);
  log(LogLevel::Info, "Cache-Füllung gestartet");
  const TypesFill all = fill_types(config, peers, log, index);
  std::vector<std::string> left;
  auto evicted = index.evict(cc.upper_limit_bytes, cc.lower_limit_bytes, cc.weight_age,
                             cc.weight_usage, all.protected_keys, &left);
  for (const std::string& mount : left) kept.tell(mount);
  if (auto saved = index.save(); !saved) {
    log(LogLevel::Error, fmt::format("Cache-Index speichern: {}", saved.error()));
  } else if (cache.index_lost) {
    remove_unindexed_files(cache, cc, index, all.unfinished, log, kept);
  }
  warn_of_low_space(cc, index, peers, log);
  log(LogLevel::Info,
      fmt::format("Cache-Füllung fertig: {} Datei(en), {} Bytes; {} verdrängt; {} Einträge.",
                  all.files, all.bytes, evicted.size(), index.entries().size()));
}

void fill_cache(const fs::path& config_path, const LogSink& log, const FillOptions& options) {
  try {
    auto held = lock_cache_dir();
    config::Config config = config::load_config(config_path).value_or(config::Config{});
    if (!config.nextcloud.app_password) {
      log(LogLevel::Warn, "Cache-Füllung: Nextcloud nicht verbunden");
      return;
    }
    auto client = nextcloud::client_new(config.nextcloud.server_url, config.concurrency_limit,
                                        options.client);
    if (!client) {
      log(LogLevel::Error, fmt::format("Cache-Füllung: {}", client.error().to_string()));
      return;
    }
    // Root writes and removes below the folder the configuration names: only a folder that
    // is the cache already, or may become it, is used.
    auto claimed = claim_cache_folder(config.cache.path, options.places);
    if (!claimed) {
      log(LogLevel::Error, fmt::format("Cache-Füllung: {}", claimed.error()));
      return;
    }
    nextcloud::NcClient& nc = **client;
    const std::string& user = config.nextcloud.username;
    const std::string& password = *config.nextcloud.app_password;
    FillPeers peers;
    peers.walk = [&](const std::string& root)
        -> std::expected<std::vector<RemoteFile>, nextcloud::NextcloudError> {
      std::vector<RemoteFile> files;
      auto walked = nextcloud::walk_cache_files(nc, user, password, root, files, kWalkDepth);
      if (!walked) return std::unexpected(walked.error());
      return files;
    };
    // Into the claimed folder's descriptor, at the key's place below it.
    peers.download = [&](const RemoteFile& file, const fs::path&) {
      return download_file(nc, user, password, file.path, claimed->folder,
                           CacheIndex::relative_path(file.path));
    };
    peers.disk_free = [&](const fs::path& dir) {
      return fsops::disk_free(dir, options.search_path);
    };
    fill_in(*claimed, config, peers, log, options.clock);
  } catch (const std::exception& e) {
    log(LogLevel::Error, fmt::format("Cache-Füllung: {}", e.what()));
  }
}

}  // namespace korvendal::cache

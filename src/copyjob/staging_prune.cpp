/*
 * Gathers the unwanted names first and removes them after the listing has ended without an error,
 * so that a failed read deletes nothing and the folder does not change while it is being read.
 */
#include "copyjob/staging_prune.hpp"

#include "fsops/entries.hpp"

namespace korvendal::copyjob {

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

}  // namespace korvendal::copyjob

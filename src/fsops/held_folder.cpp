// The folder a run of pairs lies in, held while they follow one another.
#include "fsops/fsops.hpp"
#include "fsops/names.hpp"

namespace korvendal::fsops {

// Holds the last folder opened below the root and reuses it while calls name the same one, so a
// run of files costs a single open. A failed open is held too and answers again for that folder.
// Asking at() for another folder overwrites what its earlier reference refers to.
const std::expected<ConfinedDir, IoError>& HeldFolder::at(std::string_view folder) {
  if (!held_ || folder_ != folder) {
    held_ = root_->dir(folder);
    folder_ = folder;
  }
  return *held_;
}

std::expected<struct stat, IoError> HeldFolder::lstat(std::string_view rel) {
  const auto [folder, name] = split_target(rel);
  // Such a name is no plain entry of a folder, so the root takes the whole path: "a/b/" splits
  // into "a/b" and "".
  if (name.empty() || name == "." || name == "..") return root_->lstat(rel);
  const auto& dir = at(folder);
  if (!dir) return std::unexpected(dir.error());
  return dir->lstat(name);
}

std::expected<util::Fd, IoError> HeldFolder::open_file(std::string_view rel, int flags,
                                                       mode_t mode) {
  const auto [folder, name] = split_target(rel);
  if (name.empty() || name == "." || name == "..") return root_->open_file(rel, flags, mode);
  const auto& dir = at(folder);
  if (!dir) return std::unexpected(dir.error());
  return dir->open_file(name, flags, mode);
}

}  // namespace korvendal::fsops

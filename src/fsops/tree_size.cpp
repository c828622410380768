// The bytes a tree holds on its folder's mount.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fsops/below.hpp"
#include "fsops/confined.hpp"
#include "fsops/entries.hpp"
#include "fsops/mount_judge.hpp"

namespace korvendal::fsops {

namespace {

// Bytes of the regular files below `folder` (on the mount `here`), whose level is `depth`.
std::expected<std::uint64_t, IoError> tree_size_of(std::expected<util::Fd, IoError> folder,
                                                   const MountSpot& here, std::size_t depth) {
  std::uint64_t sum = 0;
  TreeWalk walk;
  walk.entry = [&](const TreeEntry& e) -> std::expected<Visit, IoError> {
    // A folder is judged by the walk on what it opens; a file bound over a file holds another
    // file's bytes, told by the same lookup that gives the size.
    auto seen = look_at(e.folder, e.name, here);
    if (!seen) return std::unexpected(seen.error());
    if (S_ISDIR(seen->stx.stx_mode)) return Visit::Enter;
    if (S_ISREG(seen->stx.stx_mode) && !seen->other_mount) sum += seen->stx.stx_size;
    return Visit::Pass;
  };
  if (auto walked = walk_tree(std::move(folder), walk, depth); !walked) {
    return std::unexpected(walked.error());
  }
  return sum;
}

}  // namespace

std::expected<std::uint64_t, IoError> ConfinedDir::tree_size(std::string_view rel) const {
  auto parts = below::components(rel);
  if (!parts) return std::unexpected(parts.error());
  auto spot = mount_spot(fd_.get());
  if (!spot) return std::unexpected(spot.error());
  if (parts->empty()) return tree_size_of(reopen(fd_.get()), *spot, 0);
  // What another mount holds, on the way or at the entry, lies on no file system of this
  // folder's.
  auto leaf = below::leaf_of(fd_.get(), rel, true);
  if (!leaf) {
    if (leaf.error().code == other_mount_error()) return 0;
    return std::unexpected(leaf.error().code);
  }
  auto folder = open_on_mount(leaf->parent(), leaf->name.c_str(), *spot, OpenAs::Folder);
  if (folder) {
    if (!*folder) return 0;
    return tree_size_of(std::move(**folder), *spot, 1);
  }
  if (folder.error() != std::errc::not_a_directory && !is_link_error(folder.error())) {
    return std::unexpected(folder.error());
  }
  // No folder: its own size when it is a regular file, judged on what was opened.
  auto entry = open_on_mount(leaf->parent(), leaf->name.c_str(), *spot, OpenAs::Entry);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return 0;
  struct stat st {};
  if (::fstat((*entry)->get(), &st) != 0) return std::unexpected(last_error());
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace korvendal::fsops

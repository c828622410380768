// Removing below a held folder: one file, an entry with everything below it on the folder's
// mount, the names of a deletion, an empty folder.
//
// What is removed by name and why that is safe: a file's unlink takes the name out of the folder
// the walk holds and judged, and reaches into no other file system (a file system or a bind
// mount on the name makes it fail, EBUSY). A folder is emptied only through the descriptor the
// walk opened and judged, never through its name; the emptied folder is then removed by name
// with AT_REMOVEDIR, which removes nothing but an empty folder and refuses a mount point of this
// namespace (EBUSY) — whatever was mounted there since, nothing of it goes (where a mount sits
// on the name in another namespace only, the kernel detaches it and leaves its files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fsops/below.hpp"
#include "fsops/confined.hpp"
#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"

namespace korvendal::fsops {

namespace {

// A removal keeps its first failure; the rest of the tree goes all the same.
void note_failure(TreeRemoval& out, const IoError& ec) {
  if (!out.error) out.error = ec;
}

// A folder that kept something below it cannot go: that is no failure of its own.
bool kept_below(const TreeRemoval& out) {
  return !out.mount_points.empty() || out.error.has_value();
}

// The removal of dirfd/name (`shown` in the texts) failed with `ec`: a mount in the way is left
// and named, anything else is the failure.
void removal_failed(int dirfd, const char* name, const MountSpot& spot, std::string shown,
                    const IoError& ec, TreeRemoval& out) {
  if (mount_in_the_way(dirfd, name, ec, spot)) {
    out.mount_points.push_back(std::move(shown));
  } else {
    note_failure(out, ec);
  }
}

// Removes the file or link dirfd/name; true when it went.
bool unlink_file(int dirfd, const char* name, const MountSpot& spot, std::string shown,
                 TreeRemoval& out) {
  if (::unlinkat(dirfd, name, 0) == 0) {
    ++out.removed;
    return true;
  }
  if (errno != ENOENT) removal_failed(dirfd, name, spot, std::move(shown), last_error(), out);
  return false;
}

// Removes the emptied folder dirfd/name; true when it went.
bool remove_emptied_folder(int dirfd, const char* name, const MountSpot& spot, std::string shown,
                           TreeRemoval& out) {
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) {
    ++out.removed;
    return true;
  }
  const int err = errno;
  if (err == ENOENT || ((err == ENOTEMPTY || err == EEXIST) && kept_below(out))) return false;
  removal_failed(dirfd, name, spot, std::move(shown), error_of(err), out);
  return false;
}

// A removal under way below the folder it began at: where that folder lies, its path in the
// texts of mount points, and what went so far.
struct Removing {
  const MountSpot& spot;
  const std::string& shown;
  TreeRemoval& out;
  std::string below(std::string_view path) const { return shown + "/" + std::string(path); }
};

// What is no folder goes at once; a folder is entered.
std::expected<Visit, IoError> remove_entry(const Removing& r, const TreeEntry& e) {
  if (e.type != DT_DIR && e.type != DT_UNKNOWN) {
    if (::unlinkat(e.folder, e.name, 0) == 0) {
      ++r.out.removed;
      return Visit::Pass;
    }
    if (errno == ENOENT) return Visit::Pass;
    if (errno != EISDIR && errno != EPERM) {
      removal_failed(e.folder, e.name, r.spot, r.below(e.path), last_error(), r.out);
      return Visit::Pass;
    }
  }
  auto st = e.stat();
  if (!st) {
    if (st.error() != std::errc::no_such_file_or_directory) note_failure(r.out, st.error());
    return Visit::Pass;
  }
  if (S_ISDIR((*st)->st_mode)) return Visit::Enter;
  unlink_file(e.folder, e.name, r.spot, r.below(e.path), r.out);
  return Visit::Pass;
}

// The walk that removes everything below the folder on its mount.
TreeWalk removal_walk(const Removing& r) {
  TreeWalk walk;
  walk.entry = [&r](const TreeEntry& e) { return remove_entry(r, e); };
  walk.leave = [&r](const TreeEntry& e) -> std::expected<void, IoError> {
    remove_emptied_folder(e.folder, e.name, r.spot, r.below(e.path), r.out);
    return {};
  };
  walk.skipped = [&r](const TreeEntry& e, Skip why,
                      const IoError& ec) -> std::expected<void, IoError> {
    if (why == Skip::OtherMount) {
      r.out.mount_points.push_back(r.below(e.path));
    } else {
      note_failure(r.out, ec);
    }
    return {};
  };
  return walk;
}

// Removes dirfd/name and, for a folder, everything below it on its mount; links are removed as
// links. An entry that vanished meanwhile is no error. `depth` is the level of dirfd/name below
// where the walk began, `shown` its path in the texts of mount points.
void remove_tree_at(int dirfd, const char* name, std::size_t depth, const std::string& shown,
                    TreeRemoval& out) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note_failure(out, last_error());
    return;
  }
  out.found = true;
  auto spot = mount_spot(dirfd);
  if (!spot) return note_failure(out, spot.error());
  if (!S_ISDIR(st.st_mode)) {
    if (unlink_file(dirfd, name, *spot, shown, out)) out.gone = true;
    return;
  }
  auto folder = open_on_mount(dirfd, name, *spot, OpenAs::Folder);
  if (!folder) {
    if (folder.error() != std::errc::no_such_file_or_directory) note_failure(out, folder.error());
    return;
  }
  if (!*folder) {
    out.mount_points.push_back(shown);
    return;
  }
  const Removing r{*spot, shown, out};
  if (auto walked = walk_tree(std::move(**folder), removal_walk(r), depth); !walked) {
    if (walked.error() != std::errc::no_such_file_or_directory) note_failure(out, walked.error());
    return;
  }
  if (remove_emptied_folder(dirfd, name, *spot, shown, out)) out.gone = true;
}

// The parent of `rel` on the held folder's mount; none when the removal is done with (a mount
// point on the way, named; the way not there; the failure noted).
std::optional<below::Leaf> reach_leaf(int fd, std::string_view rel, TreeRemoval& out) {
  auto leaf = below::leaf_of(fd, rel, true);
  if (leaf) return std::move(*leaf);
  const WalkError& why = leaf.error();
  if (why.code == other_mount_error()) {
    out.found = true;
    out.mount_points.push_back(why.at);
  } else if (why.code != std::errc::no_such_file_or_directory) {
    out.error = why.code;
  }
  return std::nullopt;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

TreeRemoval ConfinedDir::remove_file(std::string_view rel) const {
  TreeRemoval out;
  auto leaf = reach_leaf(fd_.get(), rel, out);
  if (!leaf) return out;
  const int parent = leaf->parent();
  auto spot = mount_spot(parent);
  if (!spot) {
    out.error = spot.error();
    return out;
  }
  if (::unlinkat(parent, leaf->name.c_str(), 0) == 0) {
    out.found = out.gone = true;
    out.removed = 1;
    return out;
  }
  if (errno == ENOENT) return out;
  out.found = true;
  removal_failed(parent, leaf->name.c_str(), *spot, leaf->shown, last_error(), out);
  return out;
}

std::expected<void, IoError> ConfinedDir::remove(std::string_view rel) const {
  const TreeRemoval gone = remove_file(rel);
  if (gone.error) return std::unexpected(*gone.error);
  if (!gone.mount_points.empty()) return std::unexpected(other_mount_error());
  if (!gone.found) return std::unexpected(error_of(ENOENT));
  return {};
}

TreeRemoval ConfinedDir::remove_tree(std::string_view rel) const {
  TreeRemoval out;
  auto leaf = reach_leaf(fd_.get(), rel, out);
  if (!leaf) return out;
  remove_tree_at(leaf->parent(), leaf->name.c_str(), 1, leaf->shown, out);
  return out;
}

Deletion delete_entries(const ConfinedDir& root, std::span<const std::string> names) {
  Deletion out;
  for (const std::string& name : names) {
    // Only entries directly below the root; anything else could reach outside it.
    if (!is_plain_name(name)) {
      out.error = std::make_error_code(std::errc::invalid_argument);
      return out;
    }
    TreeRemoval gone = root.remove_tree(name);
    out.removed += gone.gone ? 1 : gone.removed;
    for (std::string& m : gone.mount_points) out.mount_points.push_back(std::move(m));
    if (gone.error) {
      out.error = gone.error;
      return out;
    }
  }
  return out;
}

std::expected<bool, IoError> remove_empty_folder(const ConfinedDir& dir, std::string_view name) {
  if (::unlinkat(dir.fd(), std::string(name).c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
    return true;
  }
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  const IoError failed = last_error();
  if (auto spot = mount_spot(dir.fd());
      spot && mount_in_the_way(dir.fd(), std::string(name).c_str(), failed, *spot)) {
    return std::unexpected(other_mount_error());
  }
  return std::unexpected(failed);
}

}  // namespace korvendal::fsops

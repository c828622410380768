// Folder trees: deleting, measuring and listing, never following symbolic links
// below the starting point.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "util/fd.hpp"
#include "util/unicode.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

// The explicit length 2 puts the NUL into the searched set; a name holding one would be cut short
// as a C string.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

// Names are checked and removed one by one, so when a bad name or an error ends the loop, the
// earlier ones are already gone and stay counted. Mount points alone do not end it.
Deletion delete_entries(const ConfinedDir& root, std::span<const std::string> names) {
  Deletion out;
  for (const std::string& name : names) {
    // Only entries directly below the root; anything else could reach outside it.
    if (!is_plain_name(name)) {
      out.error = std::make_error_code(std::errc::invalid_argument);
      return out;
    }
    TreeRemoval gone = root.remove_tree(name);
    // A tree that went whole counts as one: a folder with five files adds 1. If one file stays and
    // the other four go, it adds 4.
    out.removed += gone.gone ? 1 : gone.removed;
    for (std::string& m : gone.mount_points) out.mount_points.push_back(std::move(m));
    if (gone.error) {
      out.error = gone.error;
      return out;
    }
  }
  return out;
}

// True means nothing is under the name now, even if nothing was before; false means the folder
// still holds something. The kernel refuses a filled folder itself, so no separate check can go
// stale.
std::expected<bool, IoError> remove_empty_folder(const ConfinedDir& dir, std::string_view name) {
  if (::unlinkat(dir.fd(), std::string(name).c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
    return true;
  }
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  return std::unexpected(last_error());
}

std::expected<std::vector<DirItem>, IoError> list_dir(util::Fd folder) {
  struct Keyed {
    std::string key;
    DirItem item;
  };
  std::vector<Keyed> items;
  std::optional<IoError> failed;
  // A listing that could not be read whole is no listing.
  auto read = for_each_entry(std::move(folder), [&](const DirEntry& e) {
    struct stat st {};
    if (::fstatat(e.folder, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Carries the error out of the callback; even an entry that vanished during the reading
      // fails the whole listing.
      failed = last_error();
      return Next::Stop;
    }
    DirItem item;
    item.name = util::to_utf8_lossy(e.name);
    // The lookup does not follow links, so a link to a folder is listed among the files, with the
    // link's own size.
    item.is_dir = S_ISDIR(st.st_mode);
    item.size = item.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    // Built once per entry rather than in every comparison, and before `item` is moved from.
    std::string key = util::to_lower(item.name);
    items.push_back({std::move(key), std::move(item)});
    return Next::Go;
  });
  if (!read) return std::unexpected(read.error());
  if (failed) return std::unexpected(*failed);
  // Folders come first, then lower-cased names: files "a" and "C" with folder "b" give b, a, C.
  // Names differing only in case have equal keys and keep the order they were read in.
  std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
    if (a.item.is_dir != b.item.is_dir) return a.item.is_dir;
    return a.key < b.key;  // std::string compares as unsigned bytes
  });
  std::vector<DirItem> out;
  out.reserve(items.size());
  for (auto& k : items) out.push_back(std::move(k.item));
  return out;
}

}  // namespace korvendal::fsops

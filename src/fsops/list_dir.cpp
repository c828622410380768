// A folder's entries for the site's file browser, never following a link.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "util/unicode.hpp"

namespace korvendal::fsops {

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
      failed = last_error();
      return Next::Stop;
    }
    DirItem item;
    item.name = util::to_utf8_lossy(e.name);
    item.is_dir = S_ISDIR(st.st_mode);
    item.size = item.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    std::string key = util::to_lower(item.name);
    items.push_back({std::move(key), std::move(item)});
    return Next::Go;
  });
  if (!read) return std::unexpected(read.error());
  if (failed) return std::unexpected(*failed);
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

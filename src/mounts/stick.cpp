#include "mounts/stick.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "event/event.hpp"
#include "fsops/dir_stream.hpp"
#include "fsops/fsops.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::mounts {

std::expected<std::vector<StickEntry>, std::string> list_stick(const std::string& root) {
  auto folder = fsops::ConfinedDir::open(root);
  if (!folder) return std::unexpected(fsops::failure_text(folder.error()));
  return list_stick(*folder);
}

std::expected<std::vector<StickEntry>, std::string> list_stick(const fsops::ConfinedDir& root) {
  // The listing reads its own descriptor of the folder; sizes are summed through the
  // folder's, so no link below it is followed.
  const int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fsops::failure_text(fsops::last_error()));
  fsops::DirStream d(fd);
  if (!d) return std::unexpected(fsops::failure_text(fsops::last_error()));
  std::vector<StickEntry> entries;
  while (true) {
    const dirent* e = d.next();
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(fsops::failure_text(fsops::last_error()));
      break;
    }
    std::string_view raw(e->d_name);
    struct stat st {};
    if (::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(fsops::failure_text(fsops::last_error()));
    }
    StickEntry entry;
    entry.name = util::to_utf8_lossy(raw);
    if (S_ISDIR(st.st_mode)) {
      // A size that could not be measured is no size: the listing (and any plan built on
      // it) fails rather than count the folder as empty.
      auto size = root.tree_size(e->d_name);
      if (!size)
        return std::unexpected(
            fmt::format("{}: {}", entry.name, fsops::failure_text(size.error())));
      entry.size = *size;
    } else {
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    if (st.st_mtim.tv_sec >= 0) entry.copied_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    entry.date = event::date_prefix(entry.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<const StickEntry*> sort_free_candidates(const std::vector<StickEntry>& entries,
                                                    FreeStrategy strategy) {
  std::vector<const StickEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  if (strategy == FreeStrategy::OldestEvent) {
    std::stable_sort(order.begin(), order.end(), [](const StickEntry* a, const StickEntry* b) {
      if (a->date && b->date) return *a->date < *b->date;
      return a->date.has_value() && !b->date.has_value();
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [](const StickEntry* a, const StickEntry* b) {
      if (a->copied_at && b->copied_at) return *a->copied_at < *b->copied_at;
      return a->copied_at.has_value() && !b->copied_at.has_value();
    });
  }
  return order;
}

std::vector<const StickEntry*> plan_free_space(const std::vector<StickEntry>& entries,
                                               std::uint64_t needed, FreeStrategy strategy) {
  std::vector<const StickEntry*> chosen;
  std::uint64_t freed = 0;
  for (const auto* e : sort_free_candidates(entries, strategy)) {
    if (freed >= needed) break;
    chosen.push_back(e);
    freed = freed + e->size < freed ? UINT64_MAX : freed + e->size;  // saturate
  }
  return chosen;
}

std::vector<records::FreeItem> to_free_items(const std::vector<const StickEntry*>& chosen) {
  std::vector<records::FreeItem> items;
  items.reserve(chosen.size());
  for (const auto* e : chosen) items.push_back({e->name, e->size});
  return items;
}

}  // namespace korvendal::mounts

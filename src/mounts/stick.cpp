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
#include "fsops/entries.hpp"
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
  // The listing reads a descriptor of its own, so the held one's position stays; sizes are
  // summed through the folder's, so no link below it is followed. A listing that could not be
  // read whole fails: a plan built on it would count what it missed as free.
  std::vector<StickEntry> entries;
  std::optional<std::string> failed;
  auto spot = fsops::mount_spot(root.fd());
  if (!spot) return std::unexpected(fsops::failure_text(spot.error()));
  auto read = fsops::for_each_entry(fsops::reopen(root.fd()), [&](const fsops::DirEntry& e) {
    std::string_view raw(e.name);
    StickEntry entry;
    entry.name = util::to_utf8_lossy(raw);
    // Opened first and judged on that descriptor, its metadata taken from it; the size walk
    // judges what it opens itself.
    auto opened = fsops::open_on_mount(e.folder, e.name, *spot, fsops::OpenAs::Entry);
    if (!opened) {
      failed = fsops::failure_text(opened.error());
      return fsops::Next::Stop;
    }
    entry.mount_point = !*opened;
    struct stat st {};
    if (entry.mount_point ? ::fstatat(e.folder, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0
                          : ::fstat((*opened)->get(), &st) != 0) {
      failed = fsops::failure_text(fsops::last_error());
      return fsops::Next::Stop;
    }
    if (entry.mount_point) {
      entry.size = 0;
    } else if (S_ISDIR(st.st_mode)) {
      // A size that could not be measured is no size: the listing (and any plan built on
      // it) fails rather than count the folder as empty.
      auto size = root.tree_size(e.name);
      if (!size) {
        failed = fmt::format("{}: {}", entry.name, fsops::failure_text(size.error()));
        return fsops::Next::Stop;
      }
      entry.size = *size;
    } else {
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    if (st.st_mtim.tv_sec >= 0) entry.copied_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    entry.date = event::date_prefix(entry.name);
    entries.push_back(std::move(entry));
    return fsops::Next::Go;
  });
  if (!read) return std::unexpected(fsops::failure_text(read.error()));
  if (failed) return std::unexpected(std::move(*failed));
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
    if (e->mount_point) continue;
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

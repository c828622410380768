#include "mounts/stick.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "fsops/fsops.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::mounts {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// An unsigned decimal number of 32 bits: digits with one optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A signed decimal number of 32 bits: digits with one optional leading "+" or "-".
std::optional<std::int32_t> read_i32(std::string_view s) {
  bool neg = false;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  } else if (s.starts_with('-')) {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<event::Date> checked(std::int32_t y, std::uint32_t m, std::uint32_t d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return event::Date{y, m, d};
}

// The event date at the start of a name: YYYY-MM-DD or D.M.YYYY.
std::optional<event::Date> date_at_start(std::string_view t) {
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {
    auto y = read_i32(t.substr(0, 4));
    auto m = read_u32(t.substr(5, 2));
    auto d = read_u32(t.substr(8, 2));
    if (y && m && d) {
      if (auto date = checked(*y, *m, *d)) return date;
    }
  }
  std::size_t run = 0;
  while (run < t.size() && ((t[run] >= '0' && t[run] <= '9') || t[run] == '.')) ++run;
  const auto r = t.substr(0, run);
  const auto p1 = r.find('.');
  if (p1 == std::string_view::npos) return std::nullopt;
  const auto p2 = r.find('.', p1 + 1);
  if (p2 == std::string_view::npos || r.find('.', p2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto year_text = r.substr(p2 + 1);
  if (year_text.size() != 4) return std::nullopt;
  auto d = read_u32(r.substr(0, p1));
  auto m = read_u32(r.substr(p1 + 1, p2 - p1 - 1));
  auto y = read_i32(year_text);
  if (!d || !m || !y) return std::nullopt;
  return checked(*y, *m, *d);
}

}  // namespace

std::expected<std::vector<StickEntry>, std::string> list_stick(const std::string& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
  if (!d) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::os_error_text(e));
  }
  std::vector<StickEntry> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(util::os_error_text(errno));
      break;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(util::os_error_text(errno));
    }
    StickEntry entry;
    entry.name = util::to_utf8_lossy(raw);
    if (S_ISDIR(st.st_mode)) {
      entry.size = fsops::path_size(std::filesystem::path(root) / e->d_name).value_or(0);
    } else {
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    if (st.st_mtim.tv_sec >= 0) entry.copied_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    entry.date = date_at_start(entry.name);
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

std::vector<config::FreeItem> to_free_items(const std::vector<const StickEntry*>& chosen) {
  std::vector<config::FreeItem> items;
  items.reserve(chosen.size());
  for (const auto* e : chosen) items.push_back({e->name, e->size});
  return items;
}

}  // namespace korvendal::mounts

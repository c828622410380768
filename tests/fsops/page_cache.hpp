#pragma once
// What of a file is still owed to the device: its page-cache state (cachestat(2), Linux 6.5).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvendal::testing {

struct CacheState {
  std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

inline std::optional<CacheState> cache_state(const std::filesystem::path& p) {
  constexpr long kCachestat = 451;
  struct {
    std::uint64_t off, len;
  } range{0, 0};
  CacheState st{};
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const long r = ::syscall(kCachestat, fd, &range, &st, 0);
  ::close(fd);
  if (r != 0) return std::nullopt;
  return st;
}

// Pages written but not yet on the device (dirty or under writeback); none when unknown.
inline std::optional<std::uint64_t> unwritten_pages(const std::filesystem::path& p) {
  auto st = cache_state(p);
  if (!st) return std::nullopt;
  return st->dirty + st->writeback;
}

// Why `p` shows no page-cache state worth judging: a file system in memory (tmpfs keeps its
// pages dirty for good) or a kernel without cachestat(2). None: it does.
inline std::optional<std::string> no_disk_below(const std::filesystem::path& p) {
  struct statfs st {};
  if (::statfs(p.c_str(), &st) != 0) return "statfs failed";
  if (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC) return p.string() + " is in memory";
  if (!cache_state(p)) return "no cachestat(2) on this kernel";
  return std::nullopt;
}

}  // namespace korvendal::testing

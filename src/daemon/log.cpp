/*
 * Keeps log entries in a ring behind one Guarded lock: push() appends until max_entries is
 * reached, then overwrites the slot at `head`, and the readers copy entries out in order relative
 * to `head`. The methods are const because they change the shared ring, not the handle. On a
 * poisoned ring push() drops its message, while max_entries() and set_clock() still work.
 */
#include "daemon/log.hpp"

#include <algorithm>
#include <chrono>

#include "util/redact.hpp"

namespace korvendal::daemon {

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A negative count would become a huge number in the unsigned result.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_secs() {
  return unix_secs(std::chrono::system_clock::now());
}

DaemonLog::DaemonLog(std::size_t n) : ring_(std::make_shared<Guarded<Ring>>()) {
  auto lock = ring_->lock();
  lock->max_entries = std::max<std::size_t>(n, 1);
  lock->slots.reserve(std::min<std::size_t>(n, 1024));
}

void DaemonLog::push(LogLevel level, std::string message) const {
  auto lock = ring_->lock();
  if (lock.poisoned()) return;
  Ring& ring = *lock;
  // The time is read under the lock so that entries stay in time order.
  // A server address with "user:password@" keeps its password out of the log.
  if (message.find("://") != std::string::npos) message = util::redact_url_passwords(message);
  LogEntry entry{ring.clock(), level, std::move(message)};
  if (ring.slots.size() < ring.max_entries) {
    ring.slots.push_back(std::move(entry));
  } else {
    ring.slots[ring.head] = std::move(entry);
    // With max_entries 3 and head 2, slot 2 is overwritten and head wraps to 0, now the oldest
    // entry.
    ring.head = (ring.head + 1) % ring.max_entries;
  }
}

std::vector<LogEntry> DaemonLog::entries() const {
  auto lock = ring_->lock();
  if (lock.poisoned()) return {};
  const Ring& ring = *lock;
  std::vector<LogEntry> out;
  out.reserve(ring.slots.size());
  for (std::size_t i = 0; i < ring.slots.size(); ++i) {
    out.push_back(ring.slots[(ring.head + i) % ring.slots.size()]);
  }
  return out;
}

std::vector<LogEntry> DaemonLog::newest_first(std::size_t n) const {
  auto lock = ring_->lock();
  if (lock.poisoned()) return {};
  const Ring& ring = *lock;
  const std::size_t size = ring.slots.size();
  const std::size_t count = std::min(n, size);
  std::vector<LogEntry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Adding `size` first keeps the unsigned index from wrapping below zero: head 0 and size 3
    // give 2, 1, 0.
    out.push_back(ring.slots[(ring.head + size - 1 - i) % size]);
  }
  return out;
}

std::size_t DaemonLog::max_entries() const {
  auto lock = ring_->lock();
  return lock->max_entries;
}

// push() calls the clock under the ring's lock, so a clock must not log to the same ring: the
// mutex is not recursive.
void DaemonLog::set_clock(Clock clock) const {
  auto lock = ring_->lock();
  lock->clock = clock;
}

}  // namespace korvendal::daemon

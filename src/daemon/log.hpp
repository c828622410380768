#pragma once
// The service's in-memory log: a bounded ring of the newest entries, shared by
// every task of the service and shown by the settings site.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/guarded.hpp"
#include "records/records.hpp"

namespace korvendal::daemon {

using records::LogLevel;

using records::LogEntry;

// Whole seconds since 1970-01-01 UTC (fractions cut off); 0 for a time before that.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
// The same for the current system time.
std::uint64_t unix_time_secs();

// A handle: copies refer to the same ring.
class DaemonLog {
 public:
  // A ring keeping max(n, 1) entries.
  explicit DaemonLog(std::size_t n);
  DaemonLog() : DaemonLog(200) {}
  static DaemonLog create(std::size_t n) { return DaemonLog(n); }

  void push(LogLevel level, std::string message) const;
  void push_str(LogLevel level, std::string_view message) const {
    push(level, std::string(message));
  }
  void info(std::string message) const { push(LogLevel::Info, std::move(message)); }
  void warn(std::string message) const { push(LogLevel::Warn, std::move(message)); }
  void error(std::string message) const { push(LogLevel::Error, std::move(message)); }

  // All entries, oldest first. Empty when the ring's lock is poisoned.
  std::vector<LogEntry> entries() const;
  // The newest `n` entries, newest first (what the settings site shows).
  // Empty when the ring's lock is poisoned.
  std::vector<LogEntry> newest_first(std::size_t n) const;
  std::size_t max_entries() const;

  // Runs `fn` while holding the ring's lock; an exception leaving `fn` poisons
  // the ring for the rest of the process (as any failing holder would).
  template <class Fn>
  void with_lock_held(Fn&& fn) const {
    auto lock = ring_->lock();
    fn();
  }

  // Clock used for the entries' time; tests replace it.
  using Clock = std::uint64_t (*)();
  void set_clock(Clock clock) const;

 private:
  // A circular buffer: `slots` grows to max_entries, then `head` marks the oldest.
  struct Ring {
    std::vector<LogEntry> slots;
    std::size_t head = 0;
    std::size_t max_entries = 1;
    Clock clock = &unix_time_secs;
  };
  std::shared_ptr<Guarded<Ring>> ring_;
};

}  // namespace korvendal::daemon

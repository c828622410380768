/*
 * Coroutines that run the blocking background passes: each hands its pass to on_pool, awaits the
 * result and swallows what the pass throws. The cache scheduler takes its next wait from the
 * pass's result, the watcher keeps a fixed period, and the clearing at start runs once. All hold
 * the Server by reference, so it must outlive them.
 */
#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <cstdint>

#include "daemon/background.hpp"
#include "daemon/runtime.hpp"

namespace korvendal::daemon::sock {

awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto now = asio::steady_timer::clock_type::now();
  // Comparing against the time left avoids computing now + d, which would overflow for
  // nanoseconds::max().
  if (d >= asio::steady_timer::clock_type::time_point::max() - now) {
    timer.expires_at(asio::steady_timer::clock_type::time_point::max());
  } else {
    timer.expires_after(d);
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

namespace {

// Waits `secs` scheduler seconds, or the longest the timer allows.
awaitable<void> sleep_secs(const Server& s, std::uint64_t secs) {
  // At least 1, so the division below never divides by zero. With a unit of 1000000000 ns the
  // limit is 9223372036 seconds; kLongestWait lies above it.
  const auto unit = std::max<std::int64_t>(s.options.timing.scheduler_second.count(), 1);
  const auto max = std::chrono::nanoseconds::max().count();
  if (secs > static_cast<std::uint64_t>(max / unit)) {
    co_await sleep_for(std::chrono::nanoseconds::max());
  } else {
    co_await sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * unit));
  }
}

}  // namespace

awaitable<void> cache_fill_scheduler(Server& s) {
  co_await sleep_secs(s, kFirstFillWaitSecs);
  for (;;) {
    // Reset each round: after a pass that throws, the wait is 3600 seconds, not the previous
    // result.
    std::uint64_t wait = kFillOffWaitSecs;
    try {
      wait = co_await on_pool(s, [&s] { return cache_fill_pass(*s.state, *s.options.services); });
    } catch (...) {
      // A failing pass must not end the task; the next one tries again.
    }
    co_await sleep_secs(s, wait);
  }
}

awaitable<void> clear_sticks_when_serving(Server& s) {
  try {
    co_await on_pool(s, [&s] {
      clear_sticks_at_start(*s.state, *s.options.services);
      return 0;
    });
  } catch (...) {
  }
}

awaitable<void> mounts_watcher(Server& s) {
  for (;;) {
    co_await sleep_for(s.options.timing.watcher_period);
    try {
      co_await on_pool(s, [&s] {
        mounts_watcher_pass(*s.state, *s.options.services);
        return 0;
      });
    } catch (...) {
    }
  }
}

}  // namespace korvendal::daemon::sock

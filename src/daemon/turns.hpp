#pragma once
// Turns for requests that must not run all at once. Private to the socket server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>

#include "daemon/socket_budget.hpp"

namespace korvendal::daemon::sock {

using asio::awaitable;
using asio::use_awaitable;

// A fixed number of turns: requests wait for theirs on the socket's thread without holding
// a thread of the pool, in order, root's in a line of its own ahead of everyone else's, so
// that root never waits behind what the group has queued nor finds its line full. Each line
// may be capped. Used on the socket's thread only.
class Gate {
 public:
  enum class Entry { Entered, Full, Closed };

  explicit Gate(std::size_t turns, std::size_t max_waiting = SIZE_MAX)
      : turns_(turns), max_waiting_(max_waiting) {}

  // Entered once it is the turn of `c` (then `leave` must follow); Full when too many wait
  // in its line already; Closed when `c` was closed while it waited.
  awaitable<Entry> enter(Conn& c) {
    auto& line = c.peer.is_root() ? first_ : others_;
    std::erase_if(line, [](const auto& w) { return w.expired(); });
    if (taken_ < turns_ && first_.empty() && others_.empty()) {
      ++taken_;
      co_return Entry::Entered;
    }
    if (line.size() >= max_waiting_) co_return Entry::Full;
    // The waiter owns its timer; the gate only wakes it, so nothing outlives the runtime.
    auto turn = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    line.push_back(turn);
    c.waiting = &turn->timer;
    co_await turn->timer.async_wait(asio::as_tuple(use_awaitable));
    c.waiting = nullptr;
    // Handed over by `leave` (still taken), or woken because the connection was closed.
    co_return turn->handed ? Entry::Entered : Entry::Closed;
  }

  void leave() {
    for (auto* line : {&first_, &others_}) {
      while (!line->empty()) {
        auto next = line->front().lock();
        line->pop_front();
        if (next && !next->handed) {
          next->handed = true;
          next->timer.cancel();
          return;
        }
      }
    }
    --taken_;
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool handed = false;
  };
  const std::size_t turns_;
  const std::size_t max_waiting_;
  std::size_t taken_ = 0;
  std::deque<std::weak_ptr<Waiter>> first_;   // root's
  std::deque<std::weak_ptr<Waiter>> others_;  // everyone else's
};

}  // namespace korvendal::daemon::sock

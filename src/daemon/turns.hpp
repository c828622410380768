#pragma once
// Turns for requests that must not run all at once. Private to the socket server.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "daemon/socket_budget.hpp"

namespace korvendal::daemon::sock {

using asio::awaitable;
using asio::use_awaitable;

// A fixed number of turns: requests wait for theirs on the socket's thread without holding
// a thread of the pool. Root's wait in a line of their own ahead of everyone else's, so that
// root never waits behind what the group has queued nor finds its line full. Every other
// user has a line of its own too, and the turns go round those lines one request at a time:
// a user who queues many requests makes another wait for one of them, not for all. Each line
// may be capped. Used on the socket's thread only.
class Gate {
 public:
  enum class Entry { Entered, Full, Closed };

  explicit Gate(std::size_t turns, std::size_t max_waiting = SIZE_MAX)
      : turns_(turns), max_waiting_(max_waiting) {}

  // Entered once it is the turn of `c` (then `leave` must follow); Full when too many wait
  // in its line already; Closed when `c` was closed while it waited.
  awaitable<Entry> enter(Conn& c) {
    auto& line = c.peer.is_root() ? first_ : others_[c.peer.uid];
    std::erase_if(line, [](const auto& w) { return w.expired(); });
    if (taken_ < turns_ && first_.empty() && round_.empty()) {
      if (line.empty() && !c.peer.is_root()) others_.erase(c.peer.uid);
      ++taken_;
      co_return Entry::Entered;
    }
    if (line.size() >= max_waiting_) co_return Entry::Full;
    // The waiter owns its timer; the gate only wakes it, so nothing outlives the runtime.
    auto turn = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    if (!c.peer.is_root() && std::find(round_.begin(), round_.end(), c.peer.uid) == round_.end()) {
      round_.push_back(c.peer.uid);
    }
    line.push_back(turn);
    c.waiting = &turn->timer;
    co_await turn->timer.async_wait(asio::as_tuple(use_awaitable));
    c.waiting = nullptr;
    // Handed over by `leave` (still taken), or woken because the connection was closed.
    co_return turn->handed ? Entry::Entered : Entry::Closed;
  }

  void leave() {
    if (hand_next(first_)) return;
    while (!round_.empty()) {
      const uid_t uid = round_.front();
      round_.pop_front();
      auto line = others_.find(uid);
      if (line == others_.end()) continue;
      const bool handed = hand_next(line->second);
      // A user with more waiting goes to the back of the round.
      if (line->second.empty()) {
        others_.erase(line);
      } else {
        round_.push_back(uid);
      }
      if (handed) return;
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
  using Line = std::deque<std::weak_ptr<Waiter>>;

  // Wakes the first waiter of `line` still there; false when none is.
  static bool hand_next(Line& line) {
    while (!line.empty()) {
      auto next = line.front().lock();
      line.pop_front();
      if (next && !next->handed) {
        next->handed = true;
        next->timer.cancel();
        return true;
      }
    }
    return false;
  }

  const std::size_t turns_;
  const std::size_t max_waiting_;
  std::size_t taken_ = 0;
  Line first_;                    // root's
  std::map<uid_t, Line> others_;  // everyone else's, a line per user
  std::deque<uid_t> round_;       // the users with a line, in the order their turns come
};

}  // namespace korvendal::daemon::sock

#pragma once
// What the socket's connections buffer, and the one budget all of it shares. Private to the
// socket server; everything here runs on the socket's one thread.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <set>
#include <vector>

#include "daemon/dispatcher.hpp"

namespace korvendal::daemon::sock {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using Socket = stream_protocol::socket;

// A request line longer than this closes the connection.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
constexpr std::size_t kReadBuffer = 8192;
// All connections together buffer at most this much: unfinished and complete request lines,
// parsed requests waiting for their turn, and replies not yet sent. Beyond it the connection
// holding the most gives way.
constexpr std::size_t kBufferBudget = std::size_t{48} << 20;

// One accepted connection. Every connection lives on the socket's one thread, so the budget
// may look at and close any of them without a lock.
struct Conn {
  Conn(Socket s, Peer p) : socket(std::move(s)), peer(p) {}
  Socket socket;
  Peer peer;  // from the peer's credentials: decides what its requests may change
  // Bytes read and not yet handled: the unfinished line, and lines sent ahead.
  std::vector<char> in;
  std::size_t in_charged = 0;  // capacity of `in` counted against the shared budget
  // The request in hand, counted against the budget: its line, then the parsed request,
  // then its reply until it is sent.
  std::size_t held = 0;
  // Its request is being handled on the pool: what it holds is freed only when that returns.
  bool in_flight = false;
  // Set while it waits for a turn; closing the connection wakes it.
  asio::steady_timer* waiting = nullptr;
  // Read by the pool too: a request whose connection is gone is not handled.
  std::atomic<bool> closed{false};

  std::size_t charged() const { return in_charged + held; }
};

// The connections of the socket and the budget that everything they buffer shares. When a
// charge takes the total beyond the budget, the connection holding the most gives way, so
// that a short request always gets through. Used on the socket's thread only.
class Connections {
 public:
  // `on_full` runs each time the budget makes a connection give way.
  Connections(std::size_t budget, std::function<void()> on_full)
      : budget_(budget), on_full_(std::move(on_full)) {}

  void add(Conn& c) { all_.insert(&c); }
  void remove(Conn& c) {
    release_input(c);
    total_ -= c.held;
    c.held = 0;
    all_.erase(&c);
  }

  // Counts the capacity of `c.in`; beyond the budget, closes the largest holders until it
  // fits again. False when `c` itself had to give way.
  bool charge(Conn& c) {
    total_ = total_ - c.in_charged + c.in.capacity();
    c.in_charged = c.in.capacity();
    return fit(c);
  }

  // Counts `bytes` as what the request in hand of `c` holds now, as `charge` does.
  bool hold(Conn& c, std::size_t bytes) {
    if (c.closed) return false;
    total_ = total_ - c.held + bytes;
    c.held = bytes;
    return fit(c);
  }

  // Ends a connection at once: its buffers go back now (the request in hand when its task
  // next wakes, or when the pool is done with it), its task ends when it next wakes.
  void close(Conn& c) {
    if (!c.closed) {
      c.closed = true;
      boost::system::error_code ignored;
      c.socket.close(ignored);
      if (c.waiting) c.waiting->cancel();
    }
    release_input(c);
    if (!c.in_flight) {
      total_ -= c.held;
      c.held = 0;
    }
  }

  // Hands back the buffer of `c` once it holds nothing.
  void shrink(Conn& c) {
    if (c.in.empty()) {
      release_input(c);
    } else if (c.in.capacity() > 4 * kReadBuffer && c.in.size() <= kReadBuffer) {
      std::vector<char> small(c.in.begin(), c.in.end());
      small.reserve(kReadBuffer);
      release_input(c);
      c.in = std::move(small);
      charge(c);
    }
  }

 private:
  // Closes the largest holders while the total is beyond the budget. What the pool is
  // working on cannot be handed back at once; it counts, but others give way for it.
  bool fit(Conn& c) {
    while (total_ > budget_) {
      Conn* largest = nullptr;
      for (Conn* other : all_) {
        if (other->closed || other->in_flight || other->charged() == 0) continue;
        if (!largest || larger(*other, *largest) || (!larger(*largest, *other) && other == &c)) {
          largest = other;
        }
      }
      if (!largest) break;
      close(*largest);
      if (on_full_) on_full_();
      if (largest == &c) return false;
    }
    return true;
  }

  // By what is charged, then by the bytes of lines actually received.
  static bool larger(const Conn& a, const Conn& b) {
    if (a.charged() != b.charged()) return a.charged() > b.charged();
    return a.in.size() > b.in.size();
  }

  void release_input(Conn& c) {
    total_ -= c.in_charged;
    c.in_charged = 0;
    std::vector<char>().swap(c.in);
  }

  std::set<Conn*> all_;
  std::size_t total_ = 0;
  const std::size_t budget_;
  std::function<void()> on_full_;
};

}  // namespace korvendal::daemon::sock

#include "daemon/server.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "daemon/background.hpp"
#include "daemon/dispatcher.hpp"
#include "daemon/footprint.hpp"
#include "daemon/service_lock.hpp"
#include "daemon/services_real.hpp"
#include "daemon/tls_cert.hpp"
#include "ipc/messages.hpp"
#include "util/connection_slots.hpp"
#include "util/fd.hpp"
#include "util/memory.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::daemon {

namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;

// A request line longer than this closes the connection.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
constexpr std::size_t kReadBuffer = 8192;
// All connections together buffer at most this much: unfinished and complete request lines,
// parsed requests waiting for their turn, and replies not yet sent. Beyond it the connection
// holding the most gives way.
constexpr std::size_t kBufferBudget = std::size_t{48} << 20;
// A parsed request larger than this waits for its turn among the bulky ones, which run one at
// a time: what their handling builds may be a few times their size.
constexpr std::size_t kBulkyRequest = std::size_t{256} << 10;
// Only root, the service's own user and members of this group may use the socket.
constexpr const char* kSocketGroup = "korvendal";
constexpr std::string_view kAccessDenied = "Zugriff verweigert.";
constexpr int kMaxRefusing = 64;
constexpr std::string_view kBudgetFull =
    "Socket: Speichergrenze für wartende Anfragen und Antworten erreicht – die Verbindung, "
    "die am meisten belegte, wurde geschlossen (weitere Fälle werden nicht protokolliert)";
constexpr std::string_view kRepliesUnread =
    "Socket: Ein Client liest seine Antworten nicht – Verbindung geschlossen (weitere Fälle "
    "werden nicht protokolliert)";
// Password changes that wait for the one running hash, root's and the others' each in a line
// of their own (root's first); beyond them the request is refused.
constexpr std::size_t kMaxWaitingHashes = 16;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

using Socket = stream_protocol::socket;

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

// Room for one more read in `in`: doubling, but never beyond what one line may take.
void reserve_read(std::vector<char>& in) {
  constexpr std::size_t kMost = kMaxLine + kReadBuffer + 1;
  const std::size_t need = in.size() + kReadBuffer;
  if (in.capacity() >= need) return;
  in.reserve(std::max(need, std::min(2 * in.capacity(), kMost)));
}

// Waits until `socket` can be read or written, or `limit` passes without it. False on
// the time-out; an error of the wait shows in the following read or write.
awaitable<bool> wait_ready(Socket& socket, Socket::wait_type what,
                           std::optional<std::chrono::nanoseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!limit) {
    co_await socket.async_wait(what, asio::as_tuple(use_awaitable));
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*limit);
  auto got = co_await (socket.async_wait(what, asio::as_tuple(use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(use_awaitable)));
  co_return got.index() == 0;
}

enum class Written { Whole, Failed, Stalled };

// Writes `out` whole, unless the connection fails or is closed, or the peer takes no byte
// of it for `stall`.
awaitable<Written> write_reply(Conn& c, std::string_view out, std::chrono::nanoseconds stall) {
  while (!out.empty()) {
    boost::system::error_code ec;
    const std::size_t n = c.socket.write_some(asio::buffer(out.data(), out.size()), ec);
    if (!ec) {
      if (n == 0) co_return Written::Failed;
      out.remove_prefix(n);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return Written::Failed;
    if (!co_await wait_ready(c.socket, Socket::wait_write, stall)) co_return Written::Stalled;
    if (c.closed) co_return Written::Failed;
  }
  co_return Written::Whole;
}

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

// The socket's runtime, run by exactly one thread: the accept loop and every connection
// live there from accept to close. Reading, answering a quick request and writing never
// hand over to another thread (each hand-over costs a wake-up), as in a plain epoll loop;
// requests that may block go to the pool and come back when done.
struct SocketRuntime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
};

struct Server {
  Server(std::shared_ptr<DaemonState> s, Options o, unsigned blocking)
      : pool_turns(blocking), pool(blocking), state(std::move(s)), options(std::move(o)) {
    dispatch.state = state;
    dispatch.services = options.services;
    dispatch.spawn = [this](std::function<void()> job) { asio::post(pool, std::move(job)); };
  }

  // Before the runtime, so that connection tasks still suspended when it goes can leave.
  Connections connections{kBufferBudget, [this] {
                            notice_once(budget_noticed, kBudgetFull);
                            release_memory_soon();
                          }};
  // One password hash at a time; one bulky request at a time; and no more requests on the
  // pool than it has threads, so that the rest wait where the budget sees and closes them.
  Gate hash_turns{1, kMaxWaitingHashes};
  Gate bulky_turns{1};
  // A stick's listing is as long as the folder it lists: it is charged once built, so the
  // listings are built one at a time.
  Gate listing_turns{1};
  Gate pool_turns;

  SocketRuntime socket;
  // The site, the watcher and the scheduler.
  asio::io_context io;
  asio::thread_pool pool;
  std::shared_ptr<DaemonState> state;
  Options options;
  Dispatch dispatch;

  std::mutex error_mutex;
  std::string error;

  std::shared_ptr<util::ConnectionSlots> slots =
      util::ConnectionSlots::create(options.max_connections);
  std::shared_ptr<std::atomic<int>> refusing = std::make_shared<std::atomic<int>>(0);
  std::optional<gid_t> socket_group;

  // Each refused user and each shortage of descriptors is logged once.
  std::mutex notice_mutex;
  std::set<uid_t> refused_logged;
  bool out_of_descriptors = false;
  // Connections closed for the budget and for unread replies: the first of each kind
  // is logged, so that a flood does not push everything else out of the log ring.
  bool budget_noticed = false;
  bool stall_noticed = false;

  void notice_once(bool& noticed, std::string_view text) {
    {
      std::lock_guard lock(notice_mutex);
      if (std::exchange(noticed, true)) return;
    }
    state->log.warn(std::string(text));
  }

  // The buffers of connections closed for the budget are freed pages that the allocator would
  // keep for a while, so that under a flood it holds more than the budget admits: they go back
  // to the system on the pool, once for any number of calls while one is pending.
  std::atomic<bool> release_pending{false};
  void release_memory_soon() {
    if (release_pending.exchange(true)) return;
    asio::post(pool, [this] {
      release_pending = false;
      util::return_freed_memory();
    });
  }

  // Ends the service with `text` (the first failure wins).
  void fail(std::string text) {
    {
      std::lock_guard lock(error_mutex);
      if (error.empty()) error = std::move(text);
    }
    io.stop();
    socket.io.stop();
  }
};

// A plain coroutine owns `fn` in its frame (a capturing lambda coroutine would not).
template <class Fn>
awaitable<std::invoke_result_t<Fn&>> call(Fn fn) {
  co_return fn();
}

// Runs `fn` on the blocking pool and resumes the caller with its result.
template <class Fn>
awaitable<std::invoke_result_t<Fn&>> on_pool(Server& s, Fn fn) {
  auto result = co_await asio::co_spawn(s.pool, call(std::move(fn)), use_awaitable);
  co_return result;
}

awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto now = asio::steady_timer::clock_type::now();
  if (d >= asio::steady_timer::clock_type::time_point::max() - now) {
    timer.expires_at(asio::steady_timer::clock_type::time_point::max());
  } else {
    timer.expires_after(d);
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Waits `secs` scheduler seconds, or the longest the timer allows.
awaitable<void> sleep_secs(const Server& s, std::uint64_t secs) {
  const auto unit = std::max<std::int64_t>(s.options.timing.scheduler_second.count(), 1);
  const auto max = std::chrono::nanoseconds::max().count();
  if (secs > static_cast<std::uint64_t>(max / unit)) {
    co_await sleep_for(std::chrono::nanoseconds::max());
  } else {
    co_await sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * unit));
  }
}

awaitable<void> cache_fill_scheduler(Server& s) {
  co_await sleep_secs(s, kFirstFillWaitSecs);
  for (;;) {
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

constexpr std::string_view kPasswordBusy =
    "Es wird gerade ein Passwort gesetzt – bitte gleich noch einmal versuchen.";

// Runs `fn` on the blocking pool once `c` has a turn there; none when the connection was
// closed before it was done. The connection's charge stays while the pool works for it.
// `reserve` is charged meanwhile when it is more than the connection holds already: the
// others give way for it, not the connection the pool works for.
template <class Fn>
awaitable<std::optional<std::invoke_result_t<Fn&>>> on_pool_for(Server& s, Conn& c, Fn fn,
                                                                std::size_t reserve = 0) {
  using R = std::invoke_result_t<Fn&>;
  if (co_await s.pool_turns.enter(c) != Gate::Entry::Entered) co_return std::nullopt;
  std::optional<R> out;
  if (!c.closed) {
    c.in_flight = true;
    if (reserve > c.held) s.connections.hold(c, reserve);
    std::exception_ptr failed;
    try {
      out = co_await on_pool(s, [&c, &fn]() -> std::optional<R> {
        if (c.closed) return std::nullopt;  // gave way while it waited in the pool's queue
        return fn();
      });
    } catch (...) {
      failed = std::current_exception();
    }
    c.in_flight = false;
    if (failed) {
      s.pool_turns.leave();
      std::rethrow_exception(failed);
    }
  }
  s.pool_turns.leave();
  if (c.closed) co_return std::nullopt;
  co_return out;
}

// Lines up to this length are read on the socket's thread, longer ones on the pool.
constexpr std::size_t kInlineLine = std::size_t{64} << 10;

// The reply line of `response`, with its "\n".
std::string reply_line(const ipc::Response& response) {
  std::string out = ipc::serialize_response(response);
  out.push_back('\n');
  // A large reply may wait long for a client that reads slowly: it keeps only its bytes.
  if (out.size() > kInlineLine) out.shrink_to_fit();
  return out;
}

// Handles `request` and builds its reply line: on the pool, so that neither the work nor a
// large reply (the configuration) holds up the socket's thread.
std::string handled_line(Server& s, Conn& c, ipc::Request& request) {
  try {
    return reply_line(handle_request(std::move(request), s.dispatch, c.peer));
  } catch (...) {
    return reply_line(ipc::resp::Error{"Interner Fehler"});
  }
}

// Answers one parsed request of `footprint` bytes with its reply line: quick ones here on
// the socket's thread, the others on the pool; password changes one at a time, and so are
// bulky requests and the configuration, whose handling builds large texts. None when the
// connection was closed meanwhile.
awaitable<std::optional<std::string>> answer(Server& s, Conn& c, ipc::Request request,
                                             std::size_t footprint,
                                             util::ConnectionSlots::Slot& slot) {
  if (is_quick_request(request)) {
    co_return reply_line(handle_request(std::move(request), s.dispatch, c.peer));
  }
  Gate* alone = nullptr;
  if (std::holds_alternative<ipc::req::SetPassword>(request)) {
    alone = &s.hash_turns;
  } else if (std::holds_alternative<ipc::req::GetConfig>(request) || footprint > kBulkyRequest) {
    alone = &s.bulky_turns;
  } else if (std::holds_alternative<ipc::req::ListStick>(request) ||
             std::holds_alternative<ipc::req::FreePlan>(request)) {
    alone = &s.listing_turns;
  }
  if (alone) {
    switch (co_await alone->enter(c)) {
      case Gate::Entry::Entered:
        break;
      case Gate::Entry::Full:
        co_return reply_line(ipc::resp::Error{std::string(kPasswordBusy)});
      case Gate::Entry::Closed:
        co_return std::nullopt;
    }
  }
  slot.busy(true);
  std::optional<std::string> out;
  try {
    out = co_await on_pool_for(s, c, [&s, &c, &request] { return handled_line(s, c, request); });
  } catch (...) {
    out = reply_line(ipc::resp::Error{"Interner Fehler"});
  }
  slot.busy(false);
  if (alone) alone->leave();
  co_return out;
}

struct Parsed {
  bool valid = true;  // false: not UTF-8, the connection is closed without a reply
  bool skip = false;  // blank: no reply
  std::expected<ipc::Request, std::string> request = std::unexpected(std::string());
};

Parsed parse_line(std::string& line) {
  Parsed out;
  if (!util::is_valid_utf8(line)) {
    out.valid = false;
    return out;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (util::trim(line).empty()) {
    out.skip = true;
    return out;
  }
  out.request = ipc::parse_request(line);
  return out;
}

// What reading a line may take at most for every byte of it while it runs; the budget keeps
// room for it. A list of empty names takes a string object of 32 bytes for every 3 bytes of
// the line, and while the list grows its old and new storage are held together.
constexpr std::size_t kParseGrowth = 32;

// Reads a long line on the pool, one at a time: it takes a while, and what it parses into
// may be many times its size. None when the connection was closed meanwhile.
awaitable<std::optional<Parsed>> parse_long_line(Server& s, Conn& c, std::string& line) {
  if (co_await s.bulky_turns.enter(c) != Gate::Entry::Entered) co_return std::nullopt;
  std::optional<Parsed> parsed;
  try {
    parsed = co_await on_pool_for(
        s, c,
        [&line]() -> Parsed {
          try {
            return parse_line(line);
          } catch (const std::bad_alloc&) {
            Parsed out;
            out.request = std::unexpected(std::string("zu wenig Speicher"));
            return out;
          }
        },
        line.size() * kParseGrowth);
  } catch (...) {
    parsed.reset();
  }
  s.bulky_turns.leave();
  co_return parsed;
}

// One accepted connection: answers each request line in order. The next line is handled
// only once the previous reply went out, so replies a client does not read never pile up;
// an unfinished line or a reply that makes no progress for its time-out closes the
// connection. Every byte it holds meanwhile is charged to the shared budget.
awaitable<void> ipc_connection_task(std::shared_ptr<Conn> conn, Server& s,
                                    std::unique_ptr<util::ConnectionSlots::Slot> slot) {
  Conn& c = *conn;
  s.connections.add(c);
  struct Leave {
    Server& s;
    Conn& c;
    ~Leave() { s.connections.remove(c); }
  } leave{s, c};
  boost::system::error_code ec;
  c.socket.non_blocking(true, ec);
  if (ec) co_return;
  bool at_end = false;
  std::size_t scanned = 0;  // bytes of `in` known to hold no "\n"
  while (!c.closed) {
    std::string line;
    const void* nl = c.in.size() > scanned
                         ? std::memchr(c.in.data() + scanned, '\n', c.in.size() - scanned)
                         : nullptr;
    if (nl != nullptr) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - c.in.data());
      if (len > kMaxLine) co_return;
      line.assign(c.in.data(), len);
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(len + 1));
      scanned = 0;
      s.connections.shrink(c);
    } else if (at_end) {
      // A last line without its "\n" is answered all the same.
      if (c.in.empty()) co_return;
      line.assign(c.in.data(), c.in.size());
      c.in.clear();
      s.connections.shrink(c);
    } else {
      scanned = c.in.size();
      if (scanned > kMaxLine) co_return;
      // An idle connection waits without a buffer; an unfinished line must make progress.
      std::optional<std::chrono::nanoseconds> limit;
      if (!c.in.empty()) limit = s.options.timing.stalled_line;
      if (!co_await wait_ready(c.socket, Socket::wait_read, limit) || c.closed) co_return;
      reserve_read(c.in);
      const std::size_t had = c.in.size();
      c.in.resize(had + kReadBuffer);
      const std::size_t n =
          c.socket.read_some(asio::buffer(c.in.data() + had, c.in.size() - had), ec);
      c.in.resize(had + (ec ? 0 : n));
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        s.connections.shrink(c);
        continue;
      }
      if (ec == asio::error::eof) {
        at_end = true;
        continue;
      }
      if (ec) co_return;
      if (!s.connections.charge(c)) co_return;  // gave way to others
      continue;
    }
    // A complete line waiting for its turn counts as much as an unfinished one.
    if (!s.connections.hold(c, line.capacity())) co_return;

    // Reading a long line takes a while: it is done on the pool, so that the socket's
    // thread stays free for the short requests of everyone else.
    std::optional<Parsed> parsed;
    if (line.size() <= kInlineLine) {
      parsed = parse_line(line);
    } else {
      parsed = co_await parse_long_line(s, c, line);
      if (!parsed || c.closed) co_return;
    }
    std::string().swap(line);
    if (parsed->skip) {
      s.connections.hold(c, 0);
      continue;
    }
    if (!parsed->valid) co_return;

    bool shutdown = false;
    std::optional<std::string> out;
    auto& request = parsed->request;
    if (!request) {
      out = reply_line(ipc::resp::Error{"ungültige Anfrage: " + request.error()});
    } else {
      // The parsed request, which may take many times the bytes of its line.
      const std::size_t footprint = request_footprint(*request);
      if (!s.connections.hold(c, footprint)) co_return;
      shutdown = std::holds_alternative<ipc::req::Shutdown>(*request);
      out = co_await answer(s, c, std::move(*request), footprint, *slot);
    }
    parsed.reset();
    if (!out || c.closed) co_return;
    // The reply until it is sent.
    if (!s.connections.hold(c, out->capacity())) co_return;
    const Written written = co_await write_reply(c, *out, s.options.timing.stalled_reply);
    if (written == Written::Stalled) s.notice_once(s.stall_noticed, kRepliesUnread);
    if (written != Written::Whole) co_return;
    out.reset();
    s.connections.hold(c, 0);
    if (shutdown) {
      s.options.on_shutdown();
      co_return;
    }
    // One request per turn: a client that sends many at once waits behind the others
    // instead of holding the socket's thread until its buffer is full.
    co_await asio::post(c.socket.get_executor(), use_awaitable);
  }
}

// Root, the service's own user and members of the socket group; the peer's groups come
// from the kernel at connect time.
bool peer_allowed(int fd, const std::optional<gid_t>& group, ucred& peer) {
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (!group) return false;
  if (peer.gid == *group) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 3; ++attempt) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), *group) != groups.end();
    }
    if (errno != ERANGE) return false;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return false;
}

// Tells a refused peer why and logs each user once. The reply goes out at once; what the
// peer sends is read and dropped for a moment, so that its request write does not fail
// before it has read the refusal.
awaitable<void> refuse(std::shared_ptr<Socket> socket, std::shared_ptr<std::atomic<int>> refusing) {
  using namespace asio::experimental::awaitable_operators;
  const std::string line =
      ipc::serialize_response(ipc::resp::Error{std::string(kAccessDenied)}) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    std::array<char, 4096> scratch;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(2));
    for (std::size_t total = 0; total < (std::size_t{64} << 10);) {
      auto got =
          co_await (socket->async_read_some(asio::buffer(scratch), asio::as_tuple(use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(use_awaitable)));
      if (got.index() == 1) break;
      auto [read_ec, n] = std::get<0>(got);
      if (read_ec) break;
      total += n;
    }
  }
  socket->close(ec);
  refusing->fetch_sub(1);
}

void log_refusal(Server& s, const ucred& peer) {
  bool first = false;
  {
    std::lock_guard lock(s.notice_mutex);
    // Bounded: a user who tries again and again is noted once, and so are at most 64.
    if (s.refused_logged.size() < 64) first = s.refused_logged.insert(peer.uid).second;
  }
  if (first) {
    s.state->log.warn(
        fmt::format("Socket: Zugriff verweigert für Benutzer {} (PID {})", peer.uid, peer.pid));
  }
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Checks the peer of a new connection and starts its task, or refuses it.
void take_connection(Server& s, Socket accepted) {
  {
    std::lock_guard lock(s.notice_mutex);
    s.out_of_descriptors = false;
  }
  ucred peer{};
  if (!peer_allowed(accepted.native_handle(), s.socket_group, peer)) {
    log_refusal(s, peer);
    // A few refusals at a time; beyond them the connection is just closed.
    if (s.refusing->fetch_add(1) < kMaxRefusing) {
      auto socket = std::make_shared<Socket>(std::move(accepted));
      auto ex = socket->get_executor();
      asio::co_spawn(ex, refuse(std::move(socket), s.refusing), asio::detached);
    } else {
      s.refusing->fetch_sub(1);
    }
    return;
  }
  auto conn = std::make_shared<Conn>(std::move(accepted), Peer{peer.uid});
  auto ex = conn->socket.get_executor();
  // Beyond the cap the longest idle connection makes room; its buffer goes at once.
  auto slot = s.slots->admit([&s, weak = std::weak_ptr<Conn>(conn), ex] {
    asio::post(ex, [&s, weak] {
      if (auto c = weak.lock()) s.connections.close(*c);
    });
  });
  if (!slot) return;  // every slot is answering a request: the new one is closed
  asio::co_spawn(ex, ipc_connection_task(std::move(conn), s, std::move(slot)), asio::detached);
}

// Connections taken in one turn of the accept loop at most.
constexpr int kAcceptBurst = 256;

awaitable<void> accept_loop(Server& s, stream_protocol::acceptor& acceptor) {
  boost::system::error_code nb;
  acceptor.non_blocking(true, nb);
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
        continue;
      }
      if (out_of_descriptors(ec)) {
        // The connection waits in the backlog; try again once others have closed.
        bool first = false;
        {
          std::lock_guard lock(s.notice_mutex);
          first = !std::exchange(s.out_of_descriptors, true);
        }
        if (first) s.state->log.warn("Socket: " + error_text(ec));
        co_await sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      s.fail(error_text(ec));
      co_return;
    }
    take_connection(s, std::move(accepted));
    // The rest of a burst in the same turn: one accept per turn would leave a newcomer
    // waiting behind a round of every connection's work for each connection ahead of it.
    for (int i = 1; i < kAcceptBurst && !nb; ++i) {
      Socket next(s.socket.io);
      boost::system::error_code more;
      acceptor.accept(next, more);
      if (more) break;  // nothing waiting, or an error the next async accept reports
      take_connection(s, std::move(next));
    }
  }
}

// The group of the socket file, when the system has it.
std::optional<gid_t> socket_group() {
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(kSocketGroup, &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

unsigned default_io_threads() {
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  return std::min(hw, 8u);
}

config::Config load_or_default(const DaemonState& state, const ServiceModules* services) {
  if (!services) return config::Config{};
  return services->load_config(state.config_path).value_or(config::Config{});
}

void start_https_site(Server& s, std::uint16_t port) {
  const DaemonState& state = *s.state;
  const std::filesystem::path config_path(state.config_path);
  std::filesystem::path dir = config_path.parent_path();
  if (dir.empty()) dir = ".";
  auto pair = tls_load_or_create_cert((dir / "cert.pem").string(), (dir / "key.pem").string(),
                                      {"localhost"});
  if (!pair) {
    fmt::print(stderr, "HTTPS-Zertifikat nicht bereitstellbar: {}\n", pair.error());
    state.log.error("HTTPS-Zertifikat nicht bereitstellbar: " + pair.error());
    return;
  }
  if (!s.options.hooks.start_https) return;  // no settings site in this build
  HttpsSite site{port, std::move(pair->cert_pem), std::move(pair->key_pem), s.state, {}, {}, {}};
  site.start_cache_fill = [&s] { start_cache_fill(s.dispatch); };
  if (s.options.services) {
    site.prepare_cache_folder = [services = s.options.services](const std::string& dir) {
      return services->prepare_cache_folder(dir);
    };
  }
  if (s.options.hooks.write_update_window) {
    site.write_update_window = [&s](std::uint8_t hour) {
      s.options.hooks.write_update_window(hour, s.state->log);
    };
  }
  s.options.hooks.start_https(s.io, std::move(site));
}

std::string run_service(std::shared_ptr<DaemonState> state, const std::string& socket_path,
                        Options options) {
  if (!options.on_shutdown) {
    options.on_shutdown = [] {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    };
  }
  const unsigned io_threads = options.io_threads ? options.io_threads : default_io_threads();
  const unsigned blocking = options.blocking_threads ? options.blocking_threads : 16;
  // A second service would take the socket path from the one that runs; it stops
  // before it changes anything. The lock goes with the process, however it ends, so a
  // stale file never keeps the next start out; the file is never removed (that would let
  // two services in).
  auto held = take_service_lock(service_lock_path(socket_path), socket_path);
  if (!held) return held.error();
  Server s(std::move(state), std::move(options), blocking);
  const ServiceModules* services = s.options.services.get();
  DaemonState& st = *s.state;

  // The configuration first: everything after it reads its settings. A file from before
  // versioning is raised and saved once, so that later readers see the current version.
  config::Config config;
  {
    std::lock_guard lock(*st.config_lock);
    config = load_or_default(st, services);
    st.log.info(fmt::format("Dienst gestartet (Version {})", st.version));
    if (config::migrate_config(config)) {
      auto saved = services ? services->save_config(config, st.config_path)
                            : std::expected<void, std::string>{};
      if (!saved) {
        st.log.error("Konfig-Migration speichern: " + saved.error());
      } else {
        st.log.info("Konfiguration auf aktuelle Version migriert");
      }
    }
  }
  // Temporary files of downloads cut off when the service was killed (a copy or a fill in
  // the middle of a file) hold no recording; nothing downloads yet.
  if (services) {
    // A configured folder that may not be the cache (on a stick, say) is named at once.
    if (auto n = services->remove_partial_downloads(config.cache.path); !n) {
      st.log.error(n.error());
    } else if (*n > 0) {
      st.log.info(fmt::format("Cache: {} unvollständige Download(s) entfernt", *n));
    }
  }
  // The update timer follows the configured hour, which may have changed while stopped.
  if (s.options.hooks.write_update_window) {
    s.options.hooks.write_update_window(config.update.window_hour, st.log);
  }
  // Certificate, settings site and its firewall port. Without a certificate the site stays
  // off but the socket still serves the window. Port 0 would put the site on a random port
  // nobody can find: the default stands in.
  std::uint16_t https_port = config.https_port;
  if (https_port == 0) {
    https_port = config::Config{}.https_port;
    const std::string text = fmt::format(
        "HTTPS-Port 0 in der Konfiguration ist ungültig – die Einstellungsseite nutzt Port {}.",
        https_port);
    fmt::print(stderr, "{}\n", text);
    st.log.warn(text);
  }
  start_https_site(s, https_port);

  // The socket: a stale file from an earlier run is replaced (the lock rules out a
  // running service).
  ::unlink(socket_path.c_str());
  stream_protocol::acceptor acceptor(s.socket.io);
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error_text(ec);
  // root:korvendal 0660, or root alone when the group is missing; each peer is checked
  // again when it connects.
  s.socket_group = socket_group();
  if (s.socket_group && ::chown(socket_path.c_str(), ::geteuid(), *s.socket_group) == 0) {
    ::chmod(socket_path.c_str(), 0660);
  } else {
    ::chmod(socket_path.c_str(), 0600);
  }

  // A copy the service was writing when it stopped left an unfinished album on its stick:
  // cleared once the socket and the site serve, whatever the sticks hold. Until then the
  // listings leave out what its mark names, and a copy onto that stick waits for its clear.
  if (services) asio::co_spawn(s.io, clear_sticks_when_serving(s), asio::detached);
  // The background tasks and the accept loop all run on the same runtime.
  // Without modules neither task has anything to watch or fill.
  if (services && s.options.start_watcher) {
    asio::co_spawn(s.io, mounts_watcher(s), asio::detached);
  }
  if (services && s.options.start_scheduler) {
    asio::co_spawn(s.io, cache_fill_scheduler(s), asio::detached);
  }
  asio::co_spawn(s.socket.io, accept_loop(s, acceptor), asio::detached);
  // The stop function may outlive this call; it does nothing once the service ended.
  struct StopHandle {
    std::mutex mutex;
    Server* server;
  };
  auto handle = std::make_shared<StopHandle>();
  handle->server = &s;
  if (s.options.on_listening) {
    s.options.on_listening([handle] {
      std::lock_guard lock(handle->mutex);
      if (handle->server != nullptr) handle->server->fail("Dienst angehalten");
    });
  }

  auto run = [&s](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        s.fail(fmt::format("Interner Fehler: {}", e.what()));
      } catch (...) {
        s.fail("Interner Fehler");
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&run, &s] { run(s.socket.io); });
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([&run, &s] { run(s.io); });
  run(s.io);
  for (auto& t : threads) t.join();
  s.pool.join();
  {
    std::lock_guard lock(handle->mutex);
    handle->server = nullptr;
  }
  std::lock_guard lock(s.error_mutex);
  return s.error.empty() ? std::string("Dienst angehalten") : s.error;
}

}  // namespace

std::string service_lock_path(const std::string& socket_path) {
  return (std::filesystem::path(socket_path).parent_path() / "korvendal.lock").string();
}

std::string daemon_main(std::shared_ptr<DaemonState> state, const std::string& socket_path,
                        Options options) {
  try {
    return run_service(std::move(state), socket_path, std::move(options));
  } catch (const std::exception& e) {
    return fmt::format("Interner Fehler: {}", e.what());
  } catch (...) {
    return "Interner Fehler";
  }
}

std::string run_daemon(std::string_view version, const std::string& socket_path, Hooks hooks) {
  auto state = make_daemon_state(std::string(version), config::config_path().string());
  Options options;
  options.services = std::make_shared<const RealModules>();
  if (!hooks.start_https) hooks.start_https = real_https_site();
  options.hooks = std::move(hooks);
  return daemon_main(std::move(state), socket_path, std::move(options));
}

}  // namespace korvendal::daemon

#pragma once
// The service's runtimes, pool and shared parts, as the start-up, the socket server and the
// background tasks use them. Private to the daemon module.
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
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "daemon/liveness.hpp"
#include "daemon/probation.hpp"
#include "daemon/server.hpp"
#include "daemon/socket_budget.hpp"
#include "daemon/turns.hpp"
#include "util/connection_slots.hpp"
#include "util/memory.hpp"

namespace korvendal::daemon::sock {

using asio::awaitable;
using asio::use_awaitable;

// A parsed request larger than this waits for its turn among the bulky ones, which run one at
// a time: what their handling builds may be a few times their size.
constexpr std::size_t kBulkyRequest = std::size_t{256} << 10;
// Only root, the service's own user and members of this group may use the socket.
constexpr const char* kSocketGroup = "korvendal";
constexpr std::string_view kBudgetFull =
    "Socket: Speichergrenze für wartende Anfragen und Antworten erreicht – die Verbindung, "
    "die am meisten belegte, wurde geschlossen (weitere Fälle werden nicht protokolliert)";
constexpr std::string_view kRepliesUnread =
    "Socket: Ein Client liest seine Antworten nicht – Verbindung geschlossen (weitere Fälle "
    "werden nicht protokolliert)";
// Password changes that wait for the one running hash, root's and each other user's in a line
// of their own (root's first); beyond them the request is refused.
constexpr std::size_t kMaxWaitingHashes = 16;

// The socket's runtime, run by exactly one thread: the accept loop and every connection
// live there from accept to close. Reading, answering a quick request and writing never
// hand over to another thread (each hand-over costs a wake-up), as in a plain epoll loop;
// requests that may block go to the pool and come back when done.
struct SocketRuntime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
};

struct Server {
  Server(std::shared_ptr<DaemonState> s, Options o, unsigned blocking, unsigned io_threads)
      : pool_turns(blocking),
        site_threads(io_threads),
        pool(blocking),
        state(std::move(s)),
        options(std::move(o)) {
    dispatch.state = state;
    dispatch.services = options.services;
    dispatch.spawn = [this](std::function<void()> job) { asio::post(pool, std::move(job)); };
    if (options.hooks.write_update_window) {
      dispatch.write_update_window = [this](std::uint8_t hour) {
        options.hooks.write_update_window(hour, state->log);
      };
    }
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
  // The site, the watcher and the scheduler. It turns until the service ends, also while
  // nothing waits on it (no site, no tasks): the check that both runtimes turn posts to it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_io = asio::make_work_guard(io);
  // The threads of each runtime, and what tells systemd that they turn.
  LoopThreads site_threads;
  LoopThreads socket_threads{1};
  SystemdNotifier notifier;
  // systemd's watchdog period; zero: none.
  std::chrono::microseconds watchdog{0};
  asio::thread_pool pool;
  std::shared_ptr<DaemonState> state;
  Options options;
  Dispatch dispatch;
  // Keeps the probation of this build's install, if it is on one.
  std::shared_ptr<ProbationKeeper> probation;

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

// Waits `d`, or for ever when `d` is beyond what the timer can hold.
awaitable<void> sleep_for(std::chrono::nanoseconds d);

// The background tasks of the service, each on the service's runtime.
awaitable<void> cache_fill_scheduler(Server& s);
awaitable<void> clear_sticks_when_serving(Server& s);
awaitable<void> mounts_watcher(Server& s);

// Accepts socket connections until the service ends: checks each peer, then answers its
// request lines in order.
awaitable<void> accept_loop(Server& s, stream_protocol::acceptor& acceptor);

// The service was asked to stop (`Shutdown`, SIGTERM): what its build served in its probation
// is written, counted up to now while both runtimes still turn. Blocks a few seconds at most.
void note_stop_asked(Server& s);

}  // namespace korvendal::daemon::sock

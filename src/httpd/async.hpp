#pragma once
// Coroutine helpers of the site on Boost.Asio (no Beast here).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <type_traits>
#include <utility>

#include "httpd/check_queue.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

struct WebState::Pools {
  Pools(unsigned argon2_threads, unsigned blocking_threads)
      : argon2(argon2_threads ? argon2_threads : 1),
        blocking(blocking_threads ? blocking_threads : 1),
        reads(2),
        checks(argon2, argon2_threads) {}
  asio::thread_pool argon2;
  asio::thread_pool blocking;
  // The short reads of config.json that requests make before their handler (the password
  // check): off the request threads, and never behind the long work on `blocking`.
  asio::thread_pool reads;
  // Password checks take their turn on `argon2` through this queue.
  CheckQueue checks;
};

// Runs `fn` on `pool` and resumes the caller on its own executor with the result.
//
// GCC 12 miscompiles a lambda that captures by value when it is written inside a
// co_await expression (its captures are destroyed twice). Name the lambda first:
//   auto work = [x] { ... };
//   auto result = co_await run_blocking(state, std::move(work));
template <class F>
auto run_on(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = [fn = std::move(fn)]() mutable -> Task<R> {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  return asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

// Blocking work of a handler (files, external programs).
template <class F>
auto run_blocking(WebState& state, F fn) {
  return run_on(state.pools().blocking, std::move(fn));
}

// A short read of config.json before a handler.
template <class F>
auto run_read(WebState& state, F fn) {
  return run_on(state.pools().reads, std::move(fn));
}

// Argon2 checks, a few at a time.
template <class F>
auto run_argon2(WebState& state, F fn) {
  return run_on(state.pools().argon2, std::move(fn));
}

inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace korvendal::httpd

#pragma once
// Password checks waiting for the Argon2 threads. A flood of guesses from many addresses
// must not queue before the one client that has the password: checks are taken in turn
// over client networks (IPv4 /24, IPv6 /64), within a network the address with the
// fewest failures first, and a check whose connection was closed while it waited is
// skipped.
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace korvendal::httpd {

// The network a client address is taken in turn with: "a.b.c" for IPv4, the first 64
// bits for IPv6, the text itself for anything else.
std::string client_network(std::string_view address);

class CheckQueue {
 public:
  // Runs the check when `run` is true; false: the check was skipped.
  using Job = std::move_only_function<void(bool run)>;

  CheckQueue(boost::asio::thread_pool& pool, unsigned workers)
      : pool_(pool), workers_(workers ? workers : 1) {}
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // `wanted` is asked just before the job runs.
  void push(std::string_view address, std::uint32_t failures, std::function<bool()> wanted,
            Job job);
  std::size_t waiting() const;

 private:
  struct Item {
    std::function<bool()> wanted;
    Job job;
  };
  using Key = std::pair<std::uint32_t, std::uint64_t>;  // failures, arrival
  void work();

  boost::asio::thread_pool& pool_;
  const unsigned workers_;
  mutable std::mutex mutex_;
  unsigned running_ = 0;
  std::uint64_t arrivals_ = 0;
  std::size_t waiting_ = 0;
  std::map<std::string, std::multimap<Key, Item>, std::less<>> networks_;
  std::deque<std::string> turns_;  // networks with waiting checks, next first
};

}  // namespace korvendal::httpd

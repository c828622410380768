/*
 * Hands password checks to a thread pool, one client network after another. A push files the check
 * under its network and starts a worker while fewer than workers_ run; a worker then loops until
 * no check is left. The mutex guards the counters and containers, and a network stands in turns_
 * exactly once while it has checks waiting.
 */
#include "httpd/check_queue.hpp"

#include <arpa/inet.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <array>

namespace korvendal::httpd {

std::string client_network(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return fmt::format("{}.{}.{}", b[0], b[1], b[2]);
  }
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::/64", v6[0], v6[1],
                       v6[2], v6[3], v6[4], v6[5], v6[6], v6[7]);
  }
  return text;
}

void CheckQueue::push(std::string_view address, std::uint32_t failures,
                      std::function<bool()> wanted, Job job) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    const std::string network = client_network(address);
    auto it = networks_.find(network);
    if (it == networks_.end()) {
      it = networks_.emplace(network, std::multimap<Key, Item>{}).first;
      turns_.push_back(network);
    }
    it->second.emplace(Key{failures, arrivals_++}, Item{std::move(wanted), std::move(job)});
    ++waiting_;
    if (running_ < workers_) {
      ++running_;
      start = true;
    }
  }
  if (start) boost::asio::post(pool_, [this] { work(); });
}

std::size_t CheckQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void CheckQueue::work() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (turns_.empty()) {
        // Decided under the lock that push takes, so a check added right afterwards sees the lower
        // count and starts a worker.
        --running_;
        return;
      }
      std::string network = std::move(turns_.front());
      turns_.pop_front();
      auto it = networks_.find(network);
      auto& queue = it->second;
      item = std::move(queue.begin()->second);
      queue.erase(queue.begin());
      --waiting_;
      if (queue.empty()) {
        networks_.erase(it);
      } else {
        // Back to the end: three checks of A and then one of B are taken as A, B, A, A.
        turns_.push_back(std::move(network));
      }
    }
    // Runs without the lock, so a slow check blocks no push. A skipped job is still called, with
    // false.
    const bool run = !item.wanted || item.wanted();
    item.job(run);
  }
}

}  // namespace korvendal::httpd

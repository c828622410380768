/*
 * Each loop thread stores the steady clock's reading in its own slot before it asks the io_context
 * for a handler, and free_since() compares the slots with a limit, so a thread stuck in a handler
 * shows as an old reading. Apart from that, messages for systemd pass through a queue under a
 * mutex to a detached worker, which shares ownership of the queue and sends with the mutex
 * released.
 */
#include "daemon/liveness.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korvendal::daemon {

LoopThreads::LoopThreads(std::size_t count)
    : count_(count), free_at_(std::make_unique<std::atomic<Clock::rep>[]>(count)) {
  // A thread that has not started is not free.
  for (std::size_t i = 0; i < count_; ++i) {
    free_at_[i] = Clock::time_point::min().time_since_epoch().count();
  }
}

void LoopThreads::run(boost::asio::io_context& io, std::size_t index,
                      std::chrono::nanoseconds wake) {
  std::atomic<Clock::rep>& free_at = free_at_[index];
  for (;;) {
    free_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (io.stopped()) return;
    // The timed call returns after one handler or after `wake`, so an idle thread renews its slot
    // too; run_one() alone would leave the old reading there.
    if (wake.count() > 0) {
      io.run_one_for(wake);
    } else {
      io.run_one();
    }
  }
}

bool LoopThreads::free_since(Clock::time_point since) const {
  const Clock::rep limit = since.time_since_epoch().count();
  for (std::size_t i = 0; i < count_; ++i) {
    // With slots at 100 and 90 and a limit of 95 the second thread makes this false; a slot equal
    // to the limit passes.
    if (free_at_[i].load(std::memory_order_relaxed) < limit) return false;
  }
  return true;
}

struct SystemdNotifier::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  bool done = false;
};

SystemdNotifier::SystemdNotifier() : shared_(std::make_shared<Shared>()) {
  // Detached: a thread inside sd_notify cannot be called back, and the service must not wait
  // for it when it ends. It holds what it uses.
  std::thread([shared = shared_] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->wake.wait(lock, [&] { return shared->done || !shared->queue.empty(); });
      if (shared->done) return;
      // Taken out before the unlock, so send() can change the queue during sd_notify and may queue
      // an equal message again.
      const std::string message = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      // Without NOTIFY_SOCKET (started by hand, tests) this does nothing.
      ::sd_notify(0, message.c_str());
      lock.lock();
    }
  }).detach();
}

SystemdNotifier::~SystemdNotifier() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->done = true;
    shared_->queue.clear();
  }
  shared_->wake.notify_one();
}

void SystemdNotifier::send(std::string message) {
  {
    std::lock_guard lock(shared_->mutex);
    if (std::find(shared_->queue.begin(), shared_->queue.end(), message) != shared_->queue.end()) {
      return;
    }
    shared_->queue.push_back(std::move(message));
  }
  shared_->wake.notify_one();
}

}  // namespace korvendal::daemon

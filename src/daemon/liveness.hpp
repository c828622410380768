#pragma once
// What the service tells systemd about itself: whether every thread of a runtime still comes
// back from its handlers, and a thread of its own that hands the messages to systemd. Private
// to the daemon module.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace korvendal::daemon {

// The threads that run one runtime, each noting when it last stood between two handlers.
class LoopThreads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoopThreads(std::size_t count);

  // Runs `io` on the calling thread as thread `index` until `io` stops. While no handler
  // comes, the thread still wakes every `wake` to note that it is free (zero: it never does).
  // What a handler throws leaves this call.
  void run(boost::asio::io_context& io, std::size_t index, std::chrono::nanoseconds wake);

  // Whether every thread was free at `since` or later: none has been held by one handler since
  // before then, and each has started.
  bool free_since(Clock::time_point since) const;

 private:
  std::size_t count_;
  std::unique_ptr<std::atomic<Clock::rep>[]> free_at_;
};

// Hands messages to systemd (sd_notify) on a thread of its own. sd_notify blocks for as long
// as systemd does not read its socket (a daemon-reload on a busy machine): no runtime may wait
// for that.
class SystemdNotifier {
 public:
  SystemdNotifier();
  // The thread ends once it is out of sd_notify; what still waits is dropped.
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // Queues `message` and returns at once. A message already waiting is not queued twice: a
  // watchdog ping that systemd has not taken yet stands for any later one.
  void send(std::string message);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvendal::daemon

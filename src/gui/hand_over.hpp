#pragma once
// Values handed from worker threads to the UI thread outside run_on_worker: the latest result
// for a UI timer to take, and a queue from many senders to one receiver.
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace korvendal::gui {

// One result at a time between a worker (put) and a UI timer (take); a put replaces a value not
// yet taken.
template <typename T>
class WorkerSlot {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// An unbounded queue from many senders to one receiver. Once the receiver is closed, sends fail.
template <typename T>
class Channel {
 public:
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    return true;
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }
  // The receiver is gone: drop what is queued, refuse new messages.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace korvendal::gui

#pragma once
// A value behind a mutex that remembers when a holder left its section by an
// exception. Later holders still get exclusive access and learn of the mark;
// each user decides what a poisoned value means for it.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace korvendal::daemon {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g)
        : g_(&g),
          lock_(g.mutex_),
          exceptions_(std::uncaught_exceptions()),
          poisoned_(g.poisoned_.load()) {}
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) g_->poisoned_.store(true);
    }
    // Whether the mark was set when the lock was taken.
    bool poisoned() const { return poisoned_; }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_;
  };

  // Waits for the lock; the returned guard releases it.
  Lock lock() { return Lock(*this); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace korvendal::daemon

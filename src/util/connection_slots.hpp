#pragma once
// A fixed number of connection slots for a server. When all are taken, a new
// connection takes the slot of the one that has waited longest for its client
// without a request in hand; when every connection is working, the new one is
// refused. Idle connections cannot starve a well-behaved client that way, and
// what the connections hold stays bounded by the number of slots.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace korvendal::util {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds one slot until it is destroyed. `busy` marks the time between a complete
  // request and its answer, in which the connection is not evicted.
  class Slot {
   public:
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    void busy(bool working);

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<ConnectionSlots> owner_;
    std::uint64_t id_;
  };

  static std::shared_ptr<ConnectionSlots> create(std::size_t capacity);

  // Takes a slot for a new connection; `close` ends that connection (from any thread)
  // when it is evicted later. Null when every slot belongs to a working connection.
  std::unique_ptr<Slot> admit(std::function<void()> close);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}
  struct Entry {
    bool busy = false;
    Clock::time_point idle_since;
    std::function<void()> close;
  };
  void release(std::uint64_t id);
  void set_busy(std::uint64_t id, bool working);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace korvendal::util

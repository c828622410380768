#pragma once
// A fixed number of connection slots for a server. A connection holds a slot from accept to
// close, but it counts as busy only while the server works on a complete request; a
// connection that is still sending its request, idle between requests or only waiting can be
// closed to make room: when all slots are taken, the longest idle one gives way, and when
// every connection is working, the new one is refused. Each client address holds at most a
// share of the slots, so one address cannot take the server from the others. Idle
// connections cannot starve a well-behaved client that way, and what the connections hold
// stays bounded by the number of slots.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvendal::util {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  using Clock = std::chrono::steady_clock;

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

  // `per_address` caps the slots one client address holds (default: no cap below the total).
  static std::shared_ptr<ConnectionSlots> create(std::size_t capacity,
                                                 std::size_t per_address = SIZE_MAX);

  // A slot for a new connection from `address`; `close` ends that connection (from any
  // thread) when it is evicted later. When the address already holds its share, its own
  // longest-idle connection makes room (a client behind the same address as an idle
  // flood still gets in); when every slot is taken, the longest-idle connection of any
  // address does. Null when no such connection is idle.
  std::unique_ptr<Slot> admit(const std::string& address, std::function<void()> close);
  // The same for servers whose clients have no address worth telling apart.
  std::unique_ptr<Slot> admit(std::function<void()> close) { return admit({}, std::move(close)); }

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  std::size_t held_by(const std::string& address) const;

 private:
  ConnectionSlots(std::size_t capacity, std::size_t per_address)
      : capacity_(capacity), per_address_(per_address) {}
  struct Entry {
    std::string address;
    bool busy = false;
    Clock::time_point idle_since;
    std::function<void()> close;
  };
  void release(std::uint64_t id);
  void set_busy(std::uint64_t id, bool working);
  // Removes the entry and drops the address's count; returns its close function.
  std::function<void()> evict(std::map<std::uint64_t, Entry>::iterator it);

  const std::size_t capacity_;
  const std::size_t per_address_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> per_address_count_;
};

}  // namespace korvendal::util

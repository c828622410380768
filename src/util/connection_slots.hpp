#pragma once
// A fixed number of connection slots for a server. A connection holds a slot from accept to
// close, but it counts as busy only while the server works on a complete request; a
// connection that is still sending its request, idle between requests or only waiting can be
// closed to make room: when all slots are taken, an idle one gives way, and when every
// connection is working, the new one is refused. Each client address holds at most a share
// of the slots, so one address cannot take the server from the others. Idle connections
// cannot starve a well-behaved client that way, and what the connections hold stays bounded
// by the number of slots.
//
// Within an address, connections are told apart by what their requests showed: a request
// that only waits for a password check carries no credentials known to pass, and its
// connection gives way first; a connection whose credentials passed before is never pushed
// out by the others of its address (the administrator behind the same NAT as a guesser).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
    // Its request only waits (for a password check, or out a failed login's delay): it
    // carries no credentials known to pass, and the connection makes room before any other.
    // When the address holds more than its share then, another such connection of the
    // address gives way.
    void waiting(bool yes);
    // Its request carried credentials that passed before: the connection counts for no
    // share and is never pushed out by its own address.
    void known();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    std::shared_ptr<ConnectionSlots> owner_;
    std::uint64_t id_;
  };

  // `per_address` caps the slots one client address holds (default: no cap below the total),
  // known connections aside. `new_per_address`: beyond its share, an address may hold up to
  // this many new connections (not yet through their first request's check) before one of
  // them gives way; 0: a new one gives way as soon as the share is full.
  static std::shared_ptr<ConnectionSlots> create(std::size_t capacity,
                                                 std::size_t per_address = SIZE_MAX,
                                                 std::size_t new_per_address = 0);

  // A slot for a new connection from `address`; `close` ends that connection (from any
  // thread) when it is evicted later. When the address already holds its share, its own
  // connection that showed unknown credentials makes room, the one waiting longest first;
  // without one, the newcomer comes in beyond the share while the address holds fewer than
  // `new_per_address` new connections, else its longest-idle new one makes room. When every
  // slot is taken, a connection of any address does: waiting ones first, then idle ones,
  // known ones last. Null when no connection may give way.

  std::unique_ptr<Slot> admit(const std::string& address, std::function<void()> close);
  // The same for servers whose clients have no address worth telling apart.
  std::unique_ptr<Slot> admit(std::function<void()> close) { return admit({}, std::move(close)); }

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  std::size_t held_by(const std::string& address) const;

 private:
  ConnectionSlots(std::size_t capacity, std::size_t per_address, std::size_t new_per_address)
      : capacity_(capacity), per_address_(per_address), new_per_address_(new_per_address) {}
  // What the connection's requests showed so far.
  enum class Kind { New, Unknown, Known };
  struct Entry {
    std::string address;
    bool busy = false;
    bool waiting = false;
    Kind kind = Kind::New;
    Clock::time_point idle_since;
    std::function<void()> close;
  };
  using Entries = std::map<std::uint64_t, Entry>;
  void release(std::uint64_t id);
  void set_busy(std::uint64_t id, bool working);
  void set_waiting(std::uint64_t id, bool yes);
  void set_known(std::uint64_t id);
  // The connection that gives way first among those `eligible` takes, or end (the lock is
  // held).
  template <class Eligible>
  Entries::iterator victim(const Eligible& eligible);
  std::size_t count(std::string_view address, Kind kind) const;
  // Removes the entry and drops the address's count; returns its close function.
  std::function<void()> evict(Entries::iterator it);

  const std::size_t capacity_;
  const std::size_t per_address_;
  const std::size_t new_per_address_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  Entries entries_;
  std::map<std::string, std::size_t, std::less<>> per_address_count_;
};

}  // namespace korvendal::util

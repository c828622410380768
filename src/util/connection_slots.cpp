/*
 * Keeps the table of a server's open connections and decides which one is closed when a new one
 * needs room. admit adds an entry and returns a Slot; the Slot's methods update that entry by id,
 * and its destructor removes it. An evicted entry leaves the table at once, so later calls from
 * its Slot find no id and do nothing. One mutex guards the entries, the counts per address and the
 * next id, and the close functions of evicted connections run after it is released.
 */
#include "util/connection_slots.hpp"

#include <utility>

namespace korvendal::util {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t capacity,
                                                         std::size_t per_address,
                                                         std::size_t new_per_address) {
  // Limits of 0 are raised to 1, while 0 stays a valid value for new_per_address. The private
  // constructor rules out make_shared.
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(
      capacity < 1 ? 1 : capacity, per_address < 1 ? 1 : per_address, new_per_address));
}

// The lock must be held. The close function is moved out before the entry is erased, so the caller
// can run it after unlocking. Counts that reach 0 are erased, which keeps the map from growing
// with each address ever seen.
std::function<void()> ConnectionSlots::evict(Entries::iterator it) {
  auto close = std::move(it->second.close);
  auto count = per_address_count_.find(it->second.address);
  if (count != per_address_count_.end() && --count->second == 0) per_address_count_.erase(count);
  entries_.erase(it);
  return close;
}

template <class Eligible>
ConnectionSlots::Entries::iterator ConnectionSlots::victim(const Eligible& eligible) {
  // Waiting requests have shown they carry no credentials known to pass: they go first,
  // then idle connections by what they showed; the longest idle within each.
  auto rank = [](const Entry& e) {
    if (e.waiting) return 0;
    switch (e.kind) {
      case Kind::Unknown:
        return 1;
      case Kind::New:
        return 2;
      case Kind::Known:
        break;
    }
    return 3;
  };
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // A busy connection is passed over even when it is also marked waiting.
    if (it->second.busy || !eligible(it->second)) continue;
    if (best == entries_.end()) {
      best = it;
      continue;
    }
    const int r = rank(it->second), b = rank(best->second);
    // The lower rank wins, then the earlier idle_since: a waiting connection goes before an
    // unknown one that has been idle for longer.
    if (r < b || (r == b && it->second.idle_since < best->second.idle_since)) best = it;
  }
  return best;
}

std::size_t ConnectionSlots::count(std::string_view address, Kind kind) const {
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.address == address && e.kind == kind;
  return n;
}

std::unique_ptr<ConnectionSlots::Slot> ConnectionSlots::admit(const std::string& address,
                                                              std::function<void()> close) {
  std::function<void()> evicted, evicted_too;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto same = [&address](Kind kind) {
      return [&address, kind](const Entry& e) { return e.address == address && e.kind == kind; };
    };
    // Known connections are left out of the share, although held_by counts them.
    const std::size_t held = count(address, Kind::New) + count(address, Kind::Unknown);
    if (held >= per_address_) {
      auto v = victim(same(Kind::Unknown));
      // With a share of 4 and new_per_address 2, an address holding 3 busy unknown connections and
      // 1 new one gets a fifth, as 1 < 2. Holding 4 new ones, it must give up its longest-idle new
      // one, or the newcomer is refused if all are busy.
      if (v == entries_.end() && count(address, Kind::New) >= new_per_address_) {
        v = victim(same(Kind::New));
        if (v == entries_.end()) return nullptr;
      }
      if (v != entries_.end()) evicted = evict(v);
    }
    // (A connection that gave way above left a free slot: this takes none then.)
    if (entries_.size() >= capacity_) {
      auto v = victim([](const Entry&) { return true; });
      if (v == entries_.end()) return nullptr;
      evicted_too = evict(v);
    }
    // Ids count upwards and are not reused, so a late call from an evicted connection's Slot
    // cannot hit a newer entry.
    id = next_id_++;
    entries_.emplace(id, Entry{address, false, false, Kind::New, Clock::now(), std::move(close)});
    ++per_address_count_[address];
  }
  // Outside the lock: closing may run the evicted connection's code.
  if (evicted) evicted();
  if (evicted_too) evicted_too();
  // The Slot shares ownership of the table, which therefore outlives each connection still holding
  // one.
  return std::unique_ptr<Slot>(new Slot(shared_from_this(), id));
}

std::size_t ConnectionSlots::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionSlots::held_by(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = per_address_count_.find(address);
  return it == per_address_count_.end() ? 0 : it->second;
}

void ConnectionSlots::release(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after unlocking: destroying what the function
  // captured may run other code. It is not called, as the connection is already ending.
  std::function<void()> close;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  close = evict(it);
}

void ConnectionSlots::set_busy(std::uint64_t id, bool working) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.busy = working;
  // The idle time starts when work ends, so a connection that has just answered is the last of its
  // rank to give way.
  if (!working) it->second.idle_since = Clock::now();
}

void ConnectionSlots::set_waiting(std::uint64_t id, bool yes) {
  std::function<void()> evicted;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.waiting == yes) return;
    it->second.waiting = yes;
    // Ending the wait leaves the kind at Unknown; set_known is what lifts it.
    if (!yes) return;
    // Restarting the clock orders waiting connections by how long they have waited. A known
    // connection that starts waiting loses that standing as well.
    it->second.idle_since = Clock::now();
    it->second.kind = Kind::Unknown;
    // A newcomer let in beyond the share has shown unknown credentials: the address is over
    // its share, and another such connection of it gives way.
    const std::string& address = it->second.address;
    if (count(address, Kind::New) + count(address, Kind::Unknown) > per_address_) {
      // This connection has just become Unknown itself and must not be chosen to make room for
      // itself.
      const Entry* self = &it->second;
      auto v = victim([&address, self](const Entry& e) {
        return &e != self && e.address == address && e.kind == Kind::Unknown;
      });
      if (v != entries_.end()) evicted = evict(v);
    }
  }
  if (evicted) evicted();
}

void ConnectionSlots::set_known(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // From here the connection no longer counts towards its address's share and ranks last when all
  // slots are taken.
  it->second.kind = Kind::Known;
  it->second.waiting = false;
}

ConnectionSlots::Slot::~Slot() {
  owner_->release(id_);
}

void ConnectionSlots::Slot::busy(bool working) {
  owner_->set_busy(id_, working);
}

}  // namespace korvendal::util

namespace korvendal::util {

void ConnectionSlots::Slot::waiting(bool yes) {
  owner_->set_waiting(id_, yes);
}

void ConnectionSlots::Slot::known() {
  owner_->set_known(id_);
}

}  // namespace korvendal::util

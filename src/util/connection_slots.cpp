#include "util/connection_slots.hpp"

#include <utility>

namespace korvendal::util {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t capacity,
                                                         std::size_t per_address) {
  return std::shared_ptr<ConnectionSlots>(
      new ConnectionSlots(capacity < 1 ? 1 : capacity, per_address < 1 ? 1 : per_address));
}

std::function<void()> ConnectionSlots::evict(std::map<std::uint64_t, Entry>::iterator it) {
  auto close = std::move(it->second.close);
  auto count = per_address_count_.find(it->second.address);
  if (count != per_address_count_.end() && --count->second == 0) per_address_count_.erase(count);
  entries_.erase(it);
  return close;
}

std::unique_ptr<ConnectionSlots::Slot> ConnectionSlots::admit(const std::string& address,
                                                              std::function<void()> close) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto longest_idle = [&](bool same_address) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.busy || (same_address && it->second.address != address)) continue;
        if (oldest == entries_.end() || it->second.idle_since < oldest->second.idle_since) {
          oldest = it;
        }
      }
      return oldest;
    };
    auto held = per_address_count_.find(address);
    if (held != per_address_count_.end() && held->second >= per_address_) {
      auto victim = longest_idle(true);
      if (victim == entries_.end()) return nullptr;
      evicted = evict(victim);
    } else if (entries_.size() >= capacity_) {
      auto victim = longest_idle(false);
      if (victim == entries_.end()) return nullptr;
      evicted = evict(victim);
    }
    id = next_id_++;
    entries_.emplace(id, Entry{address, false, Clock::now(), std::move(close)});
    ++per_address_count_[address];
  }
  // Outside the lock: closing may run the evicted connection's code.
  if (evicted) evicted();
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
  if (!working) it->second.idle_since = Clock::now();
}

ConnectionSlots::Slot::~Slot() {
  owner_->release(id_);
}

void ConnectionSlots::Slot::busy(bool working) {
  owner_->set_busy(id_, working);
}

}  // namespace korvendal::util

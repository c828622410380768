#include "util/connection_slots.hpp"

#include <utility>

namespace korvendal::util {

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t capacity) {
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(capacity < 1 ? 1 : capacity));
}

std::unique_ptr<ConnectionSlots::Slot> ConnectionSlots::admit(std::function<void()> close) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.busy) continue;
        if (oldest == entries_.end() || it->second.idle_since < oldest->second.idle_since) {
          oldest = it;
        }
      }
      if (oldest == entries_.end()) return nullptr;
      evicted = std::move(oldest->second.close);
      entries_.erase(oldest);
    }
    id = next_id_++;
    entries_.emplace(id, Entry{false, Clock::now(), std::move(close)});
  }
  // Outside the lock: closing may run the evicted connection's code.
  if (evicted) evicted();
  return std::unique_ptr<Slot>(new Slot(shared_from_this(), id));
}

std::size_t ConnectionSlots::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionSlots::release(std::uint64_t id) {
  std::function<void()> close;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  close = std::move(it->second.close);
  entries_.erase(it);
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

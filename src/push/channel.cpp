/*
 * Counts reload notices under one mutex, in a state that the senders and the receiver share
 * through a shared_ptr. Senders raise the count and wake the receiver, which blocks in recv until
 * a notice is waiting or the last sender has gone. A moved-from end holds no state, so its send,
 * recv, drain or pending returns at once.
 */
#include "push/channel.hpp"

#include <condition_variable>
#include <mutex>

namespace korvendal::push {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t waiting = 0;
  std::size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

ReloadSender::ReloadSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ReloadSender::ReloadSender(const ReloadSender& other) : ReloadSender(other.state_) {}

ReloadSender::ReloadSender(ReloadSender&& other) noexcept : state_(std::move(other.state_)) {}

ReloadSender& ReloadSender::operator=(ReloadSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

ReloadSender::~ReloadSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // The last sender to go must wake a blocked recv, which would otherwise wait forever.
  state_->ready.notify_all();
}

void ReloadSender::send() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) return;
    ++state_->waiting;
  }
  state_->ready.notify_one();
}

ReloadReceiver::ReloadReceiver(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}

ReloadReceiver::ReloadReceiver(ReloadReceiver&& other) noexcept : state_(std::move(other.state_)) {}

ReloadReceiver& ReloadReceiver::operator=(ReloadReceiver&& other) noexcept {
  if (this != &other) {
    // Moves the old end into a temporary whose destructor closes its channel before the new state
    // is taken over.
    ReloadReceiver old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ReloadReceiver::~ReloadReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver = false;
  state_->waiting = 0;
}

bool ReloadReceiver::recv() {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return state_->waiting > 0 || state_->senders == 0; });
  // Waiting notices outlive the senders: with two waiting and no sender left, recv gives true,
  // true, then false.
  if (state_->waiting == 0) return false;
  --state_->waiting;
  return true;
}

std::size_t ReloadReceiver::drain() {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->waiting, 0);
}

std::size_t ReloadReceiver::pending() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

std::pair<ReloadSender, ReloadReceiver> reload_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {ReloadSender(state), ReloadReceiver(state)};
}

void reload_listener(ReloadReceiver receiver, const std::function<void()>& reload) {
  while (receiver.recv()) {
    // Done before the reload, so a notice sent while it runs stays counted and brings another one.
    // A burst of five is one from recv, four from drain and a single reload.
    receiver.drain();
    try {
      reload();
    } catch (...) {
      // A failed reload must not end the listener; the next notice or timer tries again.
    }
  }
}

}  // namespace korvendal::push

#pragma once
// The window's reload channel: an unbounded channel of empty notices. A send never waits, and a
// send after the receiver is gone is dropped. Notices carry nothing, so the channel keeps only
// their number: a burst of any size takes no memory.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace korvendal::push {

namespace detail {
struct ChannelState;
}

class ReloadSender {
 public:
  ReloadSender(const ReloadSender& other);
  ReloadSender(ReloadSender&& other) noexcept;
  ReloadSender& operator=(ReloadSender other) noexcept;
  ~ReloadSender();

  // One notice; ignored when the receiver is gone.
  void send() const;

 private:
  friend std::pair<ReloadSender, class ReloadReceiver> reload_channel();
  explicit ReloadSender(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

class ReloadReceiver {
 public:
  ReloadReceiver(ReloadReceiver&& other) noexcept;
  ReloadReceiver& operator=(ReloadReceiver&& other) noexcept;
  ReloadReceiver(const ReloadReceiver&) = delete;
  ReloadReceiver& operator=(const ReloadReceiver&) = delete;
  ~ReloadReceiver();

  // Waits without a time limit and takes one notice; false once no notice is waiting and every
  // sender is gone.
  bool recv();
  // Takes every notice waiting now without waiting; returns how many.
  std::size_t drain();
  // Notices waiting now.
  std::size_t pending() const;

 private:
  friend std::pair<ReloadSender, ReloadReceiver> reload_channel();
  explicit ReloadReceiver(std::shared_ptr<detail::ChannelState> state);
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<ReloadSender, ReloadReceiver> reload_channel();

// The window's reload listener (run on a thread of its own): for each notice it takes every
// further notice already waiting, then calls `reload` once. Ends when every sender is gone.
void reload_listener(ReloadReceiver receiver, const std::function<void()>& reload);

}  // namespace korvendal::push

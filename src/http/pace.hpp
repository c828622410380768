#pragma once
// The pace a transfer must keep: in every stretch of `window`, at least `floor` bytes a second
// (and at least one byte) must move, or the transfer ends as a time-out. With a floor of 0 it
// is a stall limit: no byte for the whole window.
#include <chrono>
#include <cstdint>
#include <deque>

namespace korvendal::http {

struct Pace {
  std::chrono::milliseconds window{60'000};
  std::uint64_t floor = 0;  // bytes a second
};

class PaceKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  PaceKeeper(Pace pace, Clock::time_point start);

  // Notes that `total` bytes have moved by `now`; false once the last window moved too few.
  bool keeps_pace(Clock::time_point now, std::uint64_t total);

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t total;
  };
  Pace pace_;
  // Marks at least a sixteenth of a window apart; the oldest lies a window or more back once
  // the transfer is that old.
  std::deque<Mark> marks_;
};

}  // namespace korvendal::http

/*
 * Judges transfer speed over a sliding window, using marks of time and running byte total as
 * baselines for the newest total.
 */
#include "http/pace.hpp"

#include <algorithm>

namespace korvendal::http {

PaceKeeper::PaceKeeper(Pace pace, Clock::time_point start) : pace_(pace) {
  // This first mark keeps the deque from ever being empty, which back() and front() rely on.
  marks_.push_back({start, 0});
}

bool PaceKeeper::keeps_pace(Clock::time_point now, std::uint64_t total) {
  const auto step = std::max<Clock::duration>(pace_.window / 16, std::chrono::milliseconds(1));
  if (now - marks_.back().at >= step) marks_.push_back({now, total});
  // The newest mark a whole window back is where the last window began.
  while (marks_.size() > 1 && now - marks_[1].at >= pace_.window) marks_.pop_front();
  const Mark& begin = marks_.front();
  // A transfer younger than one window is not judged yet.
  if (now - begin.at < pace_.window) return true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - begin.at).count();
  // A floor of 1000 over 60000 ms needs 60000 bytes; a floor of 0 still needs one.
  const std::uint64_t needed =
      std::max<std::uint64_t>(1, pace_.floor * static_cast<std::uint64_t>(ms) / 1000);
  return total - begin.total >= needed;
}

}  // namespace korvendal::http

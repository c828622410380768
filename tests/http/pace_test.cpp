// The pace a transfer must keep, on a clock of the test's own.
#include "http/pace.hpp"

#include <gtest/gtest.h>

namespace korvendal::http {
namespace {

using namespace std::chrono_literals;
using Clock = PaceKeeper::Clock;

// Feeds `rate` bytes a second in steps of 100 ms; the time at which the keeper gives up, if it
// does within `span`.
std::optional<std::chrono::milliseconds> gives_up(Pace pace, std::uint64_t rate,
                                                  std::chrono::milliseconds span,
                                                  std::chrono::milliseconds silent_after = 0ms) {
  const Clock::time_point start{};
  PaceKeeper keeper(pace, start);
  std::uint64_t total = 0;
  for (auto t = 100ms; t <= span; t += 100ms) {
    if (silent_after == 0ms || t <= silent_after) total += rate / 10;
    if (!keeper.keeps_pace(start + t, total)) return t;
  }
  return std::nullopt;
}

TEST(Pace, AFloorOverAWindow) {
  const Pace floor{60s, 1024};
  // An honest link far above the floor, and one just above it, keep going.
  EXPECT_EQ(gives_up(floor, 100 * 1024, 600s), std::nullopt);
  EXPECT_EQ(gives_up(floor, 1100, 600s), std::nullopt);
  // A trickle below the floor ends once a whole window has passed, not before.
  const auto trickle = gives_up(floor, 200, 600s);
  ASSERT_TRUE(trickle);
  EXPECT_GE(*trickle, 60s);
  EXPECT_LE(*trickle, 65s);
  // A link that falls silent after ten honest minutes ends within about a window.
  const auto silent = gives_up(floor, 100 * 1024, 900s, 600s);
  ASSERT_TRUE(silent);
  EXPECT_GT(*silent, 600s);
  EXPECT_LE(*silent, 600s + 65s);
}

TEST(Pace, WithoutAFloorOnlySilenceEnds) {
  const Pace stall{60s, 0};
  // One byte a second is slow, but not silent.
  EXPECT_EQ(gives_up(stall, 10, 600s), std::nullopt);
  const auto silent = gives_up(stall, 10, 600s, 100s);
  ASSERT_TRUE(silent);
  EXPECT_GE(*silent, 160s);
  EXPECT_LE(*silent, 165s);
}

}  // namespace
}  // namespace korvendal::http

#include "util/connection_slots.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvendal::util {
namespace {

TEST(ConnectionSlots, FullSlotsEvictTheLongestIdleAndNeverAWorkingOne) {
  auto slots = ConnectionSlots::create(2);
  std::vector<int> closed;
  auto a = slots->admit([&] { closed.push_back(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto b = slots->admit([&] { closed.push_back(2); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots->size(), 2u);

  // The oldest idle (a) goes for a third.
  auto c = slots->admit([&] { closed.push_back(3); });
  ASSERT_TRUE(c);
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(slots->size(), 2u);
  a.reset();  // the evicted connection ends later: its slot is gone already
  EXPECT_EQ(slots->size(), 2u);

  // Working connections stay; a newcomer takes the idle one or is refused.
  b->busy(true);
  auto d = slots->admit([&] { closed.push_back(4); });
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, (std::vector<int>{1, 3}));
  d->busy(true);
  EXPECT_EQ(slots->admit([&] { closed.push_back(5); }), nullptr);
  b->busy(false);
  EXPECT_NE(slots->admit([] {}), nullptr);
  EXPECT_EQ(closed, (std::vector<int>{1, 3, 2}));
}

TEST(ConnectionSlots, EndedConnectionsFreeTheirSlots) {
  auto slots = ConnectionSlots::create(1);
  int closed = 0;
  {
    auto a = slots->admit([&] { ++closed; });
    EXPECT_EQ(slots->size(), 1u);
  }
  EXPECT_EQ(slots->size(), 0u);
  auto b = slots->admit([&] { ++closed; });
  EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace korvendal::util

#include "util/connection_slots.hpp"

#include <gtest/gtest.h>

#include <string>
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
TEST(ConnectionSlots, EachAddressHasItsShareAndOnlyIdleConnectionsGiveWay) {
  auto slots = ConnectionSlots::create(3, 2);
  std::vector<std::string> closed;
  auto admit = [&](const std::string& address, const std::string& name) {
    return slots->admit(address, [&closed, name] { closed.push_back(name); });
  };
  auto a1 = admit("a", "a1");
  auto a2 = admit("a", "a2");
  a2->busy(true);
  // The address's share is full: its own idle connection makes room.
  auto a3 = admit("a", "a3");
  ASSERT_TRUE(a3);
  EXPECT_EQ(closed, std::vector<std::string>{"a1"});
  EXPECT_EQ(slots->held_by("a"), 2u);
  a3->busy(true);
  EXPECT_EQ(admit("a", "a4"), nullptr);  // both of its connections are working
  auto b1 = admit("b", "b1");
  EXPECT_EQ(slots->size(), 3u);
  // Every slot is taken: the longest idle connection of any address makes room.
  auto c1 = admit("c", "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "b1"}));
  c1->busy(true);
  EXPECT_EQ(admit("d", "d1"), nullptr);  // every connection is working
  a2->busy(false);
  auto d1 = admit("d", "d1");
  ASSERT_TRUE(d1);
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "b1", "a2"}));
  // Closing gives the slot back.
  c1.reset();
  EXPECT_EQ(slots->size(), 2u);
  EXPECT_EQ(slots->held_by("c"), 0u);
}

}  // namespace korvendal::util

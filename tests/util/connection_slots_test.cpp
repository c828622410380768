#include "util/connection_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace korvendal::util {
namespace {

TEST(ConnectionSlots, FullSlotsEvictTheLongestIdleAndNeverAWorkingOne) {
  auto slots = ConnectionSlots::create(2);
  std::vector<int> closed;
  auto a = slots->admit([&] { closed.push_back(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // b younger than a: what is tested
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

TEST(ConnectionSlots, WithinAnAddressGuessesGiveWayAndKnownCredentialsStay) {
  // A share of 2 and room for 2 new connections beyond it.
  auto slots = ConnectionSlots::create(16, 2, 2);
  std::vector<std::string> closed;
  auto admit = [&](const std::string& name) {
    return slots->admit("nat", [&closed, name] { closed.push_back(name); });
  };
  auto admin = admit("admin");
  admin->known();
  auto g1 = admit("g1");
  auto g2 = admit("g2");
  g1->waiting(true);
  g2->waiting(true);
  EXPECT_TRUE(closed.empty());  // the known connection counts for no share
  // The share is full of waiting guesses: the one waiting longest makes room.
  auto g3 = admit("g3");
  ASSERT_TRUE(g3);
  EXPECT_EQ(closed, std::vector<std::string>{"g1"});
  // Without a guess to give way, new ones come in beyond the share, up to two of them.
  g2->busy(true);
  auto n1 = admit("n1");
  ASSERT_TRUE(n1);
  EXPECT_EQ(closed, std::vector<std::string>{"g1"});
  auto n2 = admit("n2");
  auto n3 = admit("n3");
  ASSERT_TRUE(n2 && n3);
  EXPECT_EQ(closed, (std::vector<std::string>{"g1", "g3", "n1"}));
  // A new one that turns out to be a guess while the address is over its share pushes out
  // the address's other guess that waited longest, never the known connection.
  g2->busy(false);
  g2->waiting(true);
  n2->waiting(true);
  EXPECT_EQ(closed, (std::vector<std::string>{"g1", "g3", "n1", "g2"}));
  for (int i = 0; i < 6; ++i) {
    auto more = admit("m" + std::to_string(i));
    if (more) more->waiting(true);
  }
  EXPECT_EQ(std::count(closed.begin(), closed.end(), "admin"), 0);
  EXPECT_LE(slots->held_by("nat"), 5u);
}

}  // namespace korvendal::util

// The order in which the socket's turns are handed out.
#include "daemon/turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace korvendal::daemon::sock {
namespace {

// Runs what is ready; the context stops whenever it runs out of work, so it is restarted.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

struct Turns {
  asio::io_context io;
  Gate gate{1};
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::string> entered;

  void queue(const std::string& name, uid_t uid) {
    conns.push_back(std::make_unique<Conn>(Socket(io), Peer{uid}));
    Conn& c = *conns.back();
    asio::co_spawn(
        io,
        [](Gate& gate, Conn& c, std::vector<std::string>& entered,
           std::string name) -> awaitable<void> {
          if (co_await gate.enter(c) == Gate::Entry::Entered) entered.push_back(name);
        }(gate, c, entered, name),
        asio::detached);
    settle(io);
  }

  // Every turn in order, each left as soon as it is taken.
  std::vector<std::string> drain() {
    for (std::size_t i = 0; i < 100 && entered.size() < conns.size(); ++i) {
      gate.leave();
      settle(io);
    }
    return entered;
  }
};

constexpr uid_t kFlooder = 1000;
constexpr uid_t kWindow = 1001;
constexpr uid_t kThird = 1002;

TEST(Turns, AUserWhoQueuedManyMakesAnotherWaitForOneOfThemOnly) {
  Turns t;
  t.queue("holder", kFlooder);
  for (int i = 1; i <= 5; ++i) t.queue("flood" + std::to_string(i), kFlooder);
  t.queue("window", kWindow);
  t.queue("third", kThird);
  EXPECT_EQ(t.drain(), (std::vector<std::string>{"holder", "flood1", "window", "third", "flood2",
                                                 "flood3", "flood4", "flood5"}));
}

TEST(Turns, RootGoesAheadOfEveryLineAndEachLineKeepsItsOrder) {
  Turns t;
  t.queue("holder", kWindow);
  t.queue("a1", kFlooder);
  t.queue("a2", kFlooder);
  t.queue("b1", kWindow);
  t.queue("root", 0);
  t.queue("b2", kWindow);
  EXPECT_EQ(t.drain(), (std::vector<std::string>{"holder", "root", "a1", "b1", "a2", "b2"}));
}

TEST(Turns, AClosedWaiterGivesItsTurnToTheNext) {
  Turns t;
  t.queue("holder", kFlooder);
  t.queue("gone", kWindow);
  t.queue("next", kThird);
  // Closing a waiting connection wakes it without a turn, as the budget does.
  t.conns[1]->waiting->cancel();
  settle(t.io);
  t.gate.leave();
  settle(t.io);
  EXPECT_EQ(t.entered, (std::vector<std::string>{"holder", "next"}));
}

TEST(Turns, ALineBeyondItsCapIsFullForThatUserOnly) {
  asio::io_context io;
  Gate gate{1, 2};
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Gate::Entry> got;
  auto queue = [&](uid_t uid) {
    conns.push_back(std::make_unique<Conn>(Socket(io), Peer{uid}));
    asio::co_spawn(
        io,
        [](Gate& gate, Conn& c, std::vector<Gate::Entry>& got) -> awaitable<void> {
          got.push_back(co_await gate.enter(c));
        }(gate, *conns.back(), got),
        asio::detached);
    settle(io);
  };
  queue(kFlooder);  // holds the turn
  queue(kFlooder);
  queue(kFlooder);
  queue(kFlooder);  // a third waiter of the same user: full
  queue(kWindow);   // another user still queues
  EXPECT_EQ(got, (std::vector<Gate::Entry>{Gate::Entry::Entered, Gate::Entry::Full}));
  for (int i = 0; i < 3; ++i) {
    gate.leave();
    settle(io);
  }
  EXPECT_EQ(got.size(), 5u);
}

}  // namespace
}  // namespace korvendal::daemon::sock

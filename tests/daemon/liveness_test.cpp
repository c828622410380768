// What the service tells systemd (READY=1, the watchdog pings), and that telling it never holds
// up the service: the service in-process with a stand-in for systemd's notification socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include "daemon/server.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"

namespace korvendal::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::NotifySocket;
using testing::TempDir;

constexpr auto kWatchdog = 400ms;  // a ping every 200 ms

// Where the service sends its messages to systemd, and its watchdog. Set before any thread
// starts and never changed: libsystemd reads them on the service's threads.
const std::string kNotifyPath =
    (fs::temp_directory_path() / ("kv-liveness-" + std::to_string(::getpid()) + ".sock")).string();
[[maybe_unused]] const bool kEnvironment = [] {
  ::setenv("NOTIFY_SOCKET", kNotifyPath.c_str(), 1);
  ::setenv("WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count()).c_str(),
           1);
  return true;
}();

// Passes through the site's runtime and then the socket's, as the service's own check that
// both turn does, and says so.
asio::awaitable<void> pass_both(asio::io_context& site, asio::io_context& socket,
                                std::promise<void>& passed) {
  co_await asio::post(asio::bind_executor(site, asio::use_awaitable));
  co_await asio::post(asio::bind_executor(socket, asio::use_awaitable));
  passed.set_value();
}

// The service without modules: its runtimes, its socket and what it tells systemd.
class LivenessTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Harness h{tmp.path()};
};

// While systemd reads nothing (a reload on a busy machine), the service's message to it waits,
// and neither runtime waits with it; READY=1 arrives once systemd reads again.
TEST_F(LivenessTest, ASystemdThatDoesNotReadHoldsUpNeitherRuntime) {
  NotifySocket notify(kNotifyPath);
  const int filled = notify.fill();
  ASSERT_GT(filled, 0);
  std::promise<void> passed;
  Options o;
  // One thread each: the probe queues up behind the service's first message on both.
  o.io_threads = 1;
  o.on_runtimes = [&passed](asio::io_context& site, asio::io_context& socket) {
    asio::co_spawn(socket, pass_both(site, socket, passed), asio::detached);
  };
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);

  EXPECT_EQ(passed.get_future().wait_for(30s), std::future_status::ready);
  auto pong = ipc::send_request(h.socket_path, ipc::req::Ping{}, 30s);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_TRUE(std::holds_alternative<ipc::resp::Pong>(*pong));

  for (int i = 0; i < filled; ++i) ASSERT_EQ(notify.next(), std::optional<std::string>("x"));
  EXPECT_EQ(notify.next(), std::optional<std::string>("READY=1"));
}

// The watchdog is pinged only while every thread of both runtimes comes back from its
// handlers: a thread held in one handler stops the pings even when the others are free.
struct HeldCase {
  const char* name;
  bool socket_thread;  // else one of the site's two threads
};

// A failing case is named, not dumped.
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldThreadTest : public LivenessTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldThreadTest, AThreadHeldInOneHandlerStopsThePingsUntilItComesBack) {
  NotifySocket notify(kNotifyPath);
  asio::io_context* site = nullptr;
  asio::io_context* socket = nullptr;
  Options o;
  o.io_threads = 2;
  o.on_runtimes = [&](asio::io_context& a, asio::io_context& b) {
    site = &a;
    socket = &b;
  };
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  ASSERT_EQ(notify.next(), std::optional<std::string>("READY=1"));
  ASSERT_EQ(notify.next(), std::optional<std::string>("WATCHDOG=1"));

  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(GetParam().socket_thread ? *socket : *site, [&inside, released] {
    inside.set_value();
    released.wait();
  });
  ASSERT_EQ(inside.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(notify.quiet_for(3 * kWatchdog / 2)) << "the pings go on while a thread is held";

  release.set_value();
  EXPECT_EQ(notify.next(), std::optional<std::string>("WATCHDOG=1"));
}

INSTANTIATE_TEST_SUITE_P(Threads, HeldThreadTest,
                         ::testing::Values(HeldCase{"OneOfTheSitesThreads", false},
                                           HeldCase{"TheSocketsThread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvendal::daemon

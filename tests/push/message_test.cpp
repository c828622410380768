/*
 * Checks the parser of push messages against a table of texts, and the reload channel together
 * with its listener. The channel tests move the receiver into `reload_listener`, which runs the
 * callback for what is pending and returns once the senders are gone. A test therefore has to give
 * up its senders before it joins the listener's thread, or the join would never end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "push/channel.hpp"
#include "push/message.hpp"

namespace korvendal::push {
namespace {

using Kind = PushEvent::Kind;

TEST(PushMessage, Meanings) {
  struct Case {
    std::string_view text;
    PushEvent event;
  };
  const Case cases[] = {
      {"authenticated", {Kind::Authenticated, {}}},
      {"  authenticated\n", {Kind::Authenticated, {}}},
      {"\u00a0authenticated\u2003", {Kind::Authenticated, {}}},  // Unicode white space
      {"authenticated now", {Kind::Other, "authenticated"}},
      {"Authenticated", {Kind::Other, "Authenticated"}},
      {"err: Invalid credentials", {Kind::Error, "Invalid credentials"}},
      {"err:", {Kind::Error, ""}},
      {"  err:   spaced out  ", {Kind::Error, "spaced out"}},
      {"ERR: laut", {Kind::Other, "ERR:"}},
      {"notify_file", {Kind::FileChanged, {}}},
      {"notify_file 1234", {Kind::FileChanged, {}}},
      {"notify_file\t[1,2]", {Kind::FileChanged, {}}},
      {"notify_storage_update", {Kind::FileChanged, {}}},
      {"notify_filex", {Kind::Other, "notify_filex"}},
      {"notify_file_id 5", {Kind::Other, "notify_file_id"}},
      {"notify_activity", {Kind::Activity, {}}},
      {"notify_notification {\"x\":1}", {Kind::Notification, {}}},
      {"", {Kind::Other, ""}},
      {" \t\n", {Kind::Other, ""}},
      {"hallo welt", {Kind::Other, "hallo"}},
  };
  // The first word has to match as a whole: "notify_file 1234" is a changed file, "notify_file_id
  // 5" is Other with just "notify_file_id". Only an error carries the rest of the text, trimmed.
  for (const auto& c : cases) EXPECT_EQ(parse_push_message(c.text), c.event) << c.text;
}

TEST(PushChannel, ABurstFoldsIntoOneReload) {
  auto [tx, rx] = reload_channel();
  for (int i = 0; i < 1000; ++i) tx.send();
  EXPECT_EQ(rx.pending(), 1000u);
  int reloads = 0;
  {
    ReloadSender gone = std::move(tx);  // the last sender ends with this scope
  }
  reload_listener(std::move(rx), [&] { ++reloads; });
  EXPECT_EQ(reloads, 1);
}

TEST(PushChannel, ListenerReloadsPerWaveAndEndsWithTheLastSender) {
  auto [tx, rx] = reload_channel();
  std::atomic<int> reloads = 0;
  std::atomic<bool> in_reload = false;
  std::thread listener([&, rx = std::move(rx)]() mutable {
    reload_listener(std::move(rx), [&] {
      // Set before the counter goes up: the test clears the flag as soon as it sees a count, and a
      // later `true` would undo that and hold the reload forever.
      in_reload = true;
      ++reloads;
      // Hold the first reload until the second wave is waiting.
      while (reloads == 1 && in_reload) std::this_thread::yield();
    });
  });
  ReloadSender second = tx;
  tx.send();
  while (reloads == 0) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) second.send();  // arrives while the first reload runs
  // Released only after all 50 sends, so they wait together and fold into one second reload. That
  // one does not stop in the loop, because the count is then 2.
  in_reload = false;
  {
    ReloadSender a = std::move(tx);
    ReloadSender b = std::move(second);
  }
  listener.join();
  EXPECT_EQ(reloads, 2);
}

TEST(PushChannel, SendsToAGoneReceiverAreDropped) {
  auto [tx, rx] = reload_channel();
  tx.send();
  EXPECT_EQ(rx.pending(), 1u);  // kept while the receiver lives
  { ReloadReceiver gone = std::move(rx); }
  // However many there are, sends to a gone receiver neither wait nor fail; a bounded wait
  // catches a send that blocks.
  auto sends = std::async(std::launch::async, [&tx] {
    for (int i = 0; i < 100000; ++i) tx.send();
    // Copying a sender has to work as well when the receiver is already gone.
    const ReloadSender copy = tx;
    copy.send();
  });
  ASSERT_EQ(sends.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  sends.get();
}

TEST(PushChannel, AFailingReloadDoesNotEndTheListener) {
  auto [tx, rx] = reload_channel();
  std::atomic<int> calls = 0;
  std::thread listener([&, rx = std::move(rx)]() mutable {
    reload_listener(std::move(rx), [&] {
      if (++calls == 1) throw std::runtime_error("Nextcloud nicht erreichbar");
    });
  });
  tx.send();
  while (calls == 0) std::this_thread::yield();
  // Sent only after the first call has begun, or both signals could fold into one reload and the
  // count would stay at 1. The second call shows that the listener outlived the exception.
  tx.send();
  { ReloadSender last = std::move(tx); }
  listener.join();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korvendal::push

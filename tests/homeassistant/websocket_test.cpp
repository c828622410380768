// The WebSocket half against scripted frames of the fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "client_fixture.hpp"

namespace {

using namespace hatest;
using fakes::HaBehaviour;
using fakes::HaWsStep;
using ::testing::Contains;
using ::testing::StartsWith;
using Dashboards = std::vector<ha::HaDashboard>;

const HaWsStep kGreeting = HaWsStep::text(R"({"type":"auth_required","ha_version":"2024.6.0"})");
const HaWsStep kAuthOk = HaWsStep::text(R"({"type":"auth_ok","ha_version":"2024.6.0"})");
// Makes the fake read one client message before it goes on, which ties the following frames to
// what the client has sent.
const HaWsStep kReceive = HaWsStep::receive();

// The arguments are pasted in as raw JSON, so a row can pass 1.0 or a quoted "1" as the id, or a
// quoted "true" as the success flag.
HaWsStep result(std::string id, std::string success, std::string list) {
  return HaWsStep::text(R"({"id":)" + id + R"(,"type":"result","success":)" + success +
                        R"(,"result":)" + list + "}");
}

struct Outcome {
  std::expected<Dashboards, std::string> result;
  std::vector<std::string> frames;
};

// Runs one script against a fresh fake and skips the login by calling the WebSocket half directly
// with the fixed token "tok". The wait applies to the client's limits, so tests of silence pass a
// short one.
Outcome exchange(std::vector<HaWsStep> script, std::chrono::milliseconds wait = 10'000ms) {
  HaBehaviour b;
  b.ws_script = std::move(script);
  fakes::FakeHomeAssistant fake(b);
  Outcome out{
      ha::list_dashboards_ws("ws://127.0.0.1:" + std::to_string(fake.port()) + "/api/websocket",
                             "tok", options(wait)),
      {}};
  // The client can be done before the fake has recorded its last frame, so the frames are fetched
  // only after the session has ended or the bounded wait has run out.
  wait_ws_ended(fake, 1);
  out.frames = fake.ws_frames();
  return out;
}

const std::string kAuthFrame = R"(text:{"type":"auth","access_token":"tok"})";
const std::string kCommandFrame = R"(text:{"id":1,"type":"lovelace/dashboards/list"})";

// Only a result whose id is the integer 1 counts as the answer; other ids, events, binary frames
// and text that is not JSON are passed over. Then success must be the boolean true, otherwise the
// list is refused even if it has entries. A missing or odd result with success gives an empty
// list, not an error.
TEST(HaWebsocket, AnswerRowsGiveListsOrTexts) {
  // Both entries share a path, so a client that merged duplicates would return one dashboard
  // instead of two.
  const std::string two = R"([{"url_path":"a","title":"A"},{"url_path":"a","title":"B"}])";
  const struct {
    const char* name;
    std::vector<HaWsStep> after_command;  // frames the fake sends after the command
    std::expected<Dashboards, std::string> expected;
  } cases[] = {
      {"answer", {result("1", "true", two)}, Dashboards{{"A", "a"}, {"B", "a"}}},
      {"id 2 first",
       {result("2", "true", R"([{"url_path":"falsch"}])"), result("1", "true", two)},
       Dashboards{{"A", "a"}, {"B", "a"}}},
      {"id 1.0 is no match",
       {result("1.0", "true", R"([{"url_path":"falsch"}])"), result("1", "true", two)},
       Dashboards{{"A", "a"}, {"B", "a"}}},
      {"id as text is no match",
       {result(R"("1")", "false", "[]"), result("1", "true", two)},
       Dashboards{{"A", "a"}, {"B", "a"}}},
      {"events and noise first",
       {HaWsStep::text(R"({"id":1,"type":"event","event":{}})"), HaWsStep::text("kein JSON"),
        HaWsStep::binary(R"({"id":1,"type":"result","success":false})"), HaWsStep::ping("x"),
        result("1", "true", two)},
       Dashboards{{"A", "a"}, {"B", "a"}}},
      {"empty result", {result("1", "true", "[]")}, Dashboards{}},
      {"result missing",
       {HaWsStep::text(R"({"id":1,"type":"result","success":true})")},
       Dashboards{}},
      {"result not an array", {result("1", "true", R"({"url_path":"a"})")}, Dashboards{}},
      {"success false with entries",
       {result("1", "false", two)},
       std::unexpected(std::string("HA verweigerte die Dashboard-Liste."))},
      {"success missing",
       {HaWsStep::text(R"({"id":1,"type":"result","result":[]})")},
       std::unexpected(std::string("HA verweigerte die Dashboard-Liste."))},
      {"success as text",
       {result("1", R"("true")", two)},
       std::unexpected(std::string("HA verweigerte die Dashboard-Liste."))},
      {"close before the answer",
       {HaWsStep::close()},
       std::unexpected(std::string("WebSocket geschlossen (keine Antwort)."))},
      {"TCP drop before the answer",
       {HaWsStep::drop()},
       std::unexpected(std::string("WebSocket geschlossen (keine Antwort)."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The common opening brings the client past authentication and reads its command, so the
    // frames of a row always arrive while it waits for the answer.
    std::vector<HaWsStep> script = {kGreeting, kReceive, kAuthOk, kReceive};
    script.insert(script.end(), c.after_command.begin(), c.after_command.end());
    const Outcome r = exchange(script);
    EXPECT_EQ(r.result, c.expected);
    // A lower bound, because replies to the server's pings and closes may follow the two messages.
    ASSERT_GE(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], kAuthFrame);
    EXPECT_EQ(r.frames[1], kCommandFrame);
    // The client never starts a closing handshake (it only answers one).
    const bool server_closes =
        std::any_of(c.after_command.begin(), c.after_command.end(),
                    [](const HaWsStep& s) { return s.kind == HaWsStep::Kind::Close; });
    // Rows in which the server closes are left out, since the client's reply to that close may be
    // recorded as a close too.
    if (!server_closes) {
      EXPECT_THAT(r.frames, ::testing::Not(Contains("close")));
    }
  }
}

// The script never sends auth_ok, so the client must give up without sending its command. Messages
// that are neither verdict are skipped, and an orderly close and a dropped connection give the
// same text.
TEST(HaWebsocket, VerdictRowsGiveTheirTexts) {
  const struct {
    const char* name;
    std::vector<HaWsStep> after_auth;  // frames the fake sends after reading the auth message
    std::string text;
  } cases[] = {
      {"auth_invalid",
       {HaWsStep::text(R"({"type":"auth_invalid","message":"x"})")},
       "HA lehnte das Token ab."},
      {"noise then auth_invalid",
       {HaWsStep::text(R"({"type":"auth_required"})"), HaWsStep::binary("b"), HaWsStep::text("[1,"),
        HaWsStep::text(R"({"type":"auth_invalid"})")},
       "HA lehnte das Token ab."},
      {"close before auth_ok", {HaWsStep::close()}, "WebSocket vorzeitig geschlossen."},
      {"TCP drop before auth_ok", {HaWsStep::drop()}, "WebSocket vorzeitig geschlossen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HaWsStep> script = {kGreeting, kReceive};
    script.insert(script.end(), c.after_auth.begin(), c.after_auth.end());
    const Outcome r = exchange(script);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), c.text);
    EXPECT_EQ(r.frames.at(0), kAuthFrame);
    EXPECT_THAT(r.frames, ::testing::Not(Contains(kCommandFrame)));
  }
}

// Unlike a close or a plain drop, which have fixed texts of their own, a reset or a protocol error
// is reported with the "WebSocket: " prefix and a detail, in both waits. The explicit length of
// the frame is needed because it contains zero bytes, at which a plain C string would end.
TEST(HaWebsocket, ConnectionErrorsWhileWaiting) {
  // A frame from the server with the mask bit set breaks the protocol.
  const std::string masked("\x81\x81\x00\x00\x00\x00x", 7);
  const struct {
    const char* name;
    std::vector<HaWsStep> script;
  } cases[] = {
      {"reset before auth_ok", {kGreeting, kReceive, HaWsStep::reset()}},
      {"broken frame before auth_ok", {kGreeting, kReceive, HaWsStep::raw(masked)}},
      {"reset before the answer", {kGreeting, kReceive, kAuthOk, kReceive, HaWsStep::reset()}},
      {"broken frame before the answer",
       {kGreeting, kReceive, kAuthOk, kReceive, HaWsStep::raw(masked)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = exchange(c.script);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_THAT(r.result.error(), StartsWith("WebSocket: "));
    EXPECT_GT(r.result.error().size(), std::string("WebSocket: ").size());
  }
}

TEST(HaWebsocket, PingIsAnsweredWithItsPayloadAndTheWaitGoesOn) {
  // One ping falls into the wait for the verdict and one into the wait for the answer, so both
  // waits must reply and then carry on.
  const Outcome r =
      exchange({kGreeting, kReceive, HaWsStep::ping("p-17"), kAuthOk, kReceive,
                HaWsStep::ping("p-18"), result("1", "true", R"([{"url_path":"x"}])")});
  ASSERT_TRUE(r.result.has_value()) << r.result.error();
  EXPECT_EQ(*r.result, (Dashboards{{"", "x"}}));
  // The exact list also fixes the order: the first pong goes out before the command, the second
  // after it.
  EXPECT_EQ(r.frames,
            (std::vector<std::string>{kAuthFrame, "pong:p-17", kCommandFrame, "pong:p-18"}));
}

TEST(HaWebsocket, TheGreetingIsNotLookedAt) {
  // Whatever comes first is skipped, even an "auth_ok" or "auth_invalid".
  for (const HaWsStep& first :
       {HaWsStep::binary("\x01\x02"), HaWsStep::text("kein JSON"),
        HaWsStep::text(R"({"type":"auth_invalid"})"), HaWsStep::text(R"({"type":"auth_ok"})")}) {
    // The true auth_ok follows only after the auth message. Had the client judged the first frame,
    // the auth_invalid row would end in an error instead of an empty list.
    const Outcome r = exchange({first, kReceive, kAuthOk, kReceive, result("1", "true", "[]")});
    ASSERT_TRUE(r.result.has_value()) << first.payload << ": " << r.result.error();
    EXPECT_EQ(r.frames.at(0), kAuthFrame);
  }
}

// In the noise row the empty objects are no verdict, so the wait must still end in the timeout
// rather than in another error.
TEST(HaWebsocket, SilenceEndsEachWaitWithATimeout) {
  const struct {
    const char* name;
    std::vector<HaWsStep> script;
    std::string text;
  } cases[] = {
      // The greeting wait has no failure of its own: the dropped connection fails the send.
      {"no greeting", {HaWsStep::silence()}, "Auth senden: " + timeout_text()},
      {"no verdict", {kGreeting, kReceive, HaWsStep::silence()}, "WebSocket: " + timeout_text()},
      {"endless noise instead of a verdict",
       {kGreeting, kReceive, HaWsStep::text("{}"), HaWsStep::text("{}"), HaWsStep::text("{}"),
        HaWsStep::silence()},
       "WebSocket: " + timeout_text()},
      {"no answer",
       {kGreeting, kReceive, kAuthOk, kReceive, HaWsStep::silence()},
       "WebSocket: " + timeout_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // With 300 ms for each wait, the 5 s bound below fails if some wait ignores the limit and
    // falls back to a much longer one.
    const Outcome r = exchange(c.script, 300ms);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(HaWebsocket, ConnectFailuresCarryTheConnectPrefix) {
  std::string closed_port;
  {
    // Read the port while the fake lives; after the scope ends, the number refers to a port that
    // this test no longer serves.
    fakes::FakeHomeAssistant gone;
    closed_port = std::to_string(gone.port());
  }
  HaBehaviour refusing;
  // Answers the upgrade request with a plain HTTP status, so TCP connects but no WebSocket comes
  // about.
  refusing.http["/api/websocket"] = fakes::HaHttpReply{403, "nein", {}, {}};
  fakes::FakeHomeAssistant fake(refusing);
  // Covers a closed port, a refused upgrade, an address without a host, one without a proper
  // scheme and one with a foreign scheme; all must end with the same prefix plus a detail.
  for (const std::string& url :
       {"ws://127.0.0.1:" + closed_port + "/api/websocket",
        "ws://127.0.0.1:" + std::to_string(fake.port()) + "/api/websocket",  // upgrade refused
        std::string("ws://"), std::string("ws//kein-schema/api/websocket"),
        std::string("ftp://127.0.0.1/api/websocket")}) {
    auto r = ha::list_dashboards_ws(url, "tok", options());
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_THAT(r.error(), StartsWith("WebSocket-Verbindung: ")) << url;
    EXPECT_GT(r.error().size(), std::string("WebSocket-Verbindung: ").size());
  }
}

// Without a scheme, the login has to fall back to http and the last step to ws; the recorded
// upgrade request shows that both reached the same fake.
TEST(HaWebsocket, SchemelessBaseUrlIsReachedOverPlainWs) {
  fakes::FakeHomeAssistant fake;
  auto list =
      ha::list_dashboards("127.0.0.1:" + std::to_string(fake.port()), "kiosk", "geheim", options());
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(fake.requests().back().target, "/api/websocket");
}

}  // namespace

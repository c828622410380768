// A WebSocket that cannot be opened says why in the HTTP road's failure kinds, like a request.
#include "wsclient/connection.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_homeassistant.hpp"

namespace korvendal::wsclient {
namespace {

using namespace std::chrono_literals;
using http::Failure;

// A malformed URL marks the test failed but does not stop it; the caller then goes on with a
// default Url.
Url url_of(const std::string& text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

TEST(WsConnection, FailuresCarryTheRoadsKinds) {
  // A port nobody listens on: the fake's, once it is gone.
  std::uint16_t gone = 0;
  {
    fakes::FakeHomeAssistant fake;
    gone = fake.port();
  }
  // The wss case dials localhost, the same name given here, so the missing trust is what fails
  // rather than a name mismatch.
  const auto cert = fakes::make_self_signed_cert("localhost");
  fakes::FakeHomeAssistant untrusted({}, fakes::HaTls{cert.cert_pem, cert.key_pem});
  fakes::HaBehaviour silent_upgrade;
  // This key must match the path in the last case's URL, or that case would not reach the silent
  // reply.
  silent_upgrade.http["/silent"] =
      fakes::HaHttpReply{200, "", {}, fakes::HaHttpReply::Mode::Silent};
  fakes::FakeHomeAssistant silent(silent_upgrade);
  struct Case {
    std::string name;
    std::string url;
    // Counted from just before connect. The 10s cases should fail well before it, while the silent
    // one has to wait out its 300ms.
    std::chrono::milliseconds deadline;
    Error::Kind kind;
    Failure failure;
  };
  const Case cases[] = {
      {"refused", "ws://127.0.0.1:" + std::to_string(gone) + "/api/websocket", 10s,
       Error::Kind::Failed, Failure::Connect},
      {"a certificate nobody vouches for",
       "wss://localhost:" + std::to_string(untrusted.port()) + "/api/websocket", 10s,
       Error::Kind::Failed, Failure::Certificate},
      {"no answer by the deadline", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/silent",
       300ms, Error::Kind::Timeout, Failure::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(Options{});
    auto r = connection.connect(url_of(c.url), Connection::Clock::now() + c.deadline);
    // Reading error() needs a result without a value, so this asserts; a failure here also skips
    // the remaining cases.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().failure, c.failure);
  }
}

}  // namespace
}  // namespace korvendal::wsclient

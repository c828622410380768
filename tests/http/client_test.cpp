// The road against peers on loopback: the one option set every request carries, redirects by
// rule, the pace, and an address the parse refuses never sent.
#include "http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "fakes/fake_nextcloud.hpp"
#include "fakes/fake_update_server.hpp"
#include "fakes/scoped_env.hpp"
#include "support/wait.hpp"

namespace korvendal::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeNextcloud;
using fakes::FakeResponse;
using fakes::ScopedEnv;
using korvendal::testing::eventually;

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Road, EveryRequestCarriesTheUserAgentAndNothingOfCurlsOwn) {
  FakeNextcloud fake;
  fake.on("POST", "/x", [](const fakes::FakeRequest&) { return FakeResponse::with_status(200); });
  Session session;
  Request r = get(fake.base_url() + "/x");
  r.method = "POST";
  r.body = std::string(100'000, 'b');  // large enough that curl would ask "Expect: 100-continue"
  auto res = send(session, r, Tries::Once);
  ASSERT_TRUE(res) << res.error().to_string();
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), "Korvendal");
  EXPECT_FALSE(reqs[0].header("expect"));
  EXPECT_FALSE(reqs[0].header("content-type"));
}

TEST(Road, AnAddressTheParseRefusesIsNotSent) {
  FakeNextcloud fake;
  const std::string port = std::to_string(fake.port());
  Session session;
  for (const std::string& url : {"http://[x y]:" + port + "/", " http://127.0.0.1:" + port + "/x",
                                 "http://127.0.0.1:" + port + "/a b", "127.0.0.1:" + port + "/x",
                                 "http://127.0.0.1:" + port + "/x\r\nX-Injected: 1"}) {
    auto res = send(session, get(url), Tries::UnderRetryRule);
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().kind, Error::Kind::Builder) << url;
    EXPECT_EQ(res.error().to_string(), "Adresse ungültig oder nicht erlaubt") << url;
  }
  Request plain = get(fake.base_url() + "/x");
  plain.schemes = Schemes::HttpsOnly;
  EXPECT_EQ(send(session, plain, Tries::Once).error().kind, Error::Kind::Builder);
  EXPECT_EQ(fake.request_count(), 0u);
}

// Credentials go along a redirect on the same server and never to another one.
TEST(Road, RedirectsTakeCredentialsOnlyToTheirOwnHost) {
  FakeNextcloud fake;
  const std::string other = "http://localhost:" + std::to_string(fake.port());
  fake.on("GET", "/same", [](const fakes::FakeRequest&) {
    return FakeResponse::with_status(302, "", {{"Location", "/landed"}});
  });
  fake.on("GET", "/away", [other](const fakes::FakeRequest&) {
    return FakeResponse::with_status(302, "", {{"Location", other + "/landed"}});
  });
  fake.on("GET", "/landed",
          [](const fakes::FakeRequest&) { return FakeResponse::with_status(200, "da"); });
  Session session;
  for (const std::string path : {"/same", "/away"}) {
    SCOPED_TRACE(path);
    const std::size_t before = fake.request_count();
    Request r = get(fake.base_url() + path);
    r.auth = BasicAuth{"anna", "geheim"};
    auto res = send(session, r, Tries::Once);
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->body, "da");
    auto reqs = fake.requests();
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].basic_auth());
    EXPECT_EQ(reqs[1].path, "/landed");
    EXPECT_EQ(reqs[1].basic_auth().has_value(), path == "/same");
    EXPECT_EQ(reqs[1].header("host").value_or(""),
              (path == "/same" ? "127.0.0.1:" : "localhost:") + std::to_string(fake.port()));
  }
}

// A request that carries a password in its body follows no redirect at all.
TEST(Road, ARequestWithoutRedirectsEndsAtTheFirst) {
  FakeNextcloud fake;
  fake.on("POST", "/login", [](const fakes::FakeRequest&) {
    return FakeResponse::with_status(307, "", {{"Location", "/elsewhere"}});
  });
  Session session;
  Request r = get(fake.base_url() + "/login");
  r.method = "POST";
  r.body = R"({"password":"geheim"})";
  r.redirects = Redirects::None;
  auto res = send(session, r, Tries::Once);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->head.status, 307);
  EXPECT_EQ(fake.request_count(), 1u);
}

// The environment's proxy serves other servers, never one on this machine.
TEST(Road, LoopbackIsNeverSentThroughAProxy) {
  FakeNextcloud fake;
  fake.on("GET", "/x", [](const fakes::FakeRequest&) { return FakeResponse::with_status(200); });
  const ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  const ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
  Session session;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto res = send(session, get("http://" + host + ":" + std::to_string(fake.port()) + "/x"),
                    Tries::Once);
    ASSERT_TRUE(res) << host << ": " << res.error().to_string();
    EXPECT_EQ(res->head.status, 200);
  }
  EXPECT_EQ(fake.request_count(), 2u);
}

// A trickle below the floor ends after one window as a time-out, and so does a request past
// its whole limit; both before the body is whole.
TEST(Road, TooSlowEndsAsATimeOut) {
  fakes::FakeUpdateServer server;
  server.set_trickled_file("/slow", std::string(1 << 20, 's'), 4);  // about 200 bytes a second
  struct Case {
    std::string name;
    std::uint64_t floor;
    std::optional<std::chrono::milliseconds> time_limit;
  };
  const Case cases[] = {{"below the floor", 1024, std::nullopt}, {"past its limit", 0, 1500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.ca_file = server.ca_file().string();
    o.stall_timeout = 1s;
    o.rate_floor = c.floor;
    Session session(o);
    Request r = get(server.base_url() + "/slow");
    r.time_limit = c.time_limit;
    std::size_t got = 0;
    auto running = std::async(std::launch::async, [&] {
      return send(
          session, r,
          [&](const ResponseHead&) -> BodySink {
            return [&](std::string_view piece) {
              got += piece.size();
              return true;
            };
          },
          Tries::Once);
    });
    // Far beyond the window and the limit, also on a slow machine.
    if (running.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the transfer went on";
      server.end_trickles();
    }
    auto res = running.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, Error::Kind::Body);
    EXPECT_EQ(res.error().failure, Failure::Timeout);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 1u << 20);
  }
}

// A cancel ends what the request waits for: the pause before another try at once, a transfer
// under way only where the caller asks for it (a download in progress is finished first), and
// nothing more is sent once it is set.
TEST(Road, ACancelEndsTheWaitsOfARequest) {
  struct Case {
    std::string name;
    FakeResponse answer;
    bool cancel_transfers;
    bool cancel_at_once;
    std::size_t requests;       // that reach the server
    std::optional<int> status;  // the request ends with this status, else as Cancelled
  };
  FakeResponse retry_later = FakeResponse::with_status(503, "", {{"Retry-After", "300"}});
  FakeResponse slow = FakeResponse::with_status(200, "spät");
  slow.delay = 600s;
  FakeResponse a_while = FakeResponse::with_status(200, "fertig");
  a_while.delay = 2s;
  const Case cases[] = {
      {"in the pause before another try", retry_later, false, false, 1, std::nullopt},
      {"in a transfer that may be cut", slow, true, false, 1, std::nullopt},
      {"in a transfer that is finished first", a_while, false, false, 1, 200},
      {"before the first try", slow, true, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNextcloud fake;
    fake.script("GET", "/datei", {c.answer, FakeResponse::with_status(200, "x")});
    std::atomic<bool> cancel{c.cancel_at_once};
    Options o;
    o.cancelled = [&] { return cancel.load(); };
    o.cancel_transfers = c.cancel_transfers;
    Session session(o);
    auto running = std::async(std::launch::async, [&] {
      return send(session, get(fake.base_url() + "/datei"), Tries::UnderRetryRule);
    });
    if (!c.cancel_at_once) {
      // Cancelled once the server has the request (and, for a retry, has answered it).
      ASSERT_TRUE(eventually([&] {
        return c.answer.status == 503 ? fake.request_count() == 1 && fake.in_flight() == 0
                                      : fake.in_flight() == 1;
      }));
      cancel.store(true);
    }
    // Far below the pause and the server's delay, also on a slow machine.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto res = running.get();
    EXPECT_EQ(fake.request_count(), c.requests);
    if (c.status) {
      ASSERT_TRUE(res) << res.error().to_string();
      EXPECT_EQ(res->head.status, *c.status);
      EXPECT_EQ(res->body, "fertig");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().failure, Failure::Cancelled);
    }
  }
}

}  // namespace
}  // namespace korvendal::http

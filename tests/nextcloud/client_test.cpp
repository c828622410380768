/*
 * Pins down the HTTP client for Nextcloud: how it builds addresses, which failures it retries and
 * after what pause, and how many requests it lets run at once. Most tests use a harness that joins
 * a client to a fake server and records each pause, so long back-offs cost no time. A hook on the
 * pause lets a test act between two tries, for example to bring the server back or to start a
 * second request. Replies with an error status come back as responses; only failures to send,
 * follow redirects or read the body are errors.
 */
#include "nextcloud/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fakes/fake_nextcloud.hpp"
#include "support/wait.hpp"

namespace korvendal::nextcloud {
namespace {

using namespace std::chrono_literals;
using fakes::FakeNextcloud;
using fakes::FakeResponse;
using ms = std::chrono::milliseconds;

// A client on the fake whose pauses are recorded instead of slept.
struct Harness {
  // A sleep function supplied by the caller is kept. Otherwise the recording one is installed, and
  // as it captures this, the harness must stay where it was built.
  explicit Harness(std::uint8_t limit = 3, ClientOptions options = {}) {
    if (!options.sleep) {
      options.sleep = [this](ms d) {
        // The hook is copied under the lock and run after it is released, because hooks call
        // recorded(), which takes the same mutex and would deadlock. The pause is stored first, so
        // a hook that counts pauses includes the current one.
        std::function<void()> hook;
        {
          std::lock_guard lock(mutex);
          pauses.push_back(d);
          hook = on_pause;
        }
        if (hook) hook();
      };
    }
    client = std::move(*client_new(fake.base_url(), limit, std::move(options)));
  }
  // Returns a copy, so the caller can compare it while other threads go on recording.
  std::vector<ms> recorded() {
    std::lock_guard lock(mutex);
    return pauses;
  }
  // Leaves the method at its default, which the GET scripts rely on; tests that need another set
  // it afterwards.
  Request get(std::string path = "/x") const {
    Request r;
    r.url = fake.base_url() + path;
    return r;
  }

  // Members are destroyed in reverse order, so the client goes first, while the mutex, the pause
  // list and the server it uses still exist. Keep it last.
  FakeNextcloud fake;
  std::mutex mutex;
  std::vector<ms> pauses;
  std::function<void()> on_pause;
  std::unique_ptr<NcClient> client;
};

// The value is sent as given, so malformed ones can be tested too.
FakeResponse status_with_retry_after(int status, std::string value) {
  return FakeResponse::with_status(status, "", {{"Retry-After", std::move(value)}});
}

TEST(NcClientUrls, BaseUrlLosesEveryTrailingSlash) {
  for (std::string url :
       {"https://cloud.example", "https://cloud.example/", "https://cloud.example///"}) {
    auto c = client_new(url, 3);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->base_url(), "https://cloud.example");
    EXPECT_EQ(webdav_url(**c, "anna", "Gottesdienste"),
              "https://cloud.example/remote.php/dav/files/anna/Gottesdienste");
  }
}

// A limit of 0 would let no request through, so it is raised to 1. 255 is the largest value the
// parameter type holds and must come out unchanged.
TEST(NcClientUrls, PermitsAreTheLimitButAtLeastOne) {
  EXPECT_EQ((*client_new("http://h", 0))->permits(), 1u);
  EXPECT_EQ((*client_new("http://h", 1))->permits(), 1u);
  EXPECT_EQ((*client_new("http://h", 16))->permits(), 16u);
  EXPECT_EQ((*client_new("http://h", 255))->permits(), 255u);
}

TEST(NcClientUrls, PercentEncoding) {
  struct Case {
    std::string in, out;
  };
  // Encoding works on UTF-8 bytes, so one umlaut becomes two escapes. Slashes stay because the
  // input is a whole path. A percent sign becomes %25, so text that is already encoded must not be
  // passed in again.
  const std::vector<Case> cases = {
      {"anna", "anna"},
      {"a@b.de", "a%40b.de"},
      {"2024-03-05 Predigt", "2024-03-05%20Predigt"},
      {"ä", "%C3%A4"},
      {"Grüße 100%", "Gr%C3%BC%C3%9Fe%20100%25"},
      {"A-z_0.9~/x", "A-z_0.9~/x"},
      {"a+b&c?d#e", "a%2Bb%26c%3Fd%23e"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path(c.in), c.out) << c.in;
}

TEST(NcClientUrls, WebdavUrl) {
  struct Case {
    std::string user, path, url;
  };
  // All leading slashes are dropped and one is put back, while a trailing slash is kept. An empty
  // path and a lone slash both give the user's root folder. In the user name the at sign is
  // escaped.
  const std::vector<Case> cases = {
      {"anna", "/Gottesdienste/2024-03-05 Predigt",
       "B/remote.php/dav/files/anna/Gottesdienste/2024-03-05%20Predigt"},
      {"anna", "///a/b/", "B/remote.php/dav/files/anna/a/b/"},
      {"anna", "", "B/remote.php/dav/files/anna/"},
      {"anna", "/", "B/remote.php/dav/files/anna/"},
      {"a@b.de", "x", "B/remote.php/dav/files/a%40b.de/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(webdav_url("B", c.user, c.path), c.url) << c.path;
}

// The road's failures reach the Nextcloud operations behind their own prefixes.
TEST(NcClientRule, ErrorTexts) {
  HttpError status;
  status.kind = HttpError::Kind::Status;
  status.status = 404;
  status.url = "https://h/x";
  EXPECT_EQ(NextcloudError::from_http(status).to_string(),
            "HTTP-Fehler: Anfrage abgelehnt (Status 404: nicht gefunden) bei https://h/x");
  // This error has no address set, and the text then ends without the part that names one.
  HttpError builder;
  builder.kind = HttpError::Kind::Builder;
  EXPECT_EQ(NextcloudError::from_http(builder).to_string(),
            "HTTP-Fehler: Adresse ungültig oder nicht erlaubt");
  EXPECT_EQ(NextcloudError::from_parse("mismatched tag").to_string(),
            "Parse-Fehler: mismatched tag");
  // Error number 2 is ENOENT on Linux.
  EXPECT_EQ(NextcloudError::from_os_error(2).to_string(), "E/A-Fehler: nicht vorhanden");
}

TEST(NcClientSend, CarriesUserAgentAndBasicAuthAndReadsBody) {
  Harness h;
  h.fake.on("PROPFIND", "/dav", [](const fakes::FakeRequest&) {
    return FakeResponse::with_status(207, "<x/>", {{"X-Test", "ja"}});
  });
  Request r = h.get("/dav");
  r.method = "PROPFIND";
  r.auth = BasicAuth{"anna@example.org", "pass:wort"};
  r.headers.push_back({"Depth", "1"});
  auto res = send_with_retry(*h.client, r);
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->head.status, 207);
  EXPECT_EQ(res->body, "<x/>");
  // The server sent X-Test, so the lookup ignores case.
  EXPECT_EQ(res->head.header("x-test"), "ja");
  EXPECT_EQ(res->head.url, h.fake.base_url() + "/dav");
  const auto reqs = h.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PROPFIND");
  EXPECT_EQ(reqs[0].header("user-agent"), "Korvendal");
  EXPECT_EQ(reqs[0].header("depth"), "1");
  EXPECT_EQ(reqs[0].basic_auth(),
            (std::pair<std::string, std::string>{"anna@example.org", "pass:wort"}));
  // The client adds no content type of its own; a request with a body must set one itself.
  EXPECT_FALSE(reqs[0].header("content-type"));
}

// Status sequences and the pauses the rule takes between them.
TEST(NcClientRetry, StatusSequences) {
  // The script lists the replies in order of the tries. Each pause stands between two tries, so
  // the expected number of requests is the number of pauses plus one.
  struct Case {
    std::string name;
    std::vector<FakeResponse> script;
    std::vector<ms> pauses;
    int final_status;
  };
  auto st = [](int s) { return FakeResponse::with_status(s); };
  // The back-off doubles from 500 ms, and at most five tries are made, so a sixth scripted reply
  // stays unused. Retry-After replaces the back-off only when it is a whole number of seconds
  // without a minus sign, and it is capped at 300 s. In the date case the header is ignored, and
  // the pause is 1000 ms because the earlier 503 already used the first step.
  const std::vector<Case> cases = {
      {"503x3 then 207", {st(503), st(503), st(503), st(207)}, {500ms, 1000ms, 2000ms}, 207},
      {"503x4 then 207",
       {st(503), st(503), st(503), st(503), st(207)},
       {500ms, 1000ms, 2000ms, 4000ms},
       207},
      {"503x5: the fifth is final",
       {st(503), st(503), st(503), st(503), st(503), st(200)},
       {500ms, 1000ms, 2000ms, 4000ms},
       503},
      {"502 and 504 too", {st(502), st(504), st(200)}, {500ms, 1000ms}, 200},
      {"429 retry-after 3", {status_with_retry_after(429, "3"), st(200)}, {3000ms}, 200},
      {"retry-after +3 with blanks",
       {status_with_retry_after(503, " +3 "), st(200)},
       {3000ms},
       200},
      {"retry-after 3.5: back-off", {status_with_retry_after(429, "3.5"), st(200)}, {500ms}, 200},
      {"retry-after -3: back-off", {status_with_retry_after(429, "-3"), st(200)}, {500ms}, 200},
      {"retry-after as a date: back-off",
       {st(503), status_with_retry_after(429, "Wed, 21 Oct 2026 07:28:00 GMT"), st(200)},
       {500ms, 1000ms},
       200},
      {"retry-after 0: at once", {status_with_retry_after(429, "0"), st(200)}, {0ms}, 200},
      {"retry-after 120", {status_with_retry_after(503, "120"), st(200)}, {120000ms}, 200},
      {"huge retry-after is capped",
       {status_with_retry_after(503, "99999999999"), st(200)},
       {300000ms},
       200},
      {"401 not retried", {st(401), st(200)}, {}, 401},
      {"404 not retried", {st(404), st(200)}, {}, 404},
      {"500 not retried", {st(500), st(200)}, {}, 500},
      {"501 not retried", {st(501), st(200)}, {}, 501},
  };
  for (const auto& c : cases) {
    // A new server and client for each case, so pauses and request counts start at zero.
    Harness h;
    h.fake.script("GET", "/x", c.script);
    auto res = send_with_retry(*h.client, h.get());
    ASSERT_TRUE(res) << c.name << ": " << res.error().to_string();
    EXPECT_EQ(res->head.status, c.final_status) << c.name;
    EXPECT_EQ(h.recorded(), c.pauses) << c.name;
    EXPECT_EQ(h.fake.request_count(), c.pauses.size() + 1) << c.name;
  }
}

TEST(NcClientRetry, ResetsAndStatusesShareOneCounter) {
  Harness h;
  h.fake.script("GET", "/x",
                {FakeResponse::reset(), FakeResponse::reset(), status_with_retry_after(429, "3"),
                 FakeResponse::with_status(200, "ok")});
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->body, "ok");
  // The two resets use the first two back-off steps. The third pause would be 2000 ms, but the
  // header asks for 3 s.
  EXPECT_EQ(h.recorded(), (std::vector<ms>{500ms, 1000ms, 3000ms}));
  EXPECT_EQ(h.fake.request_count(), 4u);
}

TEST(NcClientRetry, RefusedConnectionsThenStatuses) {
  // Connections are refused until the second pause; then 429 (retry-after 3) and 200.
  Harness h;
  h.fake.script("GET", "/x", {status_with_retry_after(429, "3"), FakeResponse::with_status(200)});
  h.fake.stop_listening();
  h.on_pause = [&] {
    // The pause is recorded before the hook runs, so a size of 2 means the second pause is in
    // progress and the third try will connect.
    if (h.recorded().size() == 2) h.fake.resume_listening();
  };
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->head.status, 200);
  EXPECT_EQ(h.recorded(), (std::vector<ms>{500ms, 1000ms, 3000ms}));
  // Four tries were made, but the two refused ones did not reach the server and are not counted.
  EXPECT_EQ(h.fake.request_count(), 2u);
}

// Refused connections and bad statuses draw on the same five tries: three refusals and two 502s
// use them up, and the scripted 200 is not fetched.
TEST(NcClientRetry, ThreeRefusalsThenTwo502sEndWithTheSecond502) {
  Harness h;
  h.fake.script("GET", "/x",
                {FakeResponse::with_status(502), FakeResponse::with_status(502),
                 FakeResponse::with_status(200)});
  h.fake.stop_listening();
  h.on_pause = [&] {
    if (h.recorded().size() == 3) h.fake.resume_listening();
  };
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 502);
  EXPECT_EQ(h.recorded(), (std::vector<ms>{500ms, 1000ms, 2000ms, 4000ms}));
  // The exhausted retry still returns a response; status_error turns its head into the error text.
  // A 5xx is worded as the server's failure, where the 404 above is worded as a refused request.
  EXPECT_EQ(status_error(res->head)->to_string(),
            "Fehler des Servers (Status 502: fehlerhafte Antwort eines Gateways) bei " +
                h.fake.base_url() + "/x");
}

TEST(NcClientRetry, RefusedEveryTimeIsARetryableSendError) {
  Harness h;
  h.fake.stop_listening();
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(res.error().failure, http::Failure::Connect);
  // The property describes the kind of error, not whether tries are left: it still holds after the
  // fifth.
  EXPECT_TRUE(is_retryable_error(res.error()));
  EXPECT_EQ(res.error().to_string(), "keine Verbindung zum Server bei " + h.fake.base_url() + "/x");
  EXPECT_EQ(h.recorded(), (std::vector<ms>{500ms, 1000ms, 2000ms, 4000ms}));
}

TEST(NcClientRetry, RequestsThatCannotBeBuiltAreNotSentNorRetried) {
  Harness h;
  // A path without a host, an empty text, an address without a scheme, a scheme other than HTTP,
  // and an IPv6 bracket that is not closed.
  for (std::string url : {"/remote.php/dav/files/anna/", "", "cloud.example.org/x",
                          "ftp://127.0.0.1/x", "http://[::1"}) {
    Request r;
    r.url = url;
    auto res = send_with_retry(*h.client, r);
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().kind, HttpError::Kind::Builder) << url;
    EXPECT_FALSE(is_retryable_error(res.error()));
    EXPECT_EQ(NextcloudError::from_http(res.error()).to_string(),
              "HTTP-Fehler: Adresse ungültig oder nicht erlaubt");
  }
  // A wrong address cannot get better by waiting, so no pause was taken for any of the five.
  EXPECT_TRUE(h.recorded().empty());
}

// A server address the road's parse refuses fails every request of the client at once; none
// is sent anywhere ("https://" would otherwise send "https:/remote.php/…" to the host
// "remote.php").
TEST(NcClientRetry, AServerAddressThatCannotBeSentToFailsEveryRequestUnsent) {
  FakeNextcloud fake;
  const std::string port = std::to_string(fake.port());
  // Three of the addresses carry the port of a running server, so a parser that tolerated the
  // blanks or the bad host might reach it and be noticed in the count below.
  for (std::string server : {std::string("https://"), std::string(""), " http://127.0.0.1:" + port,
                             "http://127.0.0.1:" + port + " /", "http://[x y]:" + port + "/"}) {
    std::vector<ms> pauses;
    ClientOptions o;
    o.sleep = [&](ms d) { pauses.push_back(d); };
    auto client = client_new(server, 1, o);
    // Creating the client succeeds even with an unusable address; the failure appears only when a
    // request is sent.
    ASSERT_TRUE(client) << server;
    auto res = send_with_retry(**client, [&] {
      Request r;
      r.url = webdav_url(**client, "anna", "x");
      return r;
    }());
    ASSERT_FALSE(res) << server;
    EXPECT_EQ(NextcloudError::from_http(res.error()).to_string(),
              "HTTP-Fehler: Adresse ungültig oder nicht erlaubt")
        << server;
    EXPECT_TRUE(pauses.empty()) << server;
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(NcClientRetry, StalledResponseIsARetryableTimeout) {
  ClientOptions o;
  o.stall_timeout = 300ms;
  Harness h(3, o);
  // The 3 s stall is ten times the limit, so the first try times out before any head arrives and
  // is repeated. The second reply then succeeds after one pause of 500 ms.
  h.fake.script("GET", "/x", {FakeResponse::stalled(3s), FakeResponse::with_status(200, "ok")});
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(h.recorded(), (std::vector<ms>{500ms}));
}

TEST(NcClientRetry, StallLimitAlwaysHitEndsAsTimeout) {
  ClientOptions o;
  o.stall_timeout = 200ms;
  Harness h(3, o);
  // A standing handler instead of a script, so that each of the five tries stalls in the same way.
  h.fake.on("GET", "/x", [](const fakes::FakeRequest&) { return FakeResponse::stalled(2s); });
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().failure, http::Failure::Timeout);
  EXPECT_TRUE(is_retryable_error(res.error()));
  EXPECT_EQ(h.fake.request_count(), 5u);
}

TEST(NcClientRetry, ConnectTimeOutIsARetryableTimeout) {
  // A listener whose accept queue is full leaves further handshakes unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; it is read back after listen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the accept queue as short as possible, and nothing here calls accept.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // The sockets are non-blocking, because a connect that gets no answer would otherwise hold up
  // the test itself.
  for (int i = 0; i < 4; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  // The listener's queue is full once the first of them is connected: later ones wait.
  pollfd first{fillers.front(), POLLOUT, 0};
  ASSERT_EQ(::poll(&first, 1, static_cast<int>(korvendal::testing::kPatience.count())), 1);
  ClientOptions o;
  o.connect_timeout = 300ms;
  std::vector<ms> pauses;
  o.sleep = [&](ms d) { pauses.push_back(d); };
  auto client =
      std::move(*client_new("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 1, o));
  Request r;
  r.url = client->base_url() + "/x";
  const auto start = std::chrono::steady_clock::now();
  auto res = send_with_retry(*client, r);
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed only after the measured request has ended, since the fillers are what keeps the queue
  // full.
  for (int s : fillers) ::close(s);
  ::close(listener);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().failure, http::Failure::Timeout);
  EXPECT_TRUE(is_retryable_error(res.error()));
  EXPECT_EQ(pauses.size(), 4u);
  // Five tries of 300 ms each give at least 1.5 s. The pauses are only recorded, so they add
  // nothing to the time.
  EXPECT_GE(took, 5 * 300ms);
  EXPECT_LT(took, 10s);
}

TEST(NcClientRetry, BodyCutOffIsABodyErrorAndNotRetried) {
  Harness h;
  // The head promises 100000 bytes and the connection ends after 5000. As the head has already
  // arrived, the request is not repeated, although a second reply is ready.
  h.fake.script(
      "GET", "/x",
      {FakeResponse::cut(200, std::string(100000, 'a'), 5000), FakeResponse::with_status(200)});
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpError::Kind::Body);
  EXPECT_EQ(res.error().to_string(),
            "Antwort unvollständig – Verbindung abgebrochen bei " + h.fake.base_url() + "/x");
  EXPECT_TRUE(h.recorded().empty());
  EXPECT_EQ(h.fake.request_count(), 1u);
}

TEST(NcClientRetry, BodyStallAfterTheHeadIsABodyError) {
  ClientOptions o;
  o.stall_timeout = 200ms;
  Harness h(3, o);
  FakeResponse r = FakeResponse::stalled(2s);
  // Head and ten bytes are sent before the stall. The same silence before the head is a retryable
  // timeout; after it, the failure belongs to the body and one request is all that is made.
  r.stall_after_head = true;
  r.body = std::string(1000, 'b');
  r.cut_after = 10;
  h.fake.script("GET", "/x", {r});
  auto res = send_with_retry(*h.client, h.get());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpError::Kind::Body);
  EXPECT_EQ(h.fake.request_count(), 1u);
}

TEST(NcClientRetry, RedirectsAreFollowedAndLoopsFail) {
  Harness h;
  h.fake.on("GET", "/old", [](const fakes::FakeRequest&) {
    return FakeResponse::with_status(301, "", {{"Location", "/new"}});
  });
  h.fake.on("GET", "/new",
            [](const fakes::FakeRequest&) { return FakeResponse::with_status(200, "neu"); });
  h.fake.on("GET", "/loop", [](const fakes::FakeRequest&) {
    return FakeResponse::with_status(302, "", {{"Location", "/loop"}});
  });
  auto res = send_with_retry(*h.client, h.get("/old"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "neu");
  // The response names the address that finally answered, not the one asked for.
  EXPECT_EQ(res->head.url, h.fake.base_url() + "/new");
  auto loop = send_with_retry(*h.client, h.get("/loop"));
  ASSERT_FALSE(loop);
  // A loop has its own error kind and is not retried, hence no pauses.
  EXPECT_EQ(loop.error().kind, HttpError::Kind::Redirect);
  EXPECT_TRUE(h.recorded().empty());
}

// With one permit, the hook starts a request for /b while /a sits in its pause. If /a gave up its
// permit for the pause, /b would reach the server then.
TEST(NcClientPermits, RetryingRequestKeepsItsPermit) {
  Harness h(1);
  // A single 503 means the hook runs once. A second run would assign to a thread that is still
  // joinable, which ends the program.
  h.fake.script("GET", "/a", {FakeResponse::with_status(503), FakeResponse::with_status(200)});
  h.fake.on("GET", "/b", [](const fakes::FakeRequest&) { return FakeResponse::with_status(200); });
  std::thread other;
  std::atomic<bool> b_started{false};
  std::atomic<bool> b_done{false};
  // Both flags start at the value that fails the test, so a hook that did not run cannot pass
  // unnoticed.
  bool b_started_in_pause = false;
  bool b_done_in_pause = true;
  std::size_t seen_during_pause = 0;
  h.on_pause = [&] {
    other = std::thread([&] {
      b_started = true;
      auto r = send_with_retry(*h.client, h.get("/b"));
      b_done = r.has_value();
    });
    // /b must be on its way before the pause can show that it waits for the permit.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!b_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(300ms);  // the time /b had to reach the server, were it let through
    b_started_in_pause = b_started;
    b_done_in_pause = b_done;
    seen_during_pause = h.fake.request_count();
  };
  auto res = send_with_retry(*h.client, h.get("/a"));
  other.join();
  ASSERT_TRUE(res);
  EXPECT_TRUE(b_started_in_pause);
  EXPECT_FALSE(b_done_in_pause);
  EXPECT_EQ(seen_during_pause, 1u);  // /b waited for the permit
  EXPECT_TRUE(b_done);
  const auto reqs = h.fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Both tries of /a come before /b, so the permit was held until the retry was over.
  EXPECT_EQ(reqs[2].path, "/b");
}

TEST(NcClientPermits, BodyIsReadWithoutThePermit) {
  // A slow body (head sent, then a stall) must not block the next request at limit 1.
  ClientOptions o;
  // Longer than the 1.5 s the body is held back, so the slow request is not cut short by the stall
  // limit.
  o.stall_timeout = 5s;
  Harness h(1, o);
  FakeResponse slow = FakeResponse::stalled(1500ms);
  slow.stall_after_head = true;
  slow.body = std::string(100, 's');
  slow.cut_after = 10;
  h.fake.script("GET", "/slow", {slow});
  h.fake.on("GET", "/fast",
            [](const fakes::FakeRequest&) { return FakeResponse::with_status(200); });
  std::chrono::steady_clock::time_point slow_end, fast_end;
  std::thread t([&] {
    (void)send_with_retry(*h.client, h.get("/slow"));
    slow_end = std::chrono::steady_clock::now();
  });
  // /slow is in flight (the server has it and holds back its body).
  KV_EVENTUALLY(h.fake.request_count() > 0);
  auto res = send_with_retry(*h.client, h.get("/fast"));
  fast_end = std::chrono::steady_clock::now();
  // slow_end is written by the other thread, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(res);
  EXPECT_LT(fast_end, slow_end);
}

// Sixty threads compete for the permits. The peak must equal the limit exactly: a higher one would
// break the rule, a lower one would mean permits lie idle. Limit 0 behaves like 1.
TEST(NcClientPermits, PeakInFlightEqualsTheLimit) {
  for (std::uint8_t limit : {0, 1, 3, 16}) {
    Harness h(limit);
    h.fake.on("GET", "/x", [](const fakes::FakeRequest&) {
      FakeResponse r = FakeResponse::with_status(200, "ok");
      // Keeps each request open long enough for others to overlap with it; without the delay the
      // peak might stay below the limit. At limit 1 the sixty requests take at least 1.5 s.
      r.delay = 25ms;
      return r;
    });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 60; ++i) {
      threads.emplace_back([&] {
        if (auto r = send_with_retry(*h.client, h.get()); r && r->head.status == 200) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 60) << int(limit);
    EXPECT_EQ(h.fake.request_count(), 60u);
    EXPECT_EQ(h.fake.peak_in_flight(), std::max<int>(limit, 1)) << int(limit);
  }
}

// The poll is sent from inside the pause of a governed request, on the same thread. If send_once
// waited for a permit, it would wait for one that this very thread holds and the test would hang.
TEST(NcClientSendOnce, NoPermitAndNoRetry) {
  Harness h(1);
  h.fake.script("POST", "/poll", {FakeResponse::with_status(503), FakeResponse::with_status(200)});
  // A governed request that sits in its retry pause holds the only permit.
  h.fake.script("GET", "/held", {FakeResponse::with_status(503), FakeResponse::with_status(200)});
  std::optional<std::expected<Response, HttpError>> polled;
  h.on_pause = [&] {
    Request poll = h.get("/poll");
    poll.method = "POST";
    poll.body = "token=abc";
    poll.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    polled = send_once(*h.client, poll);
  };
  auto held = send_with_retry(*h.client, h.get("/held"));
  ASSERT_TRUE(held);
  // The outer check shows that the hook ran, the inner one that the poll got a response.
  ASSERT_TRUE(polled && *polled);
  EXPECT_EQ((*polled)->head.status, 503);  // not retried
  const auto reqs = h.fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/poll");
  EXPECT_EQ(reqs[1].body, "token=abc");
  EXPECT_EQ(reqs[1].header("content-type"), "application/x-www-form-urlencoded");
  // The one pause belongs to /held; the 503 of the poll caused none.
  EXPECT_EQ(h.recorded().size(), 1u);
}

TEST(NcClientRealClock, PausesReallyWait) {
  FakeNextcloud fake;
  fake.script("GET", "/x",
              {FakeResponse::with_status(503), FakeResponse::with_status(503),
               FakeResponse::with_status(200)});
  auto client = std::move(*client_new(fake.base_url(), 1));
  Request r;
  r.url = fake.base_url() + "/x";
  const auto start = std::chrono::steady_clock::now();
  auto res = send_with_retry(*client, r);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 200);
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Measured between arrivals at the server, so each gap must contain the full pause. The upper
  // bound below is wide to allow for slow machines.
  EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 500ms);
  EXPECT_GE(reqs[2].arrived - reqs[1].arrived, 1000ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace korvendal::nextcloud

/*
 * Runs the browser login against a fake server and compares the complete record of what the flow
 * did. The flow asks the server for a link and a poll address, posts the link, then waits and
 * polls until the login is confirmed, fails, times out or is superseded. Window supplies its
 * callbacks for status, configuration and sleeping and writes down each call, so no test really
 * waits. A confirmed login is loaded into the configuration and saved before the final status is
 * posted.
 */
#include "nextcloud/login_flow.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/fake_nextcloud.hpp"

namespace korvendal::nextcloud {
namespace {

using namespace std::chrono_literals;

struct Posted {
  std::string text;
  // Three states: a text sets the link, an empty string clears it, and no value leaves the link
  // shown before in place. Tests must keep the last two apart.
  std::optional<std::string> link;
  bool operator==(const Posted&) const = default;
};

// GoogleTest finds this by argument lookup and uses it in failure messages. An empty link prints
// as "" and a missing one as none, which would otherwise look alike.
void PrintTo(const Posted& p, std::ostream* os) {
  *os << '"' << p.text << "\" link=" << (p.link ? '"' + *p.link + '"' : std::string("none"));
}

// The window and its configuration, as the flow sees them.
struct Window {
  std::vector<Posted> posted;
  config::Config stored;
  // Counts attempts, including those refused through save_error.
  int saves = 0;
  std::optional<std::string> save_error;
  // Waits between polls and pauses before repeated HTTP requests arrive through two separate
  // hooks. Keeping them apart lets a test show that a failed poll was not repeated.
  std::vector<std::chrono::milliseconds> poll_waits;
  std::vector<std::chrono::milliseconds> retry_pauses;

  StatusSink sink() {
    // The callbacks hold `this`, so the Window must outlive the flow. Assigning a new Window{} to
    // it clears the records but keeps the address.
    return [this](std::string text, std::optional<std::string> link) {
      posted.push_back({std::move(text), std::move(link)});
    };
  }
  ConfigLoader loader() {
    // Returns a copy, so changes the flow makes reach `stored` only through the saver.
    return [this] { return stored; };
  }
  ConfigSaver saver() {
    return [this](const config::Config& c) -> std::expected<void, std::string> {
      ++saves;
      // A refused save returns before the assignment and leaves `stored` as it was.
      if (save_error) return std::unexpected(*save_error);
      stored = c;
      return {};
    };
  }
  LoginFlowOptions options() {
    LoginFlowOptions o;
    o.sleep = [this](std::chrono::milliseconds d) { poll_waits.push_back(d); };
    o.client.sleep = [this](std::chrono::milliseconds d) { retry_pauses.push_back(d); };
    return o;
  }
  void run(const std::string& server) {
    nc_login_flow_v2(server, sink(), loader(), saver(), options());
  }
};

constexpr const char* kWaiting = "Im Browser bestätigen – danach wird automatisch verbunden …";

class NcLoginFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from a configuration with an old server, a limit and an event type, so that a flow
    // which saved a blank configuration with just the login would be noticed.
    window_.stored.nextcloud.server_url = "https://alt.example";
    window_.stored.concurrency_limit = 7;
    window_.stored.event_types.push_back({"Gottesdienste", "GD", "", config::ViewMode::Year});
  }
  // Must agree with the link that the fake's login flow hands out.
  std::string link() const { return nc_.base_url() + "/index.php/login/v2/flow/Zx81qLm"; }
  // Picks the polls out of the request log; the start request goes to another path and is not
  // counted.
  std::vector<fakes::FakeRequest> polls() const {
    std::vector<fakes::FakeRequest> out;
    for (auto& r : nc_.requests()) {
      if (r.path == fakes::kFakeLoginPoll) out.push_back(r);
    }
    return out;
  }

  fakes::FakeNextcloud nc_;
  Window window_;
};

TEST_F(NcLoginFlow, ConfirmedOnTheThirdPollStoresTheCredentials) {
  fakes::FakeLoginFlow flow;
  flow.confirm_on_poll = 3;
  // The stored address is the one the server reports with the login, closing slash included, not
  // the one typed in.
  flow.server = "https://cloud.example/nextcloud/";  // differs from the typed address
  fakes::serve_login_flow(nc_, flow);
  EXPECT_TRUE(connect_nextcloud("  " + nc_.base_url() + "/ \n", window_.sink(), window_.loader(),
                                window_.saver(), window_.options()));

  EXPECT_EQ(
      window_.posted,
      (std::vector<Posted>{{"Verbinde …", ""}, {kWaiting, link()}, {"Verbunden als anna", ""}}));
  const auto requests = nc_.requests();
  // One start request and three polls. The first two polls are unconfirmed and the third brings
  // the login.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/index.php/login/v2");  // blanks and the "/" removed
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[0].header("user-agent"), "Korvendal");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(requests[i].body, "token=pollToken-8c1f");
    EXPECT_EQ(requests[i].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(requests[i].header("authorization"));
  }
  // Each poll is preceded by a wait, the first one included: three polls, three waits of 2
  // seconds.
  EXPECT_EQ(window_.poll_waits, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));

  // Exactly the three values change, as received.
  config::Config want = config::Config{};
  want.concurrency_limit = 7;
  want.event_types = window_.stored.event_types;
  want.nextcloud = {"https://cloud.example/nextcloud/", "anna", "AppPw-kx93-Qq2L"};
  EXPECT_EQ(window_.stored, want);
  EXPECT_EQ(window_.saves, 1);
}

TEST_F(NcLoginFlow, BlankAddressDoesNothing) {
  // The string ends in an ideographic space, so trimming has to cover more than ASCII blanks. The
  // address is checked before anything is posted or sent.
  EXPECT_FALSE(connect_nextcloud(" \t\u3000", window_.sink(), window_.loader(), window_.saver(),
                                 window_.options()));
  EXPECT_TRUE(window_.posted.empty());
  EXPECT_EQ(nc_.request_count(), 0u);
}

TEST_F(NcLoginFlow, TimeOutAfter150PollsClearsTheLink) {
  fakes::FakeLoginFlow flow;
  flow.confirm_on_poll = 0;  // never confirmed: every poll is answered 404
  fakes::serve_login_flow(nc_, flow);
  window_.run(nc_.base_url());
  EXPECT_EQ(window_.posted,
            (std::vector<Posted>{{kWaiting, link()},
                                 {"Zeitüberschreitung – bitte erneut versuchen.", ""}}));
  // With 2 seconds before each poll, 150 polls make 300 seconds, or five minutes. The equal counts
  // show that there is no further wait after the last poll.
  EXPECT_EQ(polls().size(), 150u);
  EXPECT_EQ(window_.poll_waits.size(), 150u);
  EXPECT_EQ(window_.saves, 0);
}

// A flow that a newer one replaced stops before its next poll and never stores its login,
// even when its last poll brought the confirmation. It posts nothing after the link.
TEST_F(NcLoginFlow, SupersededFlowStopsAndStoresNothing) {
  struct Case {
    const char* what;
    int confirm_on_poll;
    int checks_before_superseded;
    std::size_t polls;
  };
  // The flow asks once after each wait and once more after a confirmation. In the second case the
  // first check lets the poll run, the poll confirms, and the second check stops the flow before
  // it saves. In the third, two rounds pass and the check after the third wait ends it, leaving
  // two polls.
  const Case cases[] = {
      {"replaced during the first wait", 1, 0, 0},
      {"replaced while the confirming poll ran", 1, 1, 1},
      {"replaced after two unconfirmed polls", 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the request log as well as the handlers, so polls() counts this case only; the login
    // flow has to be set up again afterwards.
    nc_.clear();
    window_.posted.clear();
    fakes::FakeLoginFlow flow;
    flow.confirm_on_poll = c.confirm_on_poll;
    fakes::serve_login_flow(nc_, flow);
    LoginFlowOptions o = window_.options();
    int checks = 0;
    // Answers false the given number of times and true from then on; with 0 the very first check
    // already ends the flow.
    o.superseded = [&] { return checks++ >= c.checks_before_superseded; };
    nc_login_flow_v2(nc_.base_url(), window_.sink(), window_.loader(), window_.saver(),
                     std::move(o));
    EXPECT_EQ(window_.posted, (std::vector<Posted>{{kWaiting, link()}}));
    EXPECT_EQ(polls().size(), c.polls);
    EXPECT_EQ(window_.saves, 0);
  }
}

TEST_F(NcLoginFlow, FailedPollEndsAtOnceAndKeepsTheLink) {
  struct Case {
    fakes::FakeResponse reply;
    std::string text;
  };
  const std::string poll_url = nc_.base_url() + fakes::kFakeLoginPoll;
  // Includes 503 and 429 with Retry-After, which might invite another attempt, to show that polls
  // get none. Parse errors name the place where reading stopped: the reply without `appPassword`
  // is 41 characters long, and its closing brace is in column 41.
  const Case cases[] = {
      {fakes::FakeResponse::with_status(503),
       "Login-Abfrage fehlgeschlagen: HTTP-Fehler: Fehler des Servers (Status 503: Dienst nicht "
       "verfügbar) bei " +
           poll_url},
      {fakes::FakeResponse::with_status(500),
       "Login-Abfrage fehlgeschlagen: HTTP-Fehler: Fehler des Servers (Status 500: interner "
       "Fehler) bei " +
           poll_url},
      {fakes::FakeResponse::with_status(403),
       "Login-Abfrage fehlgeschlagen: HTTP-Fehler: Anfrage abgelehnt (Status 403: Zugriff "
       "verweigert) bei " +
           poll_url},
      {fakes::FakeResponse::with_status(429, "", {{"Retry-After", "1"}}),
       "Login-Abfrage fehlgeschlagen: HTTP-Fehler: Anfrage abgelehnt (Status 429: zu viele "
       "Anfragen) bei " +
           poll_url},
      {fakes::FakeResponse::with_status(200, R"({"server":"https://x","loginName":"anna"})"),
       "Login-Abfrage fehlgeschlagen: Parse-Fehler: missing field `appPassword` at line 1 column "
       "41"},
      {fakes::FakeResponse::with_status(200, "<html>Login</html>"),
       "Login-Abfrage fehlgeschlagen: Parse-Fehler: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    nc_.clear();
    window_ = Window{};
    fakes::serve_login_flow(nc_, {});
    // Scripted on top of the normal flow, so the start request still succeeds and just the first
    // poll gets this reply.
    nc_.script("POST", fakes::kFakeLoginPoll, {c.reply});
    window_.run(nc_.base_url());
    EXPECT_EQ(window_.posted, (std::vector<Posted>{{kWaiting, link()}, {c.text, std::nullopt}}))
        << c.text;
    EXPECT_EQ(polls().size(), 1u) << c.text;  // polls are never retried
    EXPECT_EQ(window_.saves, 0);
    EXPECT_TRUE(window_.retry_pauses.empty());
  }
}

TEST_F(NcLoginFlow, PollThatCannotConnectEndsTheFlow) {
  // A loopback port that was free a moment ago has no listener, so the connection is refused at
  // once and no time-out is needed.
  const std::string poll_url =
      "http://127.0.0.1:" + std::to_string(fakes::free_loopback_port()) + "/poll";
  // The start reply is written by hand because its poll address must point away from the fake
  // server. It also shows that the flow polls the address it was given and posts the login link
  // exactly as received.
  nc_.script("POST", fakes::kFakeLoginStart,
             {fakes::FakeResponse::with_status(
                 200, R"({"poll":{"token":"t","endpoint":")" + poll_url + R"("},"login":"L"})")});
  window_.run(nc_.base_url());
  EXPECT_EQ(
      window_.posted,
      (std::vector<Posted>{
          {kWaiting, "L"},
          {"Login-Abfrage fehlgeschlagen: HTTP-Fehler: keine Verbindung zum Server bei " + poll_url,
           std::nullopt}}));
  EXPECT_TRUE(window_.retry_pauses.empty());
  EXPECT_EQ(window_.poll_waits.size(), 1u);
}

TEST_F(NcLoginFlow, FailedSaveStillSaysConnected) {
  fakes::serve_login_flow(nc_, {});
  // The login itself has succeeded by then, so the status still says connected, adds the save
  // error in brackets and clears the link.
  window_.save_error = "Konfiguration speichern: Zugriff verweigert";
  const config::Config before = window_.stored;
  window_.run(nc_.base_url());
  EXPECT_EQ(
      window_.posted.back(),
      (Posted{"Verbunden als anna (Speichern: Konfiguration speichern: Zugriff verweigert)", ""}));
  EXPECT_EQ(window_.stored, before);
}

TEST_F(NcLoginFlow, StartRequestFollowsTheRetryRule) {
  fakes::serve_login_flow(nc_, {});
  // The two scripted replies are used up first; the third attempt reaches the normal handler and
  // succeeds. Two failures mean two pauses, and the second is twice the first.
  nc_.script("POST", fakes::kFakeLoginStart,
             {fakes::FakeResponse::with_status(503), fakes::FakeResponse::with_status(503)});
  window_.run(nc_.base_url());
  EXPECT_EQ(window_.retry_pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
  EXPECT_EQ(window_.posted.back(), (Posted{"Verbunden als anna", ""}));

  window_ = Window{};
  // Retry-After replaces the growing pause: both are 3 seconds instead of 500 and 1000
  // milliseconds.
  nc_.script("POST", fakes::kFakeLoginStart,
             {fakes::FakeResponse::with_status(503, "", {{"Retry-After", "3"}}),
              fakes::FakeResponse::with_status(503, "", {{"Retry-After", "3"}})});
  window_.run(nc_.base_url());
  EXPECT_EQ(window_.retry_pauses, (std::vector<std::chrono::milliseconds>{3s, 3s}));
}

TEST_F(NcLoginFlow, FailedStartPostsNoLink) {
  struct Case {
    std::string server;
    std::optional<fakes::FakeResponse> reply;
    std::string text;
  };
  const std::string start = nc_.base_url() + fakes::kFakeLoginStart;
  // In the third case the error is reported at column 21, the brace closing the inner `poll`
  // object, since that is where `endpoint` is known to be missing. The last address has no scheme,
  // fails before any request is sent and so needs no scripted reply.
  const Case cases[] = {
      {nc_.base_url(), fakes::FakeResponse::with_status(403),
       "Login-Start fehlgeschlagen: HTTP-Fehler: Anfrage abgelehnt (Status 403: Zugriff "
       "verweigert) "
       "bei " +
           start},
      {nc_.base_url(), fakes::FakeResponse::with_status(200, R"({"login":"https://x/flow"})"),
       "Login-Start fehlgeschlagen: Parse-Fehler: missing field `poll` at line 1 column 26"},
      {nc_.base_url(),
       fakes::FakeResponse::with_status(200, R"({"poll":{"token":"t"},"login":""})"),
       "Login-Start fehlgeschlagen: Parse-Fehler: missing field `endpoint` at line 1 column 21"},
      {"cloud.example", std::nullopt,
       "Login-Start fehlgeschlagen: HTTP-Fehler: Adresse ungültig oder nicht erlaubt"},  // not
                                                                                         // retried
  };
  for (const auto& c : cases) {
    nc_.clear();
    window_ = Window{};
    if (c.reply) nc_.script("POST", fakes::kFakeLoginStart, {*c.reply});
    window_.run(c.server);
    // The error is the only post. It carries no link value because none has been shown yet.
    EXPECT_EQ(window_.posted, (std::vector<Posted>{{c.text, std::nullopt}})) << c.text;
    EXPECT_TRUE(window_.retry_pauses.empty());
    EXPECT_TRUE(window_.poll_waits.empty());
  }
}

TEST(NcLoginRecords, ReadingRules) {
  // Unknown fields are skipped whatever they contain, the order of fields is free, and blanks
  // after the closing brace are allowed.
  const auto init = parse_login_init(
      R"({"login":"https://c/flow","extra":{"a":[1]},"poll":{"endpoint":"https://c/poll","token":"t"}} )"
      "\n");
  ASSERT_TRUE(init) << init.error().to_string();
  EXPECT_EQ(init->login, "https://c/flow");
  EXPECT_EQ(init->poll, (nextcloud::login::Poll{"t", "https://c/poll"}));

  // An array is accepted in place of an object. The values then go by position: `poll` before
  // `login`, and inside it the token before the endpoint.
  const auto array_form = parse_login_init(R"([["t","https://c/poll"],"https://c/flow"])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, *init);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1 and point at the last character read. The duplicate `login` is reported
  // at column 20, the closing quote of the second key, before its value is looked at.
  const Case init_errors[] = {
      {R"({"poll":{"token":"t","endpoint":"e"}})", "missing field `login` at line 1 column 37"},
      {R"({"login":"a","login":"b"})", "duplicate field `login` at line 1 column 20"},
      {R"(["x"])", "invalid type: string \"x\", expected struct Poll at line 1 column 4"},
      {R"([{"token":"t","endpoint":"e"}])",
       "invalid length 1, expected struct Init with 2 elements at line 1 column 30"},
      {R"("text")", "invalid type: string \"text\", expected struct Init at line 1 column 6"},
      {R"({"poll":{"token":"t","endpoint":"e"},"login":"l"} x)",
       "trailing characters at line 1 column 51"},
  };
  for (const auto& c : init_errors) {
    const auto r = parse_login_init(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, NextcloudError::Kind::Parse);
    // `parse` holds the bare message; to_string() puts "Parse-Fehler: " in front, as the last
    // check in this test shows.
    EXPECT_EQ(r.error().parse, c.error) << c.text;
  }

  const auto raw = parse_login_result(R"({"server":"s","loginName":"l","appPassword":""})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (nextcloud::login::Raw{"s", "l", ""}));  // an empty app password is present
  const auto short_array = parse_login_result(R"(["s","l"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().to_string(),
            "Parse-Fehler: invalid length 2, expected struct Raw with 3 elements at line 1 column "
            "9");
}

}  // namespace
}  // namespace korvendal::nextcloud

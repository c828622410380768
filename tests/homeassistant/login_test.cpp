// The login half against the fake: requests on the wire and every failure text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client_fixture.hpp"
#include "homeassistant/text.hpp"

namespace {

using namespace hatest;
using fakes::HaBehaviour;
using fakes::HaHttpReply;
using fakes::HaHttpRequest;
using Mode = HaHttpReply::Mode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds for the fakes below because their tests leave flow_id at its default; a test that changed
// it would have to build its own target.
const std::string kFlowTarget = "/auth/login_flow/" + HaBehaviour{}.flow_id;

HaHttpReply json_reply(int status, std::string body) {
  return HaHttpReply{status, std::move(body), {}, Mode::Answer};
}

// One successful login costs four requests in a fixed order: start the flow, send the credentials,
// trade the code for a token, upgrade to WebSocket. The later tests rely on this order when they
// index into requests().
TEST(HaLogin, ListsTheDashboardsAndSendsExactRequests) {
  HaBehaviour b;
  // "b" has no title and must come back with an empty one, while the entry with the empty path
  // must vanish, so three entries give two dashboards.
  b.dashboards = R"([{"url_path":"a","title":"Alpha"},{"url_path":"b"},{"url_path":""}])";
  fakes::FakeHomeAssistant fake(b);
  auto list = ha::list_dashboards(fake.url(), "kiosk", "geheim", options());
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, (std::vector<ha::HaDashboard>{{"Alpha", "a"}, {"", "b"}}));

  // The client id is the base address with one slash. It must be the same in all three login
  // bodies, and is form-encoded only in the last one.
  const std::string cid = fake.url() + "/";
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/auth/login_flow");
  EXPECT_EQ(reqs[0].body, R"({"client_id":")" + cid +
                              R"(","handler":["homeassistant",null],"redirect_uri":")" + cid +
                              R"("})");
  EXPECT_EQ(reqs[1].target, kFlowTarget);
  EXPECT_EQ(reqs[1].body,
            R"({"client_id":")" + cid + R"(","username":"kiosk","password":"geheim"})");
  EXPECT_EQ(reqs[2].target, "/auth/token");
  EXPECT_EQ(reqs[2].body, "grant_type=authorization_code&code=" + b.auth_code +
                              "&client_id=" + ha::form_encode(cid));
  // Covers just the POSTs. The first two carry JSON and the token request a form, hence the switch
  // at i < 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].header("User-Agent"), "Korvendal");
    EXPECT_EQ(reqs[i].header("Content-Type"),
              i < 2 ? "application/json" : "application/x-www-form-urlencoded");
    EXPECT_FALSE(reqs[i].has_header("Expect"));
  }
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].target, "/api/websocket");
  EXPECT_FALSE(reqs[3].has_header("User-Agent"));  // the handshake adds nothing of its own

  // The client may return before the fake has finished its session, so the frames are read only
  // after that session has ended.
  ASSERT_TRUE(wait_ws_ended(fake, 1));
  EXPECT_EQ(fake.ws_frames(),
            (std::vector<std::string>{
                R"(text:{"type":"auth","access_token":")" + b.access_token + R"("})",
                R"(text:{"id":1,"type":"lovelace/dashboards/list"})"}));
}

// What a request looks like apart from the connection it came on.
std::vector<std::string> wire(const std::vector<HaHttpRequest>& reqs) {
  // Leaves out headers such as Host, so that only the parts the client builds from the address and
  // the credentials are compared.
  std::vector<std::string> out;
  for (const auto& r : reqs) {
    out.push_back(r.method + " " + r.target + " " + r.header("Content-Type") + " " +
                  r.header("User-Agent") + " " + r.body);
  }
  return out;
}

// Trailing slashes, a missing scheme (http, as in the web view) and a scheme in capitals all
// reach the same server with the same client id; white space around the address is refused, as
// every door refuses it, before any request.
TEST(HaLogin, UrlSpellingsSendIdenticalRequests) {
  fakes::FakeHomeAssistant fake;
  std::vector<std::vector<std::string>> seen;
  const std::string host_port = fake.url().substr(std::string("http://").size());
  // White space at either end is enough for a refusal, including the no-break space, which is not
  // ASCII.
  for (const std::string& url :
       {"  " + fake.url() + "///  ", "\t" + fake.url() + "/\u00a0\n", " " + host_port + "/"}) {
    auto list = ha::list_dashboards(url, "kiosk", "geheim", options());
    ASSERT_FALSE(list.has_value()) << url;
    EXPECT_EQ(list.error(),
              "Ungültige URL: Leerzeichen am Anfang oder am Ende sind nicht erlaubt.");
  }
  EXPECT_TRUE(fake.requests().empty());
  for (const std::string& url :
       {fake.url(), fake.url() + "///", host_port, host_port + "/", "HTTP://" + host_port}) {
    // One fake serves all spellings and its request list keeps growing, so the count before the
    // call marks where this login's own requests begin.
    const std::size_t before = fake.requests().size();
    auto list = ha::list_dashboards(url, "kiosk", "geheim", options());
    ASSERT_TRUE(list.has_value()) << url << ": " << list.error();
    auto reqs = fake.requests();
    seen.push_back(wire({reqs.begin() + static_cast<long>(before), reqs.end()}));
  }
  // Without this check, runs that recorded nothing would compare equal to each other and the loop
  // below would prove nothing.
  ASSERT_EQ(seen[0].size(), 4u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[0]) << i;
}

// With "/ha/" as the path, the prefix must appear once in each target, without a doubled slash,
// and in the client id, including the WebSocket upgrade that is derived from the same base.
TEST(HaLogin, KeepsThePathOfTheUrl) {
  fakes::FakeHomeAssistant fake;
  auto list = ha::list_dashboards(fake.url() + "/ha/", "kiosk", "geheim", options());
  ASSERT_TRUE(list.has_value()) << list.error();
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/ha/auth/login_flow");
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("client_id":")" + fake.url() + R"(/ha/")"));
  EXPECT_EQ(reqs[1].target, "/ha" + kFlowTarget);
  EXPECT_EQ(reqs[2].target, "/ha/auth/token");
  EXPECT_EQ(reqs[3].target, "/ha/api/websocket");
}

TEST(HaLogin, LocalChecksFailBeforeAnyRequest) {
  fakes::FakeHomeAssistant fake;
  const std::string url = fake.url();
  // The second row shrinks to nothing once blanks and slashes are gone, so it counts as no address
  // rather than as one with forbidden white space. The ftp row swaps the scheme by dropping the
  // first seven characters of the fake's address.
  const struct {
    std::string url, user, password, text;
  } cases[] = {
      {"", "kiosk", "geheim", "Keine HA-URL konfiguriert."},
      {" \t/// ", "", "", "Keine HA-URL konfiguriert."},  // the URL is checked first
      {url, "", "geheim", "Benutzer und Passwort werden zum Auflisten benötigt."},
      {url, "kiosk", "", "Benutzer und Passwort werden zum Auflisten benötigt."},
      {"ftp://" + url.substr(7), "kiosk", "geheim",
       "Ungültige URL: Schema „ftp“ ist nicht http oder https."},
  };
  for (const auto& c : cases) {
    auto r = ha::list_dashboards(c.url, c.user, c.password, options());
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A single blank is a user name that is not empty, so it passes the local check. The fake expects
// the same blanks, so trimming on the client side would make the login fail; the quote must arrive
// escaped.
TEST(HaLogin, SendsUserNameAndPasswordUntrimmed) {
  HaBehaviour b;
  b.username = " ";
  b.password = " pa\"ss ";
  fakes::FakeHomeAssistant fake(b);
  auto list = ha::list_dashboards(fake.url(), " ", " pa\"ss ", options());
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_THAT(fake.requests().at(1).body, HasSubstr(R"("username":" ","password":" pa\"ss "})"));
}

TEST(HaLogin, WrongPasswordIsRefused) {
  fakes::FakeHomeAssistant fake;
  auto r = ha::list_dashboards(fake.url(), "kiosk", "falsch", options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch.");
  // The login stops after the credentials step: without an auth code there is nothing to trade for
  // a token.
  EXPECT_EQ(fake.requests().size(), 2u);
}

// Needs text the reader refuses, since error() may be read only when parsing failed. Taking the
// message from the reader keeps the expected texts below in step with its wording.
std::string reader_error(const std::string& text) {
  return ha::JsonDocument::parse(text).error();
}

// Each row replaces the fake's reply for one target and leaves the rest at their defaults, so the
// login runs normally up to that step. The start and credentials steps put their prefix before
// reader errors, while the token step passes them on bare. For the token, any status tried here
// other than 200 gives one fixed text, even with a usable token in the body.
TEST(HaLogin, HttpFailureRowsGiveTheirTexts) {
  const std::string token_ok = R"({"access_token":"t","token_type":"Bearer"})";
  const struct {
    const char* name;
    std::string target;
    HaHttpReply reply;
    std::string text;  // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
  } cases[] = {
      {"start 404", "/auth/login_flow", json_reply(404, "{}"), "Login-Flow: HTTP 404"},
      {"start 307 not followed", "/auth/login_flow",
       HaHttpReply{307, "", {{"Location", "/elsewhere"}}, Mode::Answer}, "Login-Flow: HTTP 307"},
      {"start 500 with JSON", "/auth/login_flow", json_reply(500, R"({"flow_id":"x"})"),
       "Login-Flow: HTTP 500"},
      {"start not JSON", "/auth/login_flow", json_reply(200, "<html>"),
       "Login-Flow: " + reader_error("<html>")},
      {"start empty body", "/auth/login_flow", json_reply(200, ""),
       "Login-Flow: " + reader_error("")},
      {"start closes", "/auth/login_flow", HaHttpReply{200, "", {}, Mode::CloseWithoutReply},
       "Login-Flow: ", true},
      {"flow_id missing", "/auth/login_flow", json_reply(200, R"({"type":"form"})"),
       "HA lieferte keine flow_id."},
      {"flow_id number", "/auth/login_flow", json_reply(200, R"({"flow_id":12})"),
       "HA lieferte keine flow_id."},
      {"flow_id null", "/auth/login_flow", json_reply(200, R"({"flow_id":null})"),
       "HA lieferte keine flow_id."},
      {"start reply array", "/auth/login_flow", json_reply(200, R"([{"flow_id":"x"}])"),
       "HA lieferte keine flow_id."},
      {"login 400", kFlowTarget, json_reply(400, R"({"type":"create_entry","result":"c"})"),
       "Anmeldung: HTTP 400"},
      {"login 307 not followed", kFlowTarget,
       HaHttpReply{307, "", {{"Location", "/elsewhere"}}, Mode::Answer}, "Anmeldung: HTTP 307"},
      {"login not JSON", kFlowTarget, json_reply(200, "ok"), "Anmeldung: " + reader_error("ok")},
      {"login closes", kFlowTarget, HaHttpReply{200, "", {}, Mode::CloseWithoutReply},
       "Anmeldung: ", true},
      {"login type form", kFlowTarget, json_reply(200, R"({"type":"form","result":"c"})"),
       "Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch."},
      {"login type case", kFlowTarget, json_reply(200, R"({"type":"CREATE_ENTRY","result":"c"})"),
       "Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch."},
      {"login type missing", kFlowTarget, json_reply(200, R"({"result":"c"})"),
       "Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch."},
      {"login type not a string", kFlowTarget, json_reply(200, R"({"type":1,"result":"c"})"),
       "Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch."},
      {"code missing", kFlowTarget, json_reply(200, R"({"type":"create_entry"})"),
       "HA lieferte keinen Auth-Code."},
      {"code number", kFlowTarget, json_reply(200, R"({"type":"create_entry","result":7})"),
       "HA lieferte keinen Auth-Code."},
      {"token 400 with token", "/auth/token", json_reply(400, token_ok),
       "Token-Anfrage von HA abgelehnt."},
      {"token 302", "/auth/token", HaHttpReply{302, "", {{"Location", "/elsewhere"}}, Mode::Answer},
       "Token-Anfrage von HA abgelehnt."},
      {"token not JSON", "/auth/token", json_reply(200, "access_token=t"),
       reader_error("access_token=t")},
      {"token null", "/auth/token", json_reply(200, R"({"access_token":null})"),
       "HA lieferte kein Zugriffs-Token."},
      {"token number", "/auth/token", json_reply(200, R"({"access_token":5})"),
       "HA lieferte kein Zugriffs-Token."},
      {"token missing", "/auth/token", json_reply(200, R"({"token_type":"Bearer"})"),
       "HA lieferte kein Zugriffs-Token."},
      {"token closes", "/auth/token", HaHttpReply{200, "", {}, Mode::CloseWithoutReply},
       "Token: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each row keeps replies and recorded requests of one row out of the next.
    HaBehaviour b;
    b.http[c.target] = c.reply;
    fakes::FakeHomeAssistant fake(b);
    auto r = ha::list_dashboards(fake.url(), "kiosk", "geheim", options());
    ASSERT_FALSE(r.has_value());
    if (c.prefix_only) {
      EXPECT_THAT(r.error(), StartsWith(c.text));
      // The detail after the prefix depends on the connection error, so only its presence is
      // checked.
      EXPECT_GT(r.error().size(), c.text.size());
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
    // The redirect rows point to this target; a request for it would mean that the client had
    // followed the Location header.
    for (const auto& req : fake.requests()) EXPECT_NE(req.target, "/elsewhere");
  }
}

// Here the reply begins and then breaks off, which must read differently from a connection closed
// before any reply: that one gives "Token: " plus a detail, this one a text without the prefix.
TEST(HaLogin, TokenBodyCutOffIsReportedWithoutPrefix) {
  HaBehaviour b;
  b.http["/auth/token"] = HaHttpReply{200, R"({"access_token":)", {}, Mode::TruncatedBody};
  fakes::FakeHomeAssistant fake(b);
  auto r = ha::list_dashboards(fake.url(), "kiosk", "geheim", options());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::Not(StartsWith("Token")));
  EXPECT_FALSE(r.error().empty());
}

TEST(HaLogin, SilentServerEndsTheStepWithATimeout) {
  const struct {
    std::string target, text;
  } cases[] = {
      {"/auth/login_flow", "Login-Flow: " + timeout_text()},
      {kFlowTarget, "Anmeldung: " + timeout_text()},
      {"/auth/token", "Token: " + timeout_text()},
  };
  for (const auto& c : cases) {
    HaBehaviour b;
    // The steps before the silent one are answered normally, so the prefix shows which step was
    // waiting.
    b.http[c.target] = HaHttpReply{200, "", {}, Mode::Silent};
    fakes::FakeHomeAssistant fake(b);
    const auto start = std::chrono::steady_clock::now();
    // The 300 ms apply to the request and the wait limits; the connect limit stays at 10 s. The
    // bound of 5 s below would therefore catch a step that waited for the long limit instead.
    auto r = ha::list_dashboards(fake.url(), "kiosk", "geheim", options(300ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(HaLogin, RefusedConnectionIsALoginFlowFailure) {
  std::string url;
  {
    // The address outlives the fake on purpose: once the inner scope ends, nothing of this test
    // listens on that port any more.
    fakes::FakeHomeAssistant gone;
    url = gone.url();
  }
  auto r = ha::list_dashboards(url, "kiosk", "geheim", options());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Login-Flow: "));
}

TEST(HaLogin, NeitherErrorsNorRequestsCarrySecretsAnywhereElse) {
  // The password travels in the body of the second request only, never in a URL.
  HaBehaviour b;
  b.password = "s3cr3t-pw";
  // The server repeats the password in its error body, so passing any of that body on would show
  // up in the exact comparison below.
  b.http["/auth/token"] = json_reply(400, R"({"error":"s3cr3t-pw code-7c2f"})");
  fakes::FakeHomeAssistant fake(b);
  auto r = ha::list_dashboards(fake.url(), "kiosk", "s3cr3t-pw", options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Token-Anfrage von HA abgelehnt.");
  const auto reqs = fake.requests();
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target.find("s3cr3t"), std::string::npos);
    // Compares two truth values, so it fails both when the password shows up in another body and
    // when it is missing from the second one.
    EXPECT_EQ(reqs[i].body.find("s3cr3t") != std::string::npos, i == 1);
  }
}

// TLS: the fake presents a self-signed certificate for "localhost".
class HaTls : public ::testing::Test {
 protected:
  // Must stay declared before the fake: members are initialised in declaration order, and the
  // fake's initialiser reads the certificate and key from here.
  fakes::SelfSignedCert cert = fakes::make_self_signed_cert("localhost");
  fakes::FakeHomeAssistant fake{HaBehaviour{}, fakes::HaTls{cert.cert_pem, cert.key_pem}};
};

TEST_F(HaTls, UntrustedCertificateIsRefused) {
  // These options name no trusted certificate, so the handshake fails and no HTTP request gets
  // through, which is why the request list stays empty while the TLS failure count rises.
  auto r = ha::list_dashboards(fake.url("localhost"), "kiosk", "geheim", options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Login-Flow: Zertifikat des Servers nicht vertrauenswürdig (selbst signiert)");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_GE(fake.tls_failures(), 1);

  // Calls the WebSocket half directly, because a full login would already have failed at its first
  // request and never reached this connection.
  auto ws = ha::list_dashboards_ws(
      "wss://localhost:" + std::to_string(fake.port()) + "/api/websocket", "token-a91e", options());
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(
      ws.error(),
      "WebSocket-Verbindung: Zertifikat des Servers nicht vertrauenswürdig (selbst signiert)");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HaTls, TrustedCertificateForAnotherNameIsRefused) {
  auto o = options();
  // Trusts the certificate itself, so the remaining reason for a refusal is the name: it was made
  // for "localhost", but the address says 127.0.0.1.
  o.ca_pem = cert.cert_pem;
  auto r = ha::list_dashboards(fake.url("127.0.0.1"), "kiosk", "geheim", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Login-Flow: "));

  auto ws = ha::list_dashboards_ws(
      "wss://127.0.0.1:" + std::to_string(fake.port()) + "/api/websocket", "token-a91e", o);
  ASSERT_FALSE(ws.has_value());
  EXPECT_THAT(ws.error(), StartsWith("WebSocket-Verbindung: "));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HaTls, TrustedCertificateWithTheRightNameWorksOverHttpsAndWss) {
  auto o = options();
  o.ca_pem = cert.cert_pem;
  // The same options must serve both halves, since the dashboards arrive only if the HTTPS
  // requests and the WSS connection each accept the certificate.
  auto r = ha::list_dashboards(fake.url("localhost"), "kiosk", "geheim", o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::vector<ha::HaDashboard>{{"Kiosk", "dashboard-kiosk"}}));
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("client_id":"https://localhost:)"));
  // The last request is the WebSocket upgrade; its Host must name the port as well, because the
  // fake does not sit on the default one.
  EXPECT_EQ(reqs[3].header("Host"), "localhost:" + std::to_string(fake.port()));
}

}  // namespace

namespace {

TEST(HaLogin, ConcurrentCallsShareNothing) {
  hatest::fakes::FakeHomeAssistant fake;
  // Sized before the threads start, so each thread writes its own element, nothing is reallocated,
  // and no lock is needed.
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the fake and the
    // results are captured by reference and must live until the joins.
    threads.emplace_back([&, i] {
      // Every second call with a wrong password: each keeps its own outcome.
      auto r = hatest::ha::list_dashboards(fake.url(), "kiosk", i % 2 ? "falsch" : "geheim",
                                           hatest::options());
      results[i] = r ? r->at(0).url_path : r.error();
    });
  }
  // All threads have to be joined before the results are read, and before the fake they talk to is
  // destroyed.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Indices 0, 2 and 4 must hold the path of the fake's default dashboard, and 1, 3 and 5 the
    // refusal text; a mix would mean that calls share state.
    EXPECT_EQ(results[i], i % 2 ? "Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch."
                                : "dashboard-kiosk");
  }
}

}  // namespace

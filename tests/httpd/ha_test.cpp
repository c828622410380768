// The Home Assistant dashboard choice against the fake Home Assistant: the listing
// with its failure texts, TLS verification, and storing the chosen dashboard.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/fake_homeassistant.hpp"
#include "httpd/pages.hpp"
#include "httpd/pages_ha.hpp"
#include "pages_support.hpp"

using namespace korvendal;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;
using fakes::FakeHomeAssistant;
using fakes::HaBehaviour;
using fakes::HaHttpReply;

namespace {

// Checks the dashboard pages end to end: a real site is fetched through a client while a fake Home
// Assistant plays the other side. A test shapes the fake's replies, writes its address and login
// into the stored settings with configure(), and requests the page. The page takes its address and
// login from the stored settings, so configure() has to come before dashboards(). Results are
// compared with the page builders' output, and in places with literal markup so that the builders
// are checked too. The requests the fake recorded show what was sent, or that nothing was.
class HaTest : public ::testing::Test {
 protected:
  // Starts from the stored settings and replaces three fields, so a second call in the same test
  // keeps everything else. The default user and password are the pair the fake accepts.
  void configure(std::string url, std::string user = "kiosk", std::string password = "geheim") {
    config::Config c = stored(site);
    c.homeassistant.url = std::move(url);
    c.homeassistant.username = std::move(user);
    c.homeassistant.password = std::move(password);
    store(site, c);
  }
  std::string failure(const std::string& text) { return dashboards_failure_page_html(text); }
  HttpResult dashboards() { return get_page(*client, "/ha-dashboards"); }

  // Must stay above client, whose initialiser calls site.client(); members are built in this order
  // and destroyed in reverse.
  SiteHarness site{page_options()};
  std::unique_ptr<Client> client = site.client();
};

}  // namespace

TEST_F(HaTest, ListsTheDashboardsEscaped) {
  HaBehaviour b;
  // The first entry puts quotes and angle brackets in the path and an ampersand in the title, so
  // both attribute and text escaping are exercised. The second has a null title.
  b.dashboards =
      R"([{"url_path":"dash-\"<1>\"","title":"Küche & <Flur>"},{"url_path":"plain","title":null}])";
  FakeHomeAssistant ha(b);
  // The extra slashes must vanish: the requests below go to /auth/... and the client_id ends in a
  // single slash.
  configure(ha.url() + "//");
  const HttpResult r = dashboards();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The null title is expected as an empty string, not as a missing entry.
  EXPECT_EQ(r.body, dashboards_page_html({{"Küche & <Flur>", "dash-\"<1>\""}, {"", "plain"}}));
  EXPECT_NE(r.body.find("<title>Korvendal – Dashboards</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<li style=\"margin:.3rem 0\"><form method=\"post\" "
                        "action=\"/ha-set-dashboard\" style=\"display:inline\"><input "
                        "type=\"hidden\" name=\"dashboard\" value=\"dash-&quot;&lt;1&gt;&quot;\">"
                        "<button type=\"submit\">Verwenden</button></form> <strong>Küche &amp; "
                        "&lt;Flur&gt;</strong> <code>dash-&quot;&lt;1&gt;&quot;</code></li>"),
            std::string::npos);
  const auto requests = ha.requests();
  // Three requests make up the login; a larger count is allowed. The assertion also protects the
  // indexing below.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/auth/login_flow");
  EXPECT_EQ(requests[0].body,
            fmt::format(R"({{"client_id":"{0}/","handler":["homeassistant",null],)"
                        R"("redirect_uri":"{0}/"}})",
                        ha.url()));
  EXPECT_EQ(requests[1].target, "/auth/login_flow/6f1d0c8e2b");
  EXPECT_EQ(requests[2].target, "/auth/token");
  // The client_id is the one from the first request, now percent-encoded because this body is a
  // form and not JSON.
  EXPECT_EQ(requests[2].body,
            fmt::format("grant_type=authorization_code&code=code-7c2f&client_id={}",
                        "http%3A%2F%2F127.0.0.1%3A" + std::to_string(ha.port()) + "%2F"));
  // Neither the password nor the code nor the token reaches the page.
  for (const std::string secret : {"geheim", "code-7c2f", "token-a91e"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
}

// An empty list is a successful answer, so the hint appears inside the list element and not on the
// failure page.
TEST_F(HaTest, NoDashboards) {
  HaBehaviour b;
  b.dashboards = "[]";
  FakeHomeAssistant ha(b);
  configure(ha.url());
  EXPECT_NE(dashboards().body.find("<ul style=\"list-style:none;padding:0\"><p>Keine Dashboards "
                                   "gefunden.</p></ul>"),
            std::string::npos);
}

TEST_F(HaTest, NothingIsSentWithoutUrlOrCredentials) {
  FakeHomeAssistant ha;
  // Once white space and slashes are gone nothing is left of these, so they count as no address at
  // all, even " / ", which has spaces around it.
  for (const std::string url : {"", "   ", "///", " / "}) {
    configure(url);
    EXPECT_EQ(dashboards().body, failure("Keine HA-URL konfiguriert.")) << url;
  }
  configure(ha.url(), "kiosk", "");
  EXPECT_EQ(dashboards().body, failure("Benutzer und Passwort werden zum Auflisten benötigt."));
  configure(ha.url(), "", "geheim");
  EXPECT_EQ(dashboards().body, failure("Benutzer und Passwort werden zum Auflisten benötigt."));
  // A stored address with white space around it (from a file no door wrote) is refused as the
  // doors refuse it, never trimmed into another.
  configure("  " + ha.url() + "//  ");
  EXPECT_EQ(dashboards().body,
            failure("Ungültige URL: Leerzeichen am Anfang oder am Ende sind nicht erlaubt."));
  // One check at the end covers the three configurations above that did point at this fake.
  EXPECT_TRUE(ha.requests().empty());
}

TEST_F(HaTest, AFailureKeepsTheHeadingAndLeadsBackToTheSettings) {
  FakeHomeAssistant ha;
  configure(ha.url(), "kiosk", "falsch");
  const std::string page = dashboards().body;
  EXPECT_NE(page.find("<h1>Home-Assistant-Dashboards</h1><p>Dashboards laden fehlgeschlagen: "
                      "Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch.</p><p><a "
                      "style=\"color:#7fa6ff\" href=\"/settings\">Zurück zu den "
                      "Einstellungen</a></p></body>"),
            std::string::npos)
      << page;
  // The settings link is the way back; a link to the start page must not appear beside it.
  EXPECT_EQ(page.find("href=\"/\""), std::string::npos) << page;
}

TEST_F(HaTest, FailuresOfTheSteps) {
  FakeHomeAssistant ha;
  configure(ha.url(), "kiosk", "falsch");
  EXPECT_EQ(dashboards().body,
            failure("Anmeldung fehlgeschlagen – Benutzer oder Passwort falsch."));

  configure(ha.url());
  HaBehaviour b;
  HaHttpReply rejected;
  rejected.status = 400;
  rejected.body = R"({"error":"invalid_request"})";
  // Replaces the fake's own reply for this path, so the password is accepted and the failure comes
  // one step later, at the token.
  b.http["/auth/token"] = rejected;
  ha.set_behaviour(b);
  EXPECT_EQ(dashboards().body, failure("Token-Anfrage von HA abgelehnt."));

  // Clears the token reply so that the first request of the login is the one overridden step. Its
  // status number appears in the text, while the rejected token has a fixed sentence.
  b.http.clear();
  HaHttpReply missing;
  missing.status = 404;
  missing.body = "Not Found";
  b.http["/auth/login_flow"] = missing;
  ha.set_behaviour(b);
  EXPECT_EQ(dashboards().body, failure("Login-Flow: HTTP 404"));
}

TEST_F(HaTest, TlsIsVerified) {
  const auto cert = fakes::make_self_signed_cert("localhost");
  FakeHomeAssistant ha({}, {cert.cert_pem, cert.key_pem});
  // The address uses the name the certificate was made for, so the refusal is about missing trust
  // and not about a wrong name.
  configure(ha.url("localhost"));
  const HttpResult refused = dashboards();
  // In German, never in the TLS library's English.
  EXPECT_TRUE(refused.body.find("Dashboards laden fehlgeschlagen: Login-Flow: Zertifikat des "
                                "Servers nicht vertrauenswürdig") != std::string::npos)
      << refused.body;
  EXPECT_GE(ha.tls_failures(), 1);

  SiteHarnessOptions o = page_options();
  // A self-signed certificate is its own issuer, so giving it as the CA is enough for the same
  // server to be accepted.
  o.site.homeassistant.ca_pem = cert.cert_pem;
  SiteHarness trusting(o);
  // configure() writes to the fixture's site, so the settings of this second site are stored by
  // hand.
  config::Config c = stored(trusting);
  c.homeassistant.url = ha.url("localhost");
  c.homeassistant.username = "kiosk";
  c.homeassistant.password = "geheim";
  store(trusting, c);
  auto trusted_client = trusting.client();
  const HttpResult r = get_page(*trusted_client, "/ha-dashboards");
  EXPECT_EQ(r.body, dashboards_page_html({{"Kiosk", "dashboard-kiosk"}}));
}

TEST_F(HaTest, SetDashboardStoresTheTrimmedValue) {
  // Decodes to two spaces, dash-1 and a tab, of which dash-1 is stored; the extra field x is
  // ignored.
  HttpResult r = post_form(*client, "/ha-set-dashboard", "dashboard=+%20dash-1%09&x=1");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/settings");
  EXPECT_EQ(stored(site).homeassistant.dashboard, "dash-1");
  const config::Config before = stored(site);
  // An empty value is a valid choice that clears the dashboard. Comparing the whole configuration
  // shows that no other setting moved.
  r = post_form(*client, "/ha-set-dashboard", "dashboard=");
  EXPECT_EQ(r.status, 303);
  config::Config expected = before;
  expected.homeassistant.dashboard = "";
  EXPECT_EQ(stored(site), expected);
  // A choice that is already stored changes nothing, and the answer says so.
  for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
           {"dashboard=%20", "Es ist schon das Standard-Dashboard gewählt (leer)."},
           {"dashboard=dash-1", ""},
           {"dashboard=dash-1", "Das Dashboard „dash-1“ ist schon gewählt."}}) {
    r = post_form(*client, "/ha-set-dashboard", body);
    // An empty text marks the case that does change something. The order matters: the store starts
    // empty, so the blank is a repeat, the first dash-1 is stored with a 303, and the second is a
    // repeat.
    if (text.empty()) {
      EXPECT_EQ(r.status, 303);
      continue;
    }
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_NE(r.body.find("<h1>Nichts geändert</h1><p>" + text + "</p>"), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(stored(site).homeassistant.dashboard, "dash-1");
}

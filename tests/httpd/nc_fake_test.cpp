// The Nextcloud pages against the fake Nextcloud: Login Flow v2 (start with its retry
// rule, single polls, the poll endpoint's origin), and the answers a WebDAV server
// gives only on demand (405, 409, 503 with pauses, one failed upload among several).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "fakes/fake_nextcloud.hpp"
#include "httpd/pages_nextcloud.hpp"
#include "pages_support.hpp"

using namespace korvendal;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;
using fakes::FakeResponse;
using std::chrono::milliseconds;

namespace {

// Drives the Nextcloud pages of a real site against a scripted server and checks both ends: the
// page that comes back and the requests that went out. A test stores a connection with connect(),
// queues replies per method and path with nc.script(), then fetches or posts a page. Waiting
// between retries is replaced by a recorder, so pauses are compared as numbers and cost no time.
// The site's log and stored settings show what a run left behind. Replies have to be queued before
// the page is requested, and paths must be written as they are sent, percent-encoding included.
constexpr char kDav[] = "/remote.php/dav/files/anna";

// Collects the requested waits. The mutex lets the site record from another thread while the test
// reads, so both sides must take it.
struct Pauses {
  std::mutex mutex;
  std::vector<milliseconds> list;
  // Returns a copy made under the lock, which the caller can compare without holding it.
  std::vector<milliseconds> get() {
    std::lock_guard lock(mutex);
    return list;
  }
};

class FakeTest : public ::testing::Test {
 protected:
  static SiteHarnessOptions options(const std::shared_ptr<Pauses>& pauses) {
    SiteHarnessOptions o = page_options();
    // Records the wait and returns at once. The lambda holds its own shared_ptr, so the list stays
    // valid for as long as the site keeps the callback.
    o.site.nextcloud.sleep = [pauses](milliseconds d) {
      std::lock_guard lock(pauses->mutex);
      pauses->list.push_back(d);
    };
    return o;
  }

  // Without a value the site has a server and user but counts as not connected, which is the state
  // the login tests start from. Everything else in the stored settings is kept.
  void connect(std::optional<std::string> app_password = "pw") {
    config::Config c = stored(site);
    c.nextcloud.server_url = nc.base_url();
    c.nextcloud.username = "anna";
    c.nextcloud.app_password = std::move(app_password);
    store(site, c);
  }

  HttpResult post(const std::string& target, const std::string& body) {
    return post_form(*client, target, body);
  }

  // Flattens the recorded requests to "METHOD path" in order of arrival, so one comparison checks
  // count, order and targets together.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : nc.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& l : site.service().log()) out.push_back(l.message);
    return out;
  }

  // The order of these members matters: options(pauses) needs the list when site is built, and
  // client needs site. Destruction runs in reverse, so the fake server outlives the site that
  // talks to it.
  std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
  fakes::FakeNextcloud nc;
  SiteHarness site{options(pauses)};
  std::unique_ptr<Client> client = site.client();
};

// Does no encoding. A path with spaces has to be passed with %20 when it names a request to be
// scripted.
std::string dav(const std::string& path) {
  return std::string(kDav) + "/" + path;
}

// 207 Multi-Status is the WebDAV answer to a PROPFIND. The tests put the queried folder itself
// first in the list, as a server does.
FakeResponse listing(const std::vector<fakes::FakeDavEntry>& entries) {
  return FakeResponse::with_status(207, fakes::fake_multistatus(entries),
                                   {{"Content-Type", "application/xml; charset=utf-8"}});
}

// A form value: every byte but letters and digits percent-encoded.
std::string url_encode_for_test(const std::string& s) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values. A slash
  // becomes %2F, and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Differs from a file by the slash at the end of the path and by the flag.
fakes::FakeDavEntry folder_entry(const std::string& path) {
  return {dav(path) + "/", true, std::nullopt, std::nullopt};
}
fakes::FakeDavEntry file_entry(const std::string& path) {
  return {dav(path), false, 1, std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------
// Login Flow: start

TEST_F(FakeTest, StartNeedsAServerUrl) {
  config::Config c = stored(site);
  // A no-break space among ordinary ones: the address must count as empty although it holds more
  // than ASCII blanks.
  c.nextcloud.server_url = "  \u00a0 ";
  store(site, c);
  const HttpResult r = get_page(*client, "/nc-login");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, nextcloud_page_html("Bitte zuerst die Nextcloud-URL speichern."));
  // The refusal has to come before any contact with the server.
  EXPECT_EQ(nc.request_count(), 0u);
}

TEST_F(FakeTest, StartShowsTheLinkAndThePollForm) {
  fakes::serve_login_flow(nc, {});
  config::Config c = stored(site);
  // The slashes must be gone when the login path is appended; the request list below shows the
  // path without a doubled slash.
  c.nextcloud.server_url = nc.base_url() + "///";
  c.nextcloud.username = "alt";
  c.nextcloud.app_password = "alt-pw";
  store(site, c);
  const HttpResult r = get_page(*client, "/nc-login");
  ASSERT_EQ(r.status, 200);
  // The values the fake hands out by default, assembled here by hand so that the page is checked
  // against known input and not against its own parsing.
  nextcloud::login::Init init{{"pollToken-8c1f", nc.base_url() + fakes::kFakeLoginPoll},
                              nc.base_url() + "/index.php/login/v2/flow/Zx81qLm"};
  EXPECT_EQ(r.body, login_flow_box_html(init));
  EXPECT_NE(r.body.find(fmt::format("<a style=\"color:#7fa6ff\" href=\"{0}\" target=\"_blank\" "
                                    "rel=\"noopener\">{0}</a>",
                                    init.login)),
            std::string::npos);
  ASSERT_EQ(requests(), std::vector<std::string>{"POST /index.php/login/v2"});
  const auto sent = nc.requests().front();
  // The old login is in the store at this point, yet starting a new flow must not send it.
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.header("User-Agent"), "Korvendal");
  EXPECT_EQ(sent.body, "");
  // The stored login stays until a poll succeeds.
  EXPECT_EQ(stored(site).nextcloud.app_password, "alt-pw");
}

TEST_F(FakeTest, StartFollowsTheRetryRule) {
  // No app password, as on a first connection; starting the flow needs only the server address.
  connect(std::nullopt);
  fakes::serve_login_flow(nc, {});
  // Four scripted failures come before the flow's normal reply, so the fifth attempt is the one
  // that succeeds.
  nc.script(
      "POST", fakes::kFakeLoginStart,
      {FakeResponse::with_status(503), FakeResponse::with_status(503),
       FakeResponse::with_status(503, "", {{"Retry-After", "3"}}), FakeResponse::with_status(503)});
  HttpResult r = get_page(*client, "/nc-login");
  EXPECT_NE(r.body.find("2. Danach hier abschließen:"), std::string::npos) << r.body;
  // The wait doubles from 500 ms. The third would be 2000 ms, but Retry-After: 3 sets it to 3000
  // ms; the fourth goes on with 4000 ms, so the header does not shift the doubling.
  EXPECT_EQ(pauses->get(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000),
                                                      milliseconds(3000), milliseconds(4000)}));
  EXPECT_EQ(nc.request_count(), 5u);

  nc.clear();
  // Five failures use up all attempts. A sixth request would show in the count below, which starts
  // again from zero after clear().
  nc.script("POST", fakes::kFakeLoginStart,
            std::vector<FakeResponse>(5, FakeResponse::with_status(503)));
  r = get_page(*client, "/nc-login");
  // The page says the status in German, never in the HTTP library's English.
  EXPECT_NE(r.body.find("<p>Login-Start fehlgeschlagen: HTTP-Fehler: Fehler des Servers (Status "
                        "503: Dienst nicht verfügbar) bei " +
                        nc.base_url() + fakes::kFakeLoginStart + "</p>"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(nc.request_count(), 5u);
}

TEST_F(FakeTest, StartRefusesRepliesThatAreNoInit) {
  connect(std::nullopt);
  // No JSON at all, then a reply without the login address, then one without the poll part. Each
  // comes with status 200, so it is the content that gets refused.
  for (const std::string& body :
       {std::string("kein json"), std::string(R"({"poll":{"token":"t","endpoint":"e"}})"),
        std::string(R"({"login":"https://x/"})")}) {
    nc.clear();
    nc.script("POST", fakes::kFakeLoginStart, {FakeResponse::with_status(200, body)});
    const HttpResult r = get_page(*client, "/nc-login");
    EXPECT_NE(r.body.find("<p>Login-Start fehlgeschlagen: Parse-Fehler: "), std::string::npos)
        << body << "\n"
        << r.body;
  }
  // A login address that is not http or https never becomes a link.
  nc.clear();
  nc.script("POST", fakes::kFakeLoginStart,
            {FakeResponse::with_status(
                200, R"x({"poll":{"token":"t","endpoint":"e"},"login":"javascript:alert(1)"})x")});
  const HttpResult r = get_page(*client, "/nc-login");
  EXPECT_NE(r.body.find("<p>Login-Start fehlgeschlagen: Parse-Fehler: "), std::string::npos);
  EXPECT_EQ(r.body.find("javascript:"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Login Flow: polls

TEST_F(FakeTest, PollPendingThenConnected) {
  connect(std::nullopt);
  config::Config before = stored(site);
  fakes::FakeLoginFlow flow;
  // The first poll is answered as not yet confirmed, the second with the login.
  flow.confirm_on_poll = 2;
  // The ampersand shows that the name is stored as it is and escaped only on the page.
  flow.login_name = "a&b";
  flow.server = "https://cloud.example/";
  fakes::serve_login_flow(nc, flow);
  ASSERT_EQ(get_page(*client, "/nc-login").status, 200);
  const std::string endpoint = nc.base_url() + fakes::kFakeLoginPoll;
  const std::string body =
      fmt::format("token=pollToken-8c1f&endpoint={}", url_encode_for_test(endpoint));
  // The poll form carries token and endpoint back to the site, so the pending page has to repeat
  // both for the next try.
  HttpResult r = post("/nc-poll", body);
  EXPECT_EQ(r.body, nc_poll_pending_page_html(
                        "pollToken-8c1f", endpoint,
                        "Noch nicht bestätigt – Link oben im Browser öffnen, dann erneut prüfen."));
  EXPECT_NE(r.body.find(">Erneut prüfen</button>"), std::string::npos);
  // A pending poll must leave the settings untouched.
  EXPECT_EQ(stored(site), before);

  r = post("/nc-poll", body);
  EXPECT_EQ(r.body, nextcloud_page_html("Verbunden als a&b."));
  EXPECT_NE(r.body.find("<p>Verbunden als a&amp;b.</p>"), std::string::npos);
  config::Config expected = before;
  // The server address from the reply replaces the one the flow was started with; user and app
  // password come from the same reply.
  expected.nextcloud.server_url = "https://cloud.example/";
  expected.nextcloud.username = "a&b";
  expected.nextcloud.app_password = "AppPw-kx93-Qq2L";
  EXPECT_EQ(stored(site), expected);
  const auto polls = nc.requests();
  // One start and two polls, so index 1 is the first poll. It carries the token alone; the
  // endpoint only decides where the request goes.
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[1].body, "token=pollToken-8c1f");
  EXPECT_EQ(polls[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(polls[1].header("Authorization"), std::nullopt);
  EXPECT_TRUE(log().empty());
}

TEST_F(FakeTest, PollIsSentOnceAndJudged) {
  connect(std::nullopt);
  // Compares the file's bytes, so even a rewrite with different formatting would be noticed.
  const std::string before = read_file(site.config_file());
  const std::string endpoint = nc.base_url() + fakes::kFakeLoginPoll;
  const std::string body = "token=t&endpoint=" + url_encode_for_test(endpoint);
  nc.script("POST", fakes::kFakeLoginPoll, {FakeResponse::with_status(503)});
  HttpResult r = post("/nc-poll", body);
  EXPECT_NE(r.body.find("<p>Abfrage fehlgeschlagen: HTTP-Fehler: "), std::string::npos) << r.body;
  // A poll is not repeated on 503, unlike the start of the flow: one request and no recorded
  // pause.
  EXPECT_EQ(nc.request_count(), 1u);
  EXPECT_TRUE(pauses->get().empty());

  // A 200 without appPassword is a failure and not a pending state, and nothing of it may be
  // stored.
  nc.script("POST", fakes::kFakeLoginPoll,
            {FakeResponse::with_status(200, R"({"server":"s","loginName":"l"})")});
  r = post("/nc-poll", body);
  EXPECT_NE(r.body.find("<p>Abfrage fehlgeschlagen: Parse-Fehler: missing field `appPassword`"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(read_file(site.config_file()), before);

  // Token and endpoint come back escaped in the hidden fields, as posted.
  nc.script("POST", fakes::kFakeLoginPoll, {FakeResponse::with_status(404)});
  r = post("/nc-poll", "token=%22%3E%3Cx&endpoint=" + url_encode_for_test(endpoint + "?a=1&b=2"));
  EXPECT_NE(r.body.find("name=\"token\" value=\"&quot;&gt;&lt;x\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("name=\"endpoint\" value=\"" + endpoint + "?a=1&amp;b=2\""),
            std::string::npos);
}

TEST_F(FakeTest, PollGoesOnlyToTheConfiguredServer) {
  connect(std::nullopt);
  // A second server that would record a poll sent to the wrong place.
  fakes::FakeNextcloud elsewhere;
  for (const std::string& endpoint :
       {elsewhere.base_url() + fakes::kFakeLoginPoll,
        fmt::format("http://localhost:{}{}", nc.port(), fakes::kFakeLoginPoll),
        fmt::format("https://127.0.0.1:{}{}", nc.port(), fakes::kFakeLoginPoll),
        fmt::format("http://127.0.0.1:{}@127.0.0.2:{}/x", nc.port(), elsewhere.port()),
        std::string("file:///etc/passwd"), std::string("kein url")}) {
    const HttpResult r = post("/nc-poll", "token=t&endpoint=" + url_encode_for_test(endpoint));
    EXPECT_EQ(r.body, nextcloud_page_html("Abfrage fehlgeschlagen: Der Abfrage-Endpunkt liegt "
                                          "nicht auf dem eingestellten Nextcloud-Server."))
        << endpoint;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(nc.request_count(), 0u);
  // Upper-case scheme and host and the default port are the same origin.
  EXPECT_EQ(http_origin("HTTP://Cloud.Example:80/a"), http_origin("http://cloud.example/b"));
  // Both use port 443, the first by default, so the scheme alone must keep them apart.
  EXPECT_NE(http_origin("https://cloud.example/"), http_origin("http://cloud.example:443/"));
}

// ---------------------------------------------------------------------------
// Connection helper

TEST(NcAccessHelper, AppPasswordDecides) {
  config::Config c;
  // A default configuration has no app password, which leads to the page asking for a login.
  auto a = nc_client_or_error_page(c);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().body, nextcloud_page_html("Bitte zuerst Nextcloud verbinden (Login Flow)."));
  c.nextcloud.app_password = "";  // empty but present: connected
  a = nc_client_or_error_page(c);
  ASSERT_TRUE(a.has_value());
  // The check is about presence and not content, so an empty password is passed on as it is. The
  // missing server address is no obstacle here either.
  EXPECT_EQ(a->app_password, "");
  EXPECT_EQ(a->client->base_url(), "");
}

// ---------------------------------------------------------------------------
// Backup: folder answers and retries

TEST_F(FakeTest, BackupFolderAnswers) {
  connect();
  struct Case {
    int mkcol;
    bool put_sent;
  };
  // 405 is the WebDAV answer for a folder that already exists, so it counts like 201. With 403 or
  // 409 the upload must not be attempted.
  for (const Case& c : std::vector<Case>{{405, true}, {201, true}, {403, false}, {409, false}}) {
    nc.clear();
    nc.script("MKCOL", dav("Korvendal"), {FakeResponse::with_status(c.mkcol)});
    nc.script("PUT", dav("Korvendal/settings-backup.json"), {FakeResponse::with_status(201)});
    const HttpResult r = post("/nc-backup", "");
    if (c.put_sent) {
      EXPECT_EQ(r.body, nextcloud_page_html("Einstellungen wurden in Nextcloud gesichert."));
      EXPECT_EQ(requests(),
                (std::vector<std::string>{"MKCOL " + dav("Korvendal"),
                                          "PUT " + dav("Korvendal/settings-backup.json")}));
    } else {
      EXPECT_NE(r.body.find("<p>Sicherung fehlgeschlagen: HTTP-Fehler: "), std::string::npos)
          << r.body;
      // The folder request is also sent only once: these statuses are not retried.
      EXPECT_EQ(requests(), std::vector<std::string>{"MKCOL " + dav("Korvendal")});
    }
  }
  // The log runs through all four cases, and only the two successful ones leave an entry.
  EXPECT_EQ(log(), (std::vector<std::string>{"Einstellungen in Nextcloud gesichert",
                                             "Einstellungen in Nextcloud gesichert"}));
}

TEST_F(FakeTest, BackupUploadIsRetried) {
  connect();
  nc.script("MKCOL", dav("Korvendal"), {FakeResponse::with_status(405)});
  // Two failures and then success, which gives the waits of 500 and 1000 ms checked below.
  nc.script("PUT", dav("Korvendal/settings-backup.json"),
            {FakeResponse::with_status(503), FakeResponse::with_status(503),
             FakeResponse::with_status(201)});
  const HttpResult r = post("/nc-backup", "");
  EXPECT_EQ(r.body, nextcloud_page_html("Einstellungen wurden in Nextcloud gesichert."));
  EXPECT_EQ(pauses->get(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
  // The last request is the upload that succeeded, so login and body are checked on a repeated
  // attempt and must have survived the retries.
  const auto sent = nc.requests().back();
  EXPECT_EQ(sent.basic_auth(), (std::pair<std::string, std::string>{"anna", "pw"}));
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  EXPECT_TRUE(sent.body.starts_with("{\n  \"version\": 1,\n  \"saved_at\": ")) << sent.body;
}

// ---------------------------------------------------------------------------
// Bulk runs with failures

TEST_F(FakeTest, BulkCountsAFailedUploadAndGoesOn) {
  connect();
  // S holds four subfolders and no files of its own. Each subfolder needs its own listing,
  // scripted in the loop below.
  nc.script("PROPFIND", dav("S"),
            {listing({folder_entry("S"), folder_entry("S/eins"), folder_entry("S/zwei"),
                      folder_entry("S/drei"), folder_entry("S/vier")})});
  for (const std::string f : {"eins", "zwei", "drei", "vier"}) {
    nc.script("PROPFIND", dav("S/" + f),
              {listing({folder_entry("S/" + f), file_entry("S/" + f + "/1.mp3")})});
    // The trigger is named after its folder, for example S/eins/eins.json. Only zwei is refused,
    // and the two folders after it show that the run goes on: 3 created, 1 error.
    nc.script("PUT", dav(fmt::format("S/{0}/{0}.json", f)),
              {FakeResponse::with_status(f == "zwei" ? 403 : 201)});
  }
  const HttpResult r = post("/nc-bulktrigger", "path=S&ext=json");
  EXPECT_EQ(r.body, nextcloud_fragment_page_html(
                        "<p>Bulk: 3 Trigger angelegt (1 Fehler), in <code>/S</code>.</p><p><a "
                        "style=\"color:#7fa6ff\" href=\"/nc-browse?path=S\">Zurück zum "
                        "Ordner</a></p>"));
  EXPECT_EQ(log(), std::vector<std::string>{"Bulk-Trigger unter /S: 3 angelegt, 1 Fehler"});
}

TEST_F(FakeTest, BulkStopsWhenAListingFails) {
  connect();
  nc.script("PROPFIND", dav("S"),
            {listing({folder_entry("S"), folder_entry("S/a"), folder_entry("S/b")})});
  // S/a could be handled, but S/b cannot be listed. The whole run must stop before changing S/a,
  // so folders are searched completely before the first write.
  nc.script("PROPFIND", dav("S/a"), {listing({folder_entry("S/a"), file_entry("S/a/1.mp3")})});
  nc.script("PROPFIND", dav("S/b"), {FakeResponse::with_status(500)});
  for (const std::string target : {"/nc-bulktrigger", "/nc-bulkrename"}) {
    const HttpResult r = post(target, "path=S&ext=json");
    EXPECT_NE(r.body.find("<p>Suche fehlgeschlagen: HTTP-Fehler: "), std::string::npos) << r.body;
    // Queues the listings again for the next target, this time with a trigger file in S/a that the
    // rename could act on.
    nc.script("PROPFIND", dav("S"),
              {listing({folder_entry("S"), folder_entry("S/a"), folder_entry("S/b")})});
    nc.script("PROPFIND", dav("S/a"), {listing({folder_entry("S/a"), file_entry("S/a/x.json")})});
    nc.script("PROPFIND", dav("S/b"), {FakeResponse::with_status(500)});
  }
  // No PUT, DELETE or MOVE was sent by either run, and no summary was logged.
  for (const auto& req : nc.requests()) EXPECT_EQ(req.method, "PROPFIND");
  EXPECT_TRUE(log().empty());
}

TEST_F(FakeTest, RenameAndRemoveCountOnlyWhatWorked) {
  connect();
  // The two folders fail at different points: in the first the new file cannot be written, in the
  // second the old one cannot be deleted.
  nc.script("PROPFIND", dav("R"),
            {listing({folder_entry("R"), folder_entry("R/2024-01-07 So Probe"),
                      folder_entry("R/Konzert")})});
  // Spaces are sent percent-encoded.
  nc.script("PROPFIND", dav("R/2024-01-07%20So%20Probe"),
            {listing({folder_entry("R/2024-01-07 So Probe"),
                      file_entry("R/2024-01-07 So Probe/alt.json")})});
  nc.script("PROPFIND", dav("R/Konzert"),
            {listing({folder_entry("R/Konzert"), file_entry("R/Konzert/x.txt")})});
  // The new name drops date and weekday, so alt.json should become Probe.json. Status 507 makes
  // this the one error.
  nc.script("PUT", dav("R/2024-01-07%20So%20Probe/Probe.json"), {FakeResponse::with_status(507)});
  nc.script("PUT", dav("R/Konzert/Konzert.txt"), {FakeResponse::with_status(201)});
  // The new file Konzert.txt is already written when this fails, and the folder still counts as
  // renamed. That gives 1 renamed and 1 error.
  nc.script("DELETE", dav("R/Konzert/x.txt"), {FakeResponse::with_status(500)});
  HttpResult r = post("/nc-bulkrename", "path=R");
  EXPECT_NE(r.body.find("<p>Bulk-Umbenennen: 1 umbenannt, 0 schon korrekt, 1 Fehler, in "
                        "<code>/R</code>.</p>"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(log(),
            std::vector<std::string>{"Bulk-Rename unter /R: 1 umbenannt, 0 unverändert, 1 Fehler"});
  // The failed upload leaves the old file: no DELETE for it.
  for (const auto& req : nc.requests()) {
    EXPECT_NE(req.method + " " + req.path, "DELETE " + dav("R/2024-01-07%20So%20Probe/alt.json"));
  }

  nc.clear();
  nc.script("PROPFIND", dav("X"),
            {listing({folder_entry("X"), file_entry("X/a.json"), file_entry("X/b.txt"),
                      file_entry("X/c.json")})});
  nc.script("DELETE", dav("X/a.json"), {FakeResponse::with_status(204)});
  // 423 means the file is locked and still there, so it is left out of the count: a.json and
  // c.json make 2.
  nc.script("DELETE", dav("X/b.txt"), {FakeResponse::with_status(423)});
  nc.script("DELETE", dav("X/c.json"), {FakeResponse::with_status(404)});  // gone: counts
  r = post("/nc-rmtrigger", "path=X");
  EXPECT_NE(r.body.find("<p>2 Trigger-Datei(en) entfernt in <code>/X</code>.</p>"),
            std::string::npos)
      << r.body;
}

// ---------------------------------------------------------------------------
// Names

TEST(TriggerNames, SanitisedForAFileName) {
  struct Case {
    std::string in, out;
  };
  // Path separators and control characters turn into one dash each, also where a control character
  // takes two bytes in UTF-8. White space at the ends and leading dots go: " . .x" loses the first
  // dot and the blanks around it and keeps the second. If nothing is left, a fixed name is used.
  for (const Case& c : std::vector<Case>{{"Gottesdienst", "Gottesdienst"},
                                         {"a/b\\c", "a-b-c"},
                                         {"Tab\there", "Tab-here"},
                                         {"C1\u0085x\u009f", "C1-x-"},
                                         {"\u007fDel", "-Del"},
                                         {"..privat", "privat"},
                                         {" . .x", ".x"},
                                         {"\u2003..\u00a0 ", "Veranstaltung"},
                                         {"   ", "Veranstaltung"},
                                         {"", "Veranstaltung"}}) {
    EXPECT_EQ(sanitize_trigger_name(c.in), c.out) << c.in;
  }
  // Only the last path segment counts, and date, weekday and the M before the title are dropped.
  EXPECT_EQ(folder_trigger_name("GD/2024-01-07 So M Gottesdienst"), "Gottesdienst");
  // A date with nothing after it stays, since the name would otherwise be empty. An M that stands
  // alone is spelled out instead of dropped.
  EXPECT_EQ(folder_trigger_name("2024-01-07"), "2024-01-07");
  EXPECT_EQ(folder_trigger_name("a/b/M"), "Morgen");
  // JSON needs the quotes escaped, while the text form writes the title as it is; both end with a
  // newline.
  EXPECT_EQ(trigger_content("Chor \"A\"", "json"), "{\"title\": \"Chor \\\"A\\\"\"}\n");
  EXPECT_EQ(trigger_content("Chor \"A\"", "txt"), "Chor \"A\"\n");
  EXPECT_EQ(trigger_extension("txt"), "txt");
  // The match is exact, with no trimming or change of case, and anything unknown falls back to
  // json.
  for (const std::string_view e : {"TXT", "", "json", "pdf", " txt"}) {
    EXPECT_EQ(trigger_extension(e), "json") << e;
  }
}

TEST(NcFormPaths, SlashesAtTheEndsGoDotSegmentsAreRefused) {
  EXPECT_EQ(nc_form_path("/a/b/"), "a/b");
  // An empty result is valid and means the top folder, which is different from the nullopt of a
  // refused path.
  EXPECT_EQ(nc_form_path("//"), "");
  EXPECT_EQ(nc_form_path(""), "");
  // Only whole segments of one or two dots are refused; a name that merely starts with dots
  // passes.
  EXPECT_EQ(nc_form_path("a/..b/c.d"), "a/..b/c.d");
  // Slashes are removed at the ends only, so "/../" is still refused as "..", and the empty
  // segment in "a//b" is refused and not collapsed.
  for (const std::string_view p : {"..", "../a", "a/..", "a/./b", "a//b", ".", "/../"}) {
    EXPECT_EQ(nc_form_path(p), std::nullopt) << p;
  }
}

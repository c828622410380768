// The site served over real TLS in-process, asked with libcurl: the route table
// in every authentication state, the failed-login delay, the first-run password,
// the maintenance buttons, `/status` and the request-level refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "httpd/basic_auth.hpp"
#include "httpd/pages.hpp"
#include "site_harness.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;
using std::chrono::milliseconds;

namespace {

constexpr char kPassword[] = "richtig";
constexpr char kRight[] = "admin:richtig";
constexpr char kWrong[] = "admin:falsch";

SiteHarnessOptions fast_options(std::optional<std::string> password = kPassword) {
  SiteHarnessOptions o;
  o.password = std::move(password);
  o.site.login_delay_unit = milliseconds(1);
  o.site.login_delay_cap = milliseconds(8);
  return o;
}

std::string basic(const std::string& user_password) {
  return "Authorization: Basic " + base64(user_password);
}

// ---------------------------------------------------------------------------
// The route table

enum class Kind { Pending, Status, StatusJson, Health, Setup, Update, FillCache };

struct RouteCase {
  std::string method;
  std::string path;
  Kind kind;
  std::optional<std::string> good = {};  // body (POST) or query (GET, after "?")
  // Unreadable input: body or query, content type (POST), expected status and body.
  std::optional<std::string> bad = {};
  std::optional<std::string> bad_content_type = "application/x-www-form-urlencoded";
  unsigned bad_status = 0;
  std::string bad_body = {};
};

const char kForm[] = "application/x-www-form-urlencoded";
const std::string k415 =
    "<h1>Kein Formular</h1><p>Formulare müssen als „application/x-www-form-urlencoded“ gesendet "
    "werden.</p>";
// A refused form or query: its German reason, inside the site's refusal page.
std::string k422(const std::string& e) {
  return "<h1>Eingabe abgelehnt</h1><p>" + e + "</p>";
}
std::string k400(const std::string& e) {
  return k422(e);
}

const std::vector<RouteCase>& route_cases() {
  static const std::vector<RouteCase> cases = {
      {"GET", "/", Kind::Status},
      {"POST", "/setup", Kind::Setup, "password=neu", "", "text/plain", 415, k415},
      {"GET", "/settings", Kind::Pending},
      {"POST", "/settings", Kind::Pending, "", "https_port=", kForm, 422,
       k422("Ungültiger Wert für „HTTPS-Port“ (https_port): „“ – erlaubt sind 1 bis 65535.")},
      {"GET", "/ha-dashboards", Kind::Pending},
      {"POST", "/ha-set-dashboard", Kind::Pending, "dashboard=", "", kForm, 422,
       k422("Das Feld „dashboard“ fehlt.")},
      {"POST", "/et-add", Kind::Pending, "name=x", "name=x", "text/plain", 415, k415},
      {"GET", "/et-edit", Kind::Pending, "index=0", std::nullopt, kForm, 400,
       k400("Das Feld „index“ fehlt.")},
      {"POST", "/et-edit", Kind::Pending, "index=0&name=a&path=b", "name=a&path=b", kForm, 422,
       k422("Das Feld „index“ fehlt.")},
      {"POST", "/et-remove", Kind::Pending, "index=0", "index=-1", kForm, 422,
       k422("Ungültiger Wert im Feld „index“: keine ganze Zahl.")},
      {"POST", "/hol-add", Kind::Pending, "name=a&date=2024-01-01", "name=a&name=b&date=x", kForm,
       422, k422("Das Feld „name“ wurde mehrfach gesendet.")},
      {"POST", "/hol-remove", Kind::Pending, "index=%2B0", "index=+1", kForm, 422,
       k422("Ungültiger Wert im Feld „index“: keine ganze Zahl.")},
      {"POST", "/hol-toggle", Kind::Pending, "index=0", "index=18446744073709551616", kForm, 422,
       k422("Ungültiger Wert im Feld „index“: Zahl zu groß.")},
      {"POST", "/hol-fill", Kind::Pending, "year=-5", "year=2024.0", kForm, 422,
       k422("Ungültiger Wert im Feld „year“: keine ganze Zahl.")},
      {"GET", "/nc-login", Kind::Pending},
      {"POST", "/nc-poll", Kind::Pending, "token=t&endpoint=e", "token=t", kForm, 422,
       k422("Das Feld „endpoint“ fehlt.")},
      {"POST", "/nc-backup", Kind::Pending, ""},
      {"POST", "/nc-restore", Kind::Pending, ""},
      {"GET", "/nc-browse", Kind::Pending, std::nullopt, "path=a&path=b", kForm, 400,
       k400("Das Feld „path“ wurde mehrfach gesendet.")},
      {"POST", "/nc-mktrigger", Kind::Pending, "path=a&ext=json", "path=a&ext=json", std::nullopt,
       415, k415},
      {"POST", "/nc-bulktrigger", Kind::Pending, "path=a&ext=txt", "path=a", kForm, 422,
       k422("Das Feld „ext“ fehlt.")},
      {"POST", "/nc-bulkrename", Kind::Pending, "path=a", "Path=a", kForm, 422,
       k422("Das Feld „path“ fehlt.")},
      {"POST", "/nc-rmtrigger", Kind::Pending, "path=a", "path=a",
       "multipart/form-data; boundary=x", 415, k415},
      {"GET", "/files", Kind::Pending, "root=cache", "root=a&root=b", kForm, 400,
       k400("Das Feld „root“ wurde mehrfach gesendet.")},
      {"GET", "/healthz", Kind::Health},
      {"GET", "/status", Kind::StatusJson},
      {"POST", "/update", Kind::Update, ""},
      {"POST", "/fill-cache", Kind::FillCache, ""},
  };
  return cases;
}

enum class State {
  NoHash,
  NoCredentials,
  WrongCredentials,
  RightCredentials,
  UnreadableForm,
  UnreadableConfig,
  LockedAfterRepair
};

std::string state_name(State s) {
  switch (s) {
    case State::NoHash:
      return "no hash";
    case State::NoCredentials:
      return "no credentials";
    case State::WrongCredentials:
      return "wrong credentials";
    case State::RightCredentials:
      return "right credentials";
    case State::UnreadableForm:
      return "unreadable form";
    case State::UnreadableConfig:
      return "unreadable config.json";
    case State::LockedAfterRepair:
      return "repaired by root without its web password";
  }
  return "?";
}

struct Expect {
  long status;
  std::optional<std::string> location;
  bool www_authenticate = false;
  std::string body;  // exact, unless `contains`
  bool contains = false;
};

// Refusals come in the page frame with a way back.
const Expect k401{401, std::nullopt, true, error_page(401, "Anmeldung erforderlich").body};
const Expect k303{303, "/", false, ""};
// The locked site says what is wrong with the file and how root repairs it.
const Expect k500{500, std::nullopt, false,
                  "<h1>Konfiguration nicht lesbar</h1><p>Die Datei <code>", true};
const Expect kOk{200, std::nullopt, false, "ok"};
// After a repair that could not keep the web password: locked, never the first run, until root
// sets a password.
const Expect kLocked{403, std::nullopt, false,
                     "<h1>Einstellungsseite gesperrt</h1><p>Die Konfiguration <code>", true};

Expect expected(const RouteCase& c, State s) {
  if (s == State::UnreadableForm) {
    // What the head shows (a form's content type, a query) is answered before the guard;
    // a body is read only once the credentials have passed, so without them it is the
    // guard's answer.
    const bool body_unread = c.bad_status == 422 && !c.bad->empty() && c.kind != Kind::Setup;
    if (c.bad_status != 0 && !body_unread) {
      // Refused values and a wrong content type come in the page frame.
      return {c.bad_status, std::nullopt, false, c.bad_body, true};
    }
    s = State::NoCredentials;  // as without credentials
  }
  if (c.kind == Kind::Health) return kOk;
  if (s == State::UnreadableConfig) return k500;
  if (s == State::LockedAfterRepair) return kLocked;
  switch (c.kind) {
    case Kind::Status:
      if (s == State::NoHash) return {200, std::nullopt, false, first_run_page_html()};
      if (s == State::RightCredentials) {
        return {200, std::nullopt, false, "<h1>Korvendal – Status</h1><p>Version 0.0.40</p>", true};
      }
      return k401;
    case Kind::StatusJson:
      if (s == State::RightCredentials) {
        return {200, std::nullopt, false, "{\"version\":\"0.0.40\",\"copy\":{", true};
      }
      return k401;
    case Kind::Setup:
      if (s == State::NoHash)
        return {400, std::nullopt, false, error_page(400, "Leeres Passwort.").body};
      return {403, std::nullopt, false, error_page(403, "Passwort ist bereits gesetzt.").body};
    default:
      break;
  }
  if (s == State::NoHash) return k303;
  if (s != State::RightCredentials) return k401;
  switch (c.kind) {
    case Kind::Update:
      return {200, std::nullopt, false,
              message_page_html("Aktualisierung gestartet. Der Dienst startet ggf. neu.")};
    case Kind::FillCache:
      return {200, std::nullopt, false,
              message_page_html("Cache-Füllung gestartet. Fortschritt im Protokoll.")};
    default:
      return {0, std::nullopt, false, ""};  // the page's own answer: its tests check it
  }
}

HttpCall make_call(const RouteCase& c, State s) {
  HttpCall call;
  call.method = c.method;
  std::optional<std::string> input = c.good;
  if (s == State::UnreadableForm && c.bad_status != 0) {
    input = c.bad;
    call.content_type = c.bad_content_type;
  }
  if (c.kind == Kind::Setup && s == State::NoHash) input = "password=%20%20";
  if (c.method == "GET") {
    call.target = c.path + (input ? "?" + *input : "");
  } else {
    call.target = c.path;
    call.body = input.value_or("");
  }
  if (s == State::WrongCredentials) call.headers.push_back(basic(kWrong));
  if (s == State::RightCredentials || s == State::UnreadableConfig ||
      s == State::LockedAfterRepair) {
    call.headers.push_back(basic(kRight));
  }
  return call;
}

}  // namespace

TEST(SiteRoutes, EveryPathAndMethodInEveryState) {
  ASSERT_EQ(route_cases().size(), 28u);
  SiteHarness site(fast_options());
  site.fake_program("systemctl", "exit 0");
  const std::string good_config = read_file(site.config_file());
  auto client = site.client();
  for (State s :
       {State::NoHash, State::NoCredentials, State::WrongCredentials, State::RightCredentials,
        State::UnreadableForm, State::UnreadableConfig, State::LockedAfterRepair}) {
    if (s == State::NoHash) {
      site.set_password(std::nullopt);
    } else if (s == State::LockedAfterRepair) {
      korvendal::config::Config locked;
      locked.passwords.https_hash = std::string(korvendal::config::kHttpsLockedAfterRepair);
      ASSERT_TRUE(korvendal::config::save_config(locked, site.config_file()).has_value());
    } else if (s == State::UnreadableConfig) {
      write_file(site.config_file(), "{ kaputt");
    } else {
      write_file(site.config_file(), good_config);
    }
    for (const auto& c : route_cases()) {
      SCOPED_TRACE(fmt::format("{} {} — {}", c.method, c.path, state_name(s)));
      const Expect e = expected(c, s);
      const HttpResult r = client->call(make_call(c, s));
      if (e.status == 0) {
        EXPECT_NE(r.status, 401);
        EXPECT_NE(r.status, 500);
        EXPECT_NE(r.status, 501);
        continue;
      }
      EXPECT_EQ(r.status, e.status);
      EXPECT_EQ(r.header("Location"), e.location);
      if (e.www_authenticate) {
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Korvendal\"");
      } else {
        EXPECT_EQ(r.header("WWW-Authenticate"), std::nullopt);
      }
      if (e.contains) {
        EXPECT_NE(r.body.find(e.body), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.body, e.body);
      }
      if (!e.body.empty()) {
        const bool html = e.body.starts_with("<!doctype") || e.body.starts_with("<h1>");
        const bool json = e.body.starts_with("{");
        EXPECT_EQ(r.header("Content-Type"), html   ? "text/html; charset=utf-8"
                                            : json ? "application/json"
                                                   : "text/plain; charset=utf-8");
      }
    }
    if (s == State::NoHash) {
      // Nothing in the first-run state set a password.
      EXPECT_FALSE(korvendal::config::load_config(site.config_file())->passwords.https_hash);
    }
    if (s == State::UnreadableConfig) {
      EXPECT_EQ(read_file(site.config_file()), "{ kaputt");
    }
    if (s == State::LockedAfterRepair) {
      // A stranger's /setup with a password set none: root sets it.
      EXPECT_EQ(korvendal::config::load_config(site.config_file())->passwords.https_hash,
                std::string(korvendal::config::kHttpsLockedAfterRepair));
    }
  }
}

TEST(SiteRoutes, UnknownPathsAndMethodsGetTheSitesOwnPages) {
  SiteHarness site(fast_options());
  auto client = site.client();
  for (const std::string target : {"/nope", "/settings/", "/STATUS", "//", "/healthz/x"}) {
    const auto r = client->get(target, kRight);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<h1>Seite nicht gefunden</h1><p>Unter der Adresse „" + target +
                          "“ gibt es keine Seite.</p><p><a style=\"color:#7fa6ff\" "
                          "href=\"/\">Zurück zum Status</a></p>"),
              std::string::npos)
        << target << r.body;
  }
  struct Case {
    std::string method, path, allow;
  };
  for (const auto& c : std::vector<Case>{{"POST", "/", "GET"},
                                         {"GET", "/setup", "POST"},
                                         {"PUT", "/settings", "GET,POST"},
                                         {"DELETE", "/et-edit", "GET,POST"},
                                         {"GET", "/update", "POST"}}) {
    HttpCall call;
    call.method = c.method;
    call.target = c.path;
    const auto r = client->call(call);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_NE(r.body.find("<h1>Nicht möglich</h1><p>Die Adresse „" + c.path +
                          "“ nimmt keine Anfrage mit " + c.method + " an.</p>"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(site.state().failed_logins("127.0.0.1"), 0u);
}

TEST(SiteRoutes, ReadingErrorsComeBeforeTheGuardAlsoWithRightCredentials) {
  SiteHarness site(fast_options());
  auto client = site.client();
  HttpCall call;
  call.method = "POST";
  call.target = "/settings";
  call.body = "concurrency=300";
  call.headers.push_back(basic(kRight));
  auto r = client->call(call);
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find(k422("Ungültiger Wert für „Gleichzeitige Anfragen“ (concurrency_limit): "
                             "300 – erlaubt sind 1 bis 16.")),
            std::string::npos)
      << r.body;
  call.content_type = "text/plain";
  r = client->call(call);
  EXPECT_EQ(r.status, 415);
  EXPECT_NE(r.body.find(k415), std::string::npos) << r.body;
}

TEST(SiteRefusals, RefusedValuesComeInThePageWithTheReasonAndTheWayBack) {
  SiteHarness site(fast_options());
  auto client = site.client();
  const std::string here = fmt::format("https://localhost:{}", site.port());
  struct Case {
    std::string target, body;
    std::optional<std::string> referer;
    long status;
    std::string reason, back;
  };
  const std::vector<Case> cases = {
      {"/settings", "https_port=99999", std::nullopt, 422,
       "Ungültiger Wert für „HTTPS-Port“ (https_port): 99999 – erlaubt sind 1 bis 65535.",
       "/settings"},
      {"/settings", "cache_upper_gib=viel", here + "/settings", 422,
       "Ungültiger Wert für „Cache-Obergrenze“ (cache.upper_limit_bytes): „viel“ – erlaubt ist "
       "eine "
       "Zahl in GiB ab 0, mit Punkt als Dezimalzeichen.",
       "/settings"},
      {"/settings", "cache_path=%2Frun%2Fmedia%2Fkiosk%2FSTICK%2Fcache", here + "/settings#cache",
       422,
       "Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner /run/media/kiosk/STICK/cache ",
       "/settings"},
      {"/et-edit", "name=a&path=b", here + "/et-edit?index=1&x=%3C", 422, "Das Feld „index“ fehlt.",
       "/et-edit?index=1&amp;x=%3C"},
      {"/hol-add", "name=a&date=morgen", here + "/settings", 422,
       "Ungültiger Wert für „Datum“ (holidays.date): „morgen“ – erlaubt ist ein Tag, den es gibt, "
       "als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999.",
       "/settings"},
      // Another site, or a path that would name another host, is never linked.
      {"/settings", "https_port=0", "https://anders.example/settings", 422,
       "Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis 65535.", "/settings"},
      {"/settings", "concurrency=x", here + "//anders.example/", 422,
       "Ungültiger Wert für „Gleichzeitige Anfragen“ (concurrency_limit): „x“ – erlaubt sind 1 bis "
       "16.",
       "/settings"},
  };
  const std::string before = read_file(site.config_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    HttpCall call;
    call.method = "POST";
    call.target = c.target;
    call.body = c.body;
    call.headers.push_back(basic(kRight));
    if (c.referer) call.headers.push_back("Referer: " + *c.referer);
    const auto r = client->call(call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(
        r.body.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
        std::string::npos);
    EXPECT_NE(r.body.find("<title>Korvendal – Eingabe abgelehnt</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<h1>Eingabe abgelehnt</h1><p>" + c.reason), std::string::npos) << r.body;
    EXPECT_NE(
        r.body.find("<a style=\"color:#7fa6ff\" href=\"" + c.back + "\">Zurück zum Formular</a>"),
        std::string::npos)
        << r.body;
    EXPECT_EQ(read_file(site.config_file()), before);
  }
}

// ---------------------------------------------------------------------------
// Authentication

TEST(SiteAuth, HeaderRulesOverTheWire) {
  SiteHarness site(fast_options("pass:wort mit Blank"));
  auto client = site.client();
  struct Case {
    std::string header;
    long status;
  };
  const std::vector<Case> cases = {
      {basic("admin:pass:wort mit Blank"), 200},
      {basic(":pass:wort mit Blank"), 200},
      {basic("admin:pass:wort mit blank"), 401},
      {"Authorization: basic " + basic("a:pass:wort mit Blank").substr(21), 401},
      {"Authorization: Basic" + basic("a:pass:wort mit Blank").substr(21), 401},
      {"Authorization: Basic YWRtaW46cGFzczp3b3J0IG1pdCBCbGFuaw", 401},  // unpadded
      {"Authorization: Basic YWRtaW46cGFzczp3b3J0IG1pdCBCbGFuaw==", 200},
      {"Authorization: Basic \tYWRtaW46cGFzczp3b3J0IG1pdCBCbGFuaw==\t", 200},
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.target = "/status";
    call.headers.push_back(c.header);
    EXPECT_EQ(client->call(call).status, c.status) << c.header;
  }
}

TEST(SiteAuth, FailedLoginDelaySequenceAndReset) {
  // The real schedule, 250 ms doubling to 5 s, recorded instead of waited.
  SiteHarnessOptions o;
  o.password = kPassword;
  std::mutex mutex;
  std::vector<long> waited;
  o.site.login_delay_wait = [&](milliseconds scheduled) {
    std::lock_guard lock(mutex);
    waited.push_back(scheduled.count());
    return milliseconds(0);
  };
  SiteHarness site(o);
  auto client = site.client();
  auto schedule = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(waited, {});
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const auto r =
        client->get("/settings", i % 2 ? std::optional<std::string>(kWrong) : std::nullopt);
    EXPECT_EQ(r.status, 401);
  }
  EXPECT_EQ(schedule(), (std::vector<long>{250, 500, 1000, 2000, 4000, 5000}));
  EXPECT_EQ(site.state().failed_logins("127.0.0.1"), 6u);
  // The count is the address's own: another address starts at the first step.
  Client other(site.port(), site.cert_file(), "127.0.0.2");
  EXPECT_EQ(other.get("/settings", kWrong).status, 401);
  EXPECT_EQ(schedule(), std::vector<long>{250});
  EXPECT_EQ(site.state().failed_logins("127.0.0.2"), 1u);
  EXPECT_EQ(client->get("/status", kRight).status, 200);
  EXPECT_TRUE(schedule().empty());
  EXPECT_EQ(site.state().failed_logins("127.0.0.1"), 0u);
  EXPECT_EQ(site.state().failed_logins("127.0.0.2"), 1u);  // a success elsewhere clears nothing
  // After the reset the first failure waits the first step again.
  EXPECT_EQ(client->get("/", kWrong).status, 401);
  EXPECT_EQ(schedule(), std::vector<long>{250});
}

TEST(SiteAuth, OtherRequestsAreServedDuringADelay) {
  SiteHarnessOptions o = fast_options();
  o.site.login_delay_unit = milliseconds(3000);
  o.site.login_delay_cap = milliseconds(3000);
  SiteHarness site(o);
  auto failing = std::async(std::launch::async, [&] {
    auto c = site.client();
    return c->get("/settings", kWrong);
  });
  // The failure is counted just before its delay starts.
  korvendal::testing::eventually([&] { return site.state().failed_logins("127.0.0.1") > 0; });
  ASSERT_EQ(site.state().failed_logins("127.0.0.1"), 1u);
  auto client = site.client();
  const auto health = client->get("/healthz");
  EXPECT_EQ(health.status, 200);
  // A login from another address is checked at once.
  Client other(site.port(), site.cert_file(), "127.0.0.2");
  const auto status = other.get("/status", kRight);
  EXPECT_EQ(status.status, 200);
  // Both while the failure still waits out its delay.
  EXPECT_EQ(failing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "answered after the delay: " << health.elapsed.count() << " and " << status.elapsed.count()
      << " ms";
  // From the failing address, the right password during the delay waits for its turn and
  // is checked then, instead of being refused unchecked.
  const auto checks = site.state().argon2_checks();
  const auto right = client->get("/status", "zweiter:richtig");
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(site.state().argon2_checks(), checks + 1);
  const auto failed = failing.get();
  EXPECT_EQ(failed.status, 401);
  EXPECT_GE(failed.elapsed.count(), 3000);
  EXPECT_EQ(site.state().failed_logins("127.0.0.1"), 0u);  // the success cleared them
}

TEST(SiteAuth, StatusWithoutHashAnswers401AtOnceAndCountsNothing) {
  SiteHarnessOptions o = fast_options(std::nullopt);
  // A delay far above a request's time on a busy machine: an answer before it was not delayed.
  o.site.login_delay_unit = milliseconds(10'000);
  o.site.login_delay_cap = milliseconds(10'000);
  SiteHarness site(o);
  auto client = site.client();
  for (auto cred : {std::optional<std::string>(), std::optional<std::string>(kRight)}) {
    const auto r = client->get("/status", cred);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Korvendal\"");
    EXPECT_LT(r.elapsed.count(), 10'000);
  }
  const auto settings = client->get("/settings");
  EXPECT_EQ(settings.status, 303);
  EXPECT_LT(settings.elapsed.count(), 10'000);
  EXPECT_EQ(site.state().failed_logins("127.0.0.1"), 0u);
}

TEST(SiteAuth, CredentialCacheRunsArgon2OncePerClient) {
  SiteHarness site(fast_options());
  auto client = site.client();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client->get("/status", kRight).status, 200);
  EXPECT_EQ(site.state().argon2_checks(), 1u);
  // Another password is checked anew, and wrong ones are never remembered.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client->get("/status", kWrong).status, 401);
  EXPECT_EQ(site.state().argon2_checks(), 4u);
  // A new stored hash makes the remembered login useless.
  site.set_password("anders");
  EXPECT_EQ(client->get("/status", kRight).status, 401);
  EXPECT_EQ(client->get("/status", "x:anders").status, 200);
}

TEST(SiteAuth, WithoutTheCacheEveryRequestRunsArgon2) {
  SiteHarnessOptions o = fast_options();
  o.site.credential_cache = false;
  SiteHarness site(o);
  auto client = site.client();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client->get("/status", kRight).status, 200);
  EXPECT_EQ(site.state().argon2_checks(), 3u);
}

TEST(SiteAuth, ParallelGuessesFromOneAddressAreCheckedAtTheDelayRate) {
  // The real delay schedule; 200 wrong guesses at once from 127.0.0.1, and meanwhile the
  // right password from 127.0.0.2.
  SiteHarnessOptions o;
  o.password = kPassword;
  SiteHarness site(o);
  constexpr int kGuesses = 200;
  // The clients that get a connection (an address holds only a few) have their TLS
  // session before the guesses go out together, so that the times below are those of the
  // login guard, not of handshakes under the sanitizers. A refused connection counts 0.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::future<long>> guesses;
  for (int i = 0; i < kGuesses; ++i) {
    guesses.push_back(std::async(std::launch::async, [&]() -> long {
      Client c(site.port(), site.cert_file());
      try {
        c.get("/healthz");
      } catch (const std::exception&) {
      }
      ready.fetch_add(1);
      go.wait(false);
      try {
        return c.get("/settings", kWrong).status;
      } catch (const std::exception&) {
        return 0;
      }
    }));
  }
  Client other(site.port(), site.cert_file(), "127.0.0.2");
  EXPECT_EQ(other.get("/healthz").status, 200);
  KV_EVENTUALLY(ready.load() == kGuesses);
  const auto start = std::chrono::steady_clock::now();
  go = true;
  go.notify_all();
  // The guesses are being checked.
  KV_EVENTUALLY(site.state().failed_logins("127.0.0.1") > 0);
  const auto ok = other.get("/status", kRight);
  EXPECT_EQ(ok.status, 200);
  // Answered while guesses of the other address still wait for their turn.
  const auto waiting = std::ranges::count_if(guesses, [](std::future<long>& g) {
    return g.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  });
  EXPECT_GT(waiting, 0) << "the login took " << ok.elapsed.count() << " ms";
  int refused = 0;
  for (auto& g : guesses) {
    const long status = g.get();
    EXPECT_TRUE(status == 401 || status == 0) << status;
    refused += status == 401;
  }
  EXPECT_GE(refused, 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // At most one check of that address at the start of each delay step.
  std::uint64_t steps = 0;
  std::chrono::steady_clock::duration covered{0};
  for (std::uint32_t n = 0; covered <= elapsed; ++n) {
    covered += failed_login_delay_for(n, milliseconds(250), milliseconds(5000));
    ++steps;
  }
  const std::uint64_t wrong_checks = site.state().argon2_checks() - 1;
  EXPECT_GE(wrong_checks, 1u);
  EXPECT_LE(wrong_checks, steps) << "in "
                                 << std::chrono::duration_cast<milliseconds>(elapsed).count()
                                 << " ms";
}

// ---------------------------------------------------------------------------
// First-run password

TEST(SiteSetup, FirstPasswordIsHashedAsSentAndKeptOnce) {
  SiteHarness site(fast_options(std::nullopt));
  auto cfg = korvendal::config::load_config(site.config_file());
  cfg->https_port = 9443;
  cfg->holidays.push_back({"Fest", "2024-05-01", true});
  ASSERT_TRUE(korvendal::config::save_config(*cfg, site.config_file()));
  auto client = site.client();

  HttpCall setup;
  setup.method = "POST";
  setup.target = "/setup";
  setup.body = "password=%20mit+Blanks%20";
  auto r = client->call(setup);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_EQ(r.body, "");
  auto saved = korvendal::config::load_config(site.config_file());
  ASSERT_TRUE(saved && saved->passwords.https_hash);
  const std::string hash = *saved->passwords.https_hash;
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(korvendal::config::verify_password_hash(" mit Blanks ", hash));
  EXPECT_FALSE(korvendal::config::verify_password_hash("mit Blanks", hash));
  EXPECT_EQ(saved->https_port, 9443);
  EXPECT_EQ(saved->holidays.size(), 1u);
  EXPECT_TRUE(site.service().log().empty());  // the site writes no log line

  EXPECT_EQ(client->get("/").status, 401);
  EXPECT_EQ(client->get("/status", "egal: mit Blanks ").status, 200);

  setup.body = "password=zweites";
  r = client->call(setup);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("<p>Passwort ist bereits gesetzt.</p>"), std::string::npos) << r.body;
  EXPECT_EQ(korvendal::config::load_config(site.config_file())->passwords.https_hash, hash);
}

TEST(SiteSetup, BlankPasswordIsRefused) {
  SiteHarness site(fast_options(std::nullopt));
  auto client = site.client();
  for (const std::string body : {"password=", "password=+%09+", "password=%E2%80%83"}) {
    HttpCall setup;
    setup.method = "POST";
    setup.target = "/setup";
    setup.body = body;
    const auto r = client->call(setup);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.body.find("<p>Leeres Passwort.</p>"), std::string::npos) << r.body;
  }
  EXPECT_FALSE(korvendal::config::load_config(site.config_file())->passwords.https_hash);
}

TEST(SiteSetup, MissingConfigFileIsFirstRunAndGetsWritten) {
  SiteHarness site(fast_options(std::nullopt));
  fs::remove(site.config_file());
  auto client = site.client();
  EXPECT_EQ(client->get("/").body, first_run_page_html());
  HttpCall setup;
  setup.method = "POST";
  setup.target = "/setup";
  setup.body = "password=erstes";
  EXPECT_EQ(client->call(setup).status, 303);
  auto saved = korvendal::config::load_config(site.config_file());
  ASSERT_TRUE(saved && saved->passwords.https_hash);
  EXPECT_EQ(saved->cache.path, "/var/cache/korvendal");  // the rest are the defaults
}

TEST(SiteSetup, ConcurrentSetupsSetOnePassword) {
  SiteHarness site(fast_options(std::nullopt));
  std::vector<std::future<long>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto c = site.client();
      HttpCall setup;
      setup.method = "POST";
      setup.target = "/setup";
      setup.body = "password=pw" + std::to_string(i);
      return c->call(setup).status;
    }));
  }
  int created = 0, refused = 0;
  for (auto& f : calls) {
    const long s = f.get();
    created += s == 303;
    refused += s == 403;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refused, 3);
}

TEST(SiteSetup, UnreadableConfigIsNeverReplaced) {
  SiteHarness site(fast_options(std::nullopt));
  const std::string broken = "{\"config_version\": 1, \"passwords\": [";
  write_file(site.config_file(), broken);
  auto client = site.client();
  HttpCall setup;
  setup.method = "POST";
  setup.target = "/setup";
  setup.body = "password=neu";
  const auto r = client->call(setup);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("kann nicht gelesen werden: Die Datei endet mitten in einem Wert"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(read_file(site.config_file()), broken);
  EXPECT_EQ(client->get("/").status, 500);
}

// ---------------------------------------------------------------------------
// Request-level refusals

TEST(SiteRequests, ForeignOriginPostIsRefusedBeforeAnythingChanges) {
  SiteHarness site(fast_options());
  site.fake_program("systemctl", "echo ran >> " + (site.dir() / "systemctl.log").string());
  auto client = site.client();
  HttpCall call;
  call.method = "POST";
  call.target = "/update";
  call.body = "";
  call.headers = {basic(kRight), "Origin: http://127.0.0.1:9999"};
  auto r = client->call(call);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("<p>Anfrage von fremder Seite abgelehnt.</p>"), std::string::npos)
      << r.body;
  call.headers = {basic(kRight), "Sec-Fetch-Site: cross-site"};
  EXPECT_EQ(client->call(call).status, 403);
  EXPECT_FALSE(fs::exists(site.dir() / "systemctl.log"));
  EXPECT_TRUE(site.service().log().empty());

  // The site's own page posting back is fine.
  call.headers = {basic(kRight), fmt::format("Origin: https://localhost:{}", site.port()),
                  "Sec-Fetch-Site: same-origin"};
  r = client->call(call);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::exists(site.dir() / "systemctl.log"));
}

TEST(SiteRequests, BodiesOverOneMebibyteAreRefused) {
  SiteHarness site(fast_options());
  auto client = site.client();
  HttpCall call;
  call.method = "POST";
  call.target = "/settings";
  call.headers = {basic(kRight)};
  call.body = "x=" + std::string((1 << 20) - 2, 'a');  // exactly 1 MiB: read and answered
  auto r = client->call(call);
  EXPECT_EQ(r.status, 303);
  call.body->push_back('a');
  r = client->call(call);
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("<p>Anfrage zu groß.</p>"), std::string::npos) << r.body;
  // Chunked, without a length: the limit holds while reading.
  call.headers.push_back("Transfer-Encoding: chunked");
  r = client->call(call);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(site.client()->get("/healthz").status, 200);
}

// ---------------------------------------------------------------------------
// Maintenance buttons

TEST(SiteMaintenance, UpdateStartsTheUnitAndLogsOnce) {
  SiteHarness site(fast_options());
  const fs::path args = site.dir() / "systemctl.args";
  site.fake_program("systemctl", "echo \"$*\" >> " + args.string() + "\necho ausgabe");
  auto client = site.client();
  HttpCall call;
  call.method = "POST";
  call.target = "/update";
  call.body = "";
  call.headers = {basic(kRight)};
  auto r = client->call(call);
  EXPECT_EQ(r.body, message_page_html("Aktualisierung gestartet. Der Dienst startet ggf. neu."));
  EXPECT_EQ(read_file(args), "start --no-block korvendal-update.service\n");
  auto log = site.service().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, LogLevel::Info);
  EXPECT_EQ(log[0].message, "Aktualisierung über WebUI angefordert");

  site.fake_program("systemctl", "exit 3");
  r = client->call(call);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, message_page_html("Fehler: update.service Exit exit status: 3"));
  site.fake_program("systemctl", "kill -9 $$");
  r = client->call(call);
  EXPECT_EQ(r.body, message_page_html("Fehler: update.service Exit signal: 9 (SIGKILL)"));
  fs::remove(site.bin_dir() / "systemctl");
  r = client->call(call);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p>systemctl nicht ausführbar: nicht vorhanden</p>"), std::string::npos)
      << r.body;
  EXPECT_EQ(site.service().log().size(), 4u);  // logged also when systemctl then fails
}

TEST(SiteMaintenance, NothingStartsWhileACopyRuns) {
  SiteHarness site(fast_options());
  const fs::path args = site.dir() / "systemctl.args";
  site.fake_program("systemctl", "echo \"$*\" >> " + args.string());
  site.service().set_copy({true, 1, 4, "a.mp3", std::nullopt});
  auto client = site.client();
  HttpCall call;
  call.method = "POST";
  call.body = "";
  call.headers = {basic(kRight)};
  call.target = "/update";
  auto r = client->call(call);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, message_page_html("Update verschoben: Kopiervorgang läuft."));
  call.target = "/fill-cache";
  r = client->call(call);
  EXPECT_EQ(r.body, message_page_html("Cache-Füllung verschoben: Kopiervorgang läuft."));
  EXPECT_FALSE(fs::exists(args));
  EXPECT_TRUE(site.service().log().empty());
  EXPECT_EQ(site.service().cache_fills(), 0);

  site.service().set_copy({false, 4, 4, "", std::nullopt});
  r = client->call(call);
  EXPECT_EQ(r.body, message_page_html("Cache-Füllung gestartet. Fortschritt im Protokoll."));
  EXPECT_EQ(site.service().cache_fills(), 1);
}

TEST(SiteMaintenance, WithoutCredentialsNothingStarts) {
  SiteHarness site(fast_options());
  const fs::path args = site.dir() / "systemctl.args";
  site.fake_program("systemctl", "echo \"$*\" >> " + args.string());
  auto client = site.client();
  for (const std::string target : {"/update", "/fill-cache"}) {
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.body = "";
    EXPECT_EQ(client->call(call).status, 401);
  }
  site.set_password(std::nullopt);
  for (const std::string target : {"/update", "/fill-cache"}) {
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.body = "";
    EXPECT_EQ(client->call(call).status, 303);
  }
  EXPECT_FALSE(fs::exists(args));
  EXPECT_EQ(site.service().cache_fills(), 0);
  EXPECT_TRUE(site.service().log().empty());
}

// ---------------------------------------------------------------------------
// Status

TEST(SiteStatus, JsonBytesIdleAndDuringACopy) {
  SiteHarness site(fast_options());
  auto client = site.client();
  auto r = client->get("/status", kRight);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"version\":\"0.0.40\",\"copy\":{\"active\":false,\"done\":0,\"total\":0,"
            "\"current\":\"\",\"last_error\":null,\"outcome\":null},\"logs\":[]}");

  site.service().push(LogLevel::Info, "Kopiere Gottesdienst", 1700000000);
  site.service().push(LogLevel::Warn, "langsam \"ü\"", 1700000001);
  site.service().set_copy({true, 3, 10, "03 Predigt.mp3", "Prüfsumme <falsch>"});
  r = client->get("/status", kRight);
  EXPECT_EQ(r.body,
            "{\"version\":\"0.0.40\",\"copy\":{\"active\":true,\"done\":3,\"total\":10,"
            "\"current\":\"03 Predigt.mp3\",\"last_error\":\"Prüfsumme "
            "<falsch>\",\"outcome\":null},\"logs\":["
            "{\"ts\":1700000001,\"level\":\"Warn\",\"message\":\"langsam \\\"ü\\\"\"},"
            "{\"ts\":1700000000,\"level\":\"Info\",\"message\":\"Kopiere Gottesdienst\"}]}");
}

TEST(SiteStatus, NewestFiftyOfTheLogNewestFirst) {
  SiteHarness site(fast_options());
  for (int i = 0; i < 230; ++i) {
    site.service().push(LogLevel::Info, "Eintrag " + std::to_string(i), 1000 + i);
  }
  auto client = site.client();
  const auto json = client->get("/status", kRight).body;
  const auto page = client->get("/", kRight).body;
  for (const auto* body : {&json, &page}) {
    std::size_t count = 0, pos = 0;
    while ((pos = body->find("Eintrag ", pos)) != std::string::npos) ++count, ++pos;
    EXPECT_EQ(count, 50u);
    EXPECT_LT(body->find("Eintrag 229"), body->find("Eintrag 228"));
    EXPECT_NE(body->find("Eintrag 180"), std::string::npos);
    EXPECT_EQ(body->find("Eintrag 179"), std::string::npos);
  }
}

TEST(SiteStatus, PageEscapesScriptFromTheLogAndShowsTheCopy) {
  SiteHarness site(fast_options());
  fs::create_directories(site.dir() / "cache");
  site.service().push(LogLevel::Error, "<script>alert('x')</script>", 0);
  site.service().set_copy({true, 3, 10, "a<b", std::nullopt});
  auto client = site.client();
  const auto r = client->get("/", kRight);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("[ERROR]</span> &lt;script&gt;alert('x')&lt;/script&gt;</li>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<p>Kopiere 3/10 … (a&lt;b)</p>"), std::string::npos);
  EXPECT_NE(r.body.find("Verzeichnis: vorhanden · beschreibbar: ja"), std::string::npos);
  EXPECT_FALSE(fs::exists(site.dir() / "cache" / ".kvdl-write-test"));
}

TEST(SiteServer, KeepAliveServesManyRequestsOnOneConnection) {
  SiteHarness site(fast_options());
  auto client = site.client();
  EXPECT_EQ(client->get("/healthz").new_connections, 1);
  for (int i = 0; i < 20; ++i) {
    const auto r = client->get(i % 2 ? "/healthz" : "/nope", kRight);
    ASSERT_EQ(r.status, i % 2 ? 200 : 404);
    EXPECT_EQ(r.new_connections, 0);
  }
}

// The settings site as the service runs it: the start-up of `--daemon` in-process with
// the real site, a table of settings saves over TLS, and after each save the stored
// configuration as the service hands it out on its socket (`GetConfig`), plus the
// update timer's drop-in that the save rewrites.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <limits>

#include "config/config.hpp"
#include "daemon/server.hpp"
#include "fake_world.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fakes/scoped_env.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"
#include "service_site.hpp"
#include "site_harness.hpp"
#include "support/wait.hpp"
#include "update/timer.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using korvendal::httpd::test::Client;
using korvendal::httpd::test::HttpCall;
using korvendal::httpd::test::HttpResult;
using korvendal::httpd::test::site_up;
using korvendal::httpd::test::SiteService;

namespace {

constexpr std::uint64_t kGiB = 1073741824ULL;

struct Row {
  std::string body;
  std::function<void(config::Config&)> expect;  // the change the row makes
};

void all_boxes(config::Config& c, bool on) {
  c.autoradio_default = on;
  c.verify_checksum = on;
  c.auto_mount = on;
  c.update.auto_install = on;
  c.homeassistant.kiosk = on;
}

}  // namespace

TEST(ServiceSite, SettingsSavesAsTheServiceSeesThem) {
  daemon::testing::TempDir tmp;
  SiteService service(tmp.path());
  auto& h = service.h;

  config::Config start;
  start.https_port = fakes::free_loopback_port();
  start.passwords.https_hash = httpd::test::cheap_hash("Pass:wort");
  start.passwords.gui_hash = "$argon2id$gui";
  start.nextcloud = {"https://cloud", "anna", "app-pw"};
  start.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Year}};
  start.holidays = {{"Neujahr", "2024-01-01", true}};
  start.cache.upper_limit_bytes = 20 * kGiB;
  start.cache.lower_limit_bytes = 30 * kGiB;  // above the upper limit: every save clamps it
  start.homeassistant.password = "alt";
  ASSERT_TRUE(config::save_config(start, h.state->config_path).has_value());

  const fs::path dropin = tmp.path() / "korvendal-update.timer.d";
  ASSERT_EQ(service.start(start.https_port,
                          [dropin](daemon::Options& o) {
                            o.hooks.write_update_window = [dropin](std::uint8_t hour,
                                                                   const daemon::DaemonLog& log) {
                              update::UpdateWindowEnv env;
                              env.dropin_dir = dropin;
                              env.systemctl = [](const std::vector<std::string>&) {};
                              update::write_update_window(
                                  hour,
                                  [&log](std::string_view line) {
                                    log.push_str(daemon::LogLevel::Info, line);
                                  },
                                  env);
                            };
                          }),
            std::nullopt);

  Client client(start.https_port, tmp.path() / "etc" / "cert.pem");
  ASSERT_TRUE(site_up(client));

  auto get_config = [&]() -> config::Config {
    auto reply = ipc::send_request(h.socket_path, ipc::req::GetConfig{});
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    auto* cfg = std::get_if<ipc::resp::Config>(&*reply);
    EXPECT_NE(cfg, nullptr);
    return cfg ? cfg->config : config::Config{};
  };

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Row> rows = {
      // Only the port: every box off, the lower limit clamped to the upper one.
      {"https_port=9443",
       [](config::Config& c) {
         c.https_port = 9443;
         all_boxes(c, false);
         c.cache.lower_limit_bytes = 20 * kGiB;
       }},
      // Clamps; a sent box counts whatever its value.
      {"concurrency=0&window_hour=24&cache_weight_age=101&cache_weight_usage=100&autoradio=&"
       "verify_checksum=off&auto_mount=on&auto_install=0&ha_kiosk=nein",
       [](config::Config& c) {
         c.concurrency_limit = 1;
         c.update.window_hour = 23;
         c.cache.weight_age = 100;
         c.cache.weight_usage = 100;
         all_boxes(c, true);
       }},
      {"concurrency=17&window_hour=5",
       [](config::Config& c) {
         c.concurrency_limit = 16;
         c.update.window_hour = 5;
         all_boxes(c, false);
       }},
      {"concurrency=255&cache_fill_hours=0",
       [](config::Config& c) {
         c.concurrency_limit = 16;
         c.cache.fill_interval_hours = 0;
       }},
      // GiB with a fraction; the lower limit follows a smaller upper one.
      {"cache_upper_gib=1.5",
       [](config::Config& c) {
         c.cache.upper_limit_bytes = 1610612736ULL;
         c.cache.lower_limit_bytes = 1610612736ULL;
       }},
      {"cache_upper_gib=20&cache_lower_gib=30",
       [](config::Config& c) {
         c.cache.upper_limit_bytes = 20 * kGiB;
         c.cache.lower_limit_bytes = 20 * kGiB;
       }},
      {"cache_lower_gib=0.25", [](config::Config& c) { c.cache.lower_limit_bytes = kGiB / 4; }},
      {"cache_upper_gib=-3",
       [](config::Config& c) {
         c.cache.upper_limit_bytes = 0;
         c.cache.lower_limit_bytes = 0;
       }},
      {"cache_upper_gib=NaN&cache_lower_gib=inf",
       [](config::Config& c) {
         c.cache.upper_limit_bytes = 0;
         c.cache.lower_limit_bytes = 0;  // max, then clamped to the upper limit
       }},
      {"cache_upper_gib=1e30", [max](config::Config& c) { c.cache.upper_limit_bytes = max; }},
      // Texts: trimmed, kept when blank, or stored as sent; addresses always as sent (white
      // space around one is refused, see the refusals below).
      {"cache_path=%20%20&update_dir=%09&update_remote_url=",
       [](config::Config& c) { c.update.remote_url = ""; }},
      {"cache_path=%20%2Fdata%2Fcache%20&update_dir=%20%2Fsrv%2Fu%20&update_remote_url="
       "https%3A%2F%2Fu.example%2Fk",
       [](config::Config& c) {
         c.cache.path = "/data/cache";
         c.update.local_dir = "/srv/u";
         c.update.remote_url = "https://u.example/k";
       }},
      {"nc_server_url=https%3A%2F%2Fneu%2F",
       [](config::Config& c) { c.nextcloud.server_url = "https://neu/"; }},
      {"update_channel=TEST",
       [](config::Config& c) { c.update.channel = config::UpdateChannel::Test; }},
      {"update_channel=stabil",
       [](config::Config& c) { c.update.channel = config::UpdateChannel::Stable; }},
      {"update_channel=%20test%20",
       [](config::Config& c) { c.update.channel = config::UpdateChannel::Test; }},
      // The always-empty password input keeps the stored password.
      {"ha_password=&ha_button_label=%20%20",
       [](config::Config& c) { c.homeassistant.button_label = "\U0001F310 Browser"; }},
      {"ha_password=%20neu%20&ha_url=http%3A%2F%2Fha%3A8123&ha_dashboard=%20d%20&"
       "ha_username=%20u%20&ha_button_label=%20HA%20",
       [](config::Config& c) {
         c.homeassistant.password = " neu ";
         c.homeassistant.url = "http://ha:8123";
         c.homeassistant.dashboard = "d";
         c.homeassistant.username = "u";
         c.homeassistant.button_label = "HA";
       }},
  };

  config::Config expected = get_config();
  ASSERT_EQ(expected, start);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    HttpCall call;
    call.method = "POST";
    call.target = "/settings";
    call.body = row.body;
    call.user_password = "egal:Pass:wort";
    const HttpResult r = client.call(call);
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("Location"), "/settings");
    row.expect(expected);
    EXPECT_EQ(get_config(), expected);
    EXPECT_EQ(httpd::test::read_file(dropin / "window.conf"),
              update::update_window_content(expected.update.window_hour));
  }
  // The one cache folder the rows chose is made (and marked) by the service, once.
  EXPECT_EQ(service.world.prepared_caches, (std::vector<std::string>{"/data/cache"}));

  // The page shows what the socket hands out: a fraction of a GiB with one decimal.
  HttpCall call;
  call.method = "POST";
  call.target = "/settings";
  call.body = "cache_upper_gib=1.5&cache_lower_gib=1";
  call.user_password = "egal:Pass:wort";
  ASSERT_EQ(client.call(call).status, 303);
  const HttpResult page = client.get("/settings", "egal:Pass:wort");
  EXPECT_NE(page.body.find("name=\"cache_upper_gib\" min=\"0\" step=\"0.5\" value=\"1.5\""),
            std::string::npos);
  EXPECT_NE(page.body.find("name=\"cache_lower_gib\" min=\"0\" step=\"0.5\" value=\"1\""),
            std::string::npos);
  EXPECT_EQ(page.body.find("Pass:wort"), std::string::npos);

  EXPECT_EQ(service.stop(), "Dienst angehalten");
}

// Port 0 would move the site to a random port at the next start: the form (sent by a client
// that skips the page's min=1) and root's SetConfig are refused, and config.json stays.
TEST(ServiceSite, PortZeroIsRefusedByTheFormAndBySetConfig) {
  daemon::testing::TempDir tmp;
  SiteService service(tmp.path());
  auto& h = service.h;

  config::Config start;
  start.https_port = fakes::free_loopback_port();
  start.passwords.https_hash = httpd::test::cheap_hash("Pass:wort");
  ASSERT_TRUE(config::save_config(start, h.state->config_path).has_value());
  const std::string stored = httpd::test::read_file(h.state->config_path);

  ASSERT_EQ(service.start(start.https_port), std::nullopt);
  Client client(start.https_port, tmp.path() / "etc" / "cert.pem");
  ASSERT_TRUE(site_up(client));

  for (const std::string body : {"https_port=0", "https_port=0&concurrency=5&auto_install=on",
                                 "concurrency=5&https_port=00"}) {
    SCOPED_TRACE(body);
    HttpCall call;
    call.method = "POST";
    call.target = "/settings";
    call.body = body;
    call.user_password = "egal:Pass:wort";
    const HttpResult r = client.call(call);
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.body.find("<p>Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 "
                          "bis 65535.</p>"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(httpd::test::read_file(h.state->config_path), stored);
  }

  config::Config zero = start;
  zero.https_port = 0;
  auto reply = ipc::send_request(h.socket_path, ipc::req::SetConfig{zero});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ipc::Response(ipc::resp::Error{
                        "Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis "
                        "65535."}));
  EXPECT_EQ(httpd::test::read_file(h.state->config_path), stored);

  // Any other port is still taken.
  config::Config other = start;
  other.https_port = 1;
  reply = ipc::send_request(h.socket_path, ipc::req::SetConfig{other});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(config::load_config(h.state->config_path)->https_port, 1);

  EXPECT_EQ(service.stop(), "Dienst angehalten");
}

// Both doors judge a value by one rule, in the same words: each row is sent once by a form
// of the site and once as root's SetConfig on the socket; both are refused with the same text
// and config.json stays as it was.
TEST(ServiceSite, EveryDoorRefusesWhatTheProgramCannotHonourInTheSameWords) {
  daemon::testing::TempDir tmp;
  SiteService service(tmp.path());
  auto& h = service.h;

  // A cache path through a link: the walker never follows it.
  fs::create_directories(tmp.path() / "real" / "a" / "b");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "L1");
  const std::string linked = (tmp.path() / "L1" / "a" / "b" / "c").string();

  config::Config start;
  start.https_port = fakes::free_loopback_port();
  start.passwords.https_hash = httpd::test::cheap_hash("Pass:wort");
  start.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Year}};
  ASSERT_TRUE(config::save_config(start, h.state->config_path).has_value());
  const std::string stored = httpd::test::read_file(h.state->config_path);

  ASSERT_EQ(service.start(start.https_port), std::nullopt);
  Client client(start.https_port, tmp.path() / "etc" / "cert.pem");
  ASSERT_TRUE(site_up(client));

  auto full = [](std::string label, std::string key, std::string value, std::string reason) {
    return fmt::format("Ungültiger Wert für „{}“ ({}): {} – {}.", label, key, value, reason);
  };
  const std::string web = "erlaubt sind Adressen mit http:// oder https://";
  const std::string day =
      "erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999";
  const std::string absolute = "erlaubt ist nur ein absoluter Pfad";
  struct Case {
    std::string target, body;
    std::function<void(config::Config&)> change;  // the same value as SetConfig sends it
    std::string text;                             // the refusal, or the start of it
    bool whole = true;                            // `text` is the whole refusal
  };
  auto holiday = [](std::string date) {
    return [date](config::Config& c) { c.holidays.push_back({"Neujahr", date, true}); };
  };
  const std::vector<Case> cases = {
      {"/settings", "https_port=0", [](auto& c) { c.https_port = 0; },
       full("HTTPS-Port", "https_port", "0", "erlaubt sind 1 bis 65535")},
      {"/settings", "nc_server_url=javascript%3Aalert(1)",
       [](auto& c) { c.nextcloud.server_url = "javascript:alert(1)"; },
       full("Nextcloud-URL", "nextcloud.server_url", "„javascript:alert(1)“", web)},
      {"/settings", "nc_server_url=+https%3A%2F%2Fcloud.example+",
       [](auto& c) { c.nextcloud.server_url = " https://cloud.example "; },
       full("Nextcloud-URL", "nextcloud.server_url", "„ https://cloud.example “",
            "Leerzeichen am Anfang oder am Ende sind nicht erlaubt")},
      {"/settings", "nc_server_url=http%3A%2F%2F%5Bx+y%5D%3A9565%2F",
       [](auto& c) { c.nextcloud.server_url = "http://[x y]:9565/"; },
       full("Nextcloud-URL", "nextcloud.server_url", "„http://[x y]:9565/“",
            "Leer- und Steuerzeichen sind in einer Adresse nicht erlaubt")},
      {"/settings", "cache_path=" + linked, [&](auto& c) { c.cache.path = linked; },
       "Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner " + linked +
           " wird nicht verwendet: ",
       false},
      {"/settings", "cache_path=%2Fproc%2Fself%2Fcwd",
       [](auto& c) { c.cache.path = "/proc/self/cwd"; },
       "Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner /proc/self/cwd ", false},
      {"/settings", "cache_path=cache", [](auto& c) { c.cache.path = "cache"; },
       full("Cache-Pfad", "cache.path", "„cache“", absolute)},
      {"/settings", "update_dir=upd", [](auto& c) { c.update.local_dir = "upd"; },
       full("Update-Pfad", "update.local_dir", "„upd“", absolute)},
      {"/settings", "update_dir=%2Frun%2Fmedia%2Fkiosk%2Fupd",
       [](auto& c) { c.update.local_dir = "/run/media/kiosk/upd"; },
       "Ungültiger Wert für „Update-Pfad“ (update.local_dir): Update-Ordner /run/media/kiosk/upd "
       "wird nicht verwendet: Er liegt unter /run/media",
       false},
      {"/settings", "update_remote_url=http%3A%2F%2Fu.example%2Fk",
       [](auto& c) { c.update.remote_url = "http://u.example/k"; },
       full("Update-Quelle", "update.remote_url", "„http://u.example/k“",
            "erlaubt sind nur Adressen mit https://")},
      {"/settings", "ha_url=javascript%3Aalert(1)",
       [](auto& c) { c.homeassistant.url = "javascript:alert(1)"; },
       full("Home-Assistant-Start-URL", "homeassistant.url", "„javascript:alert(1)“", web)},
      {"/et-add", "name=X&path=%2F..%2F..%2F",
       [](auto& c) {
         c.event_types.push_back({"X", "/../../", "", config::ViewMode::Month});
       },
       full("Nextcloud-Pfad", "event_types.nextcloud_path", "„/../../“",
            "Abschnitte „.“ und „..“ sind nicht erlaubt")},
      {"/et-edit", "index=0&name=GD&path=%2FGD%2F..%2Fx",
       [](auto& c) { c.event_types[0].nextcloud_path = "/GD/../x"; },
       full("Nextcloud-Pfad", "event_types.nextcloud_path", "„/GD/../x“",
            "Abschnitte „.“ und „..“ sind nicht erlaubt")},
      {"/hol-add", "name=Neujahr&date=2026-02-30", holiday("2026-02-30"),
       full("Datum", "holidays.date", "„2026-02-30“", day)},
      {"/hol-fill", "year=-5", holiday("-005-01-01"),
       full("Datum", "holidays.date", "„-005-01-01“", day)},
      {"/hol-fill", "year=99999", holiday("99999-01-01"),
       full("Datum", "holidays.date", "„99999-01-01“", day)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    HttpCall call;
    call.method = "POST";
    call.target = c.target;
    call.body = c.body;
    call.user_password = "egal:Pass:wort";
    const HttpResult r = client.call(call);
    EXPECT_EQ(r.status, 422) << r.body;

    config::Config sent = start;
    c.change(sent);
    auto reply = ipc::send_request(h.socket_path, ipc::req::SetConfig{sent});
    ASSERT_TRUE(reply.has_value());
    const auto* error = std::get_if<ipc::resp::Error>(&*reply);
    ASSERT_NE(error, nullptr);
    if (c.whole) {
      EXPECT_EQ(error->message, c.text);
    } else {
      EXPECT_TRUE(error->message.starts_with(c.text)) << error->message;
    }
    EXPECT_NE(r.body.find("<h1>Eingabe abgelehnt</h1><p>" + error->message + "</p>"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(httpd::test::read_file(h.state->config_path), stored);
  }
  // Nothing was made where a refused cache folder pointed.
  EXPECT_TRUE(service.world.prepared_caches.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "real" / "a" / "b" / "c"));

  EXPECT_EQ(service.stop(), "Dienst angehalten");
}

// A config.json that cannot be read keeps the site locked (it cannot check its password), and
// every page says what is wrong, without the value found (anyone may see it), and how root
// repairs it. Root's SetConfig that replaces the file keeps the web password the file still
// holds; where it holds none that can be read the site stays locked, never the first run: a
// stranger's /setup sets nothing, until root sets the password with SetPassword.
TEST(ServiceSite, TheLockedSiteSaysWhatIsWrongAndHowRootRepairsIt) {
  struct Case {
    std::string name, bytes, fault, value;  // `value`: what the page must not show
  };
  const std::vector<Case> cases = {
      {"hour 300", R"({"config_version":1,"update":{"window_hour":300}})",
       "Ungültiger Wert für „Update-Stunde“ (update.window_hour) – erlaubt sind 0 bis 23 (Zeile 1, "
       "Spalte 47)",
       "300"},
      {"a text where the port stands", R"({"config_version":1,"https_port":"Sommer2024!"})",
       "Ungültiger Wert für „HTTPS-Port“ (https_port) – erlaubt sind 1 bis 65535 (Zeile 1, Spalte "
       "46)",
       "Sommer2024!"},
      {"cut off", R"({"config_version":1,"https_port":84)",
       "Die Datei endet mitten in einem Wert (Zeile 1, Spalte 35)", ""},
      {"an array holding the object", R"([{"config_version":1}])",
       "Ungültiger Wert für „Konfigurationsversion“ (config_version) – erlaubt sind 0 bis "
       "4294967295 (Zeile 1, Spalte 1)",
       ""},
      {"not UTF-8", "{\"config_version\":1,\"homeassistant\":{\"password\":\"gr\xfcn\"}}",
       "Die Datei ist kein UTF-8-Text (Zeile 1, Spalte 52)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon::testing::TempDir tmp;
    const fs::path file = tmp.path() / "etc" / "config.json";
    fs::create_directories(file.parent_path());
    httpd::test::write_file(file, c.bytes);
    const std::uint16_t port = fakes::free_loopback_port();
    SiteService service(tmp.path(), port);
    ASSERT_EQ(service.started, std::nullopt);
    Client client(port, tmp.path() / "etc" / "cert.pem");
    ASSERT_TRUE(site_up(client));

    const std::vector<std::string> parts = {
        "<title>Korvendal – Konfiguration nicht lesbar</title>",
        "<h1>Konfiguration nicht lesbar</h1><p>Die Datei <code>" + file.string() +
            "</code> kann nicht gelesen werden: " + c.fault + ".</p>",
        "Der Dienst läuft bis dahin mit den Standardwerten. Diese Seite bleibt gesperrt, weil sie "
        "ihr Passwort nicht prüfen kann.",
        "<code>SetConfig</code> senden: Der Dienst bewahrt die nicht lesbare Datei als <code>" +
            file.string() + ".unlesbar</code> auf",
        "ist das HTTPS-Passwort darin nicht lesbar, bleibt diese Seite gesperrt, bis root es mit "
        "<code>SetPassword</code> setzt."};
    HttpCall save;
    save.method = "POST";
    save.target = "/settings";
    save.body = "https_port=9443";
    save.user_password = "egal:Pass:wort";
    for (const HttpResult& r : {client.get("/"), client.get("/settings", "egal:Pass:wort"),
                                client.get("/status"), client.call(save)}) {
      EXPECT_EQ(r.status, 500);
      for (const std::string& part : parts) {
        EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;
      }
      if (!c.value.empty()) {
        EXPECT_EQ(r.body.find(c.value), std::string::npos) << r.body;
      }
    }
    EXPECT_EQ(httpd::test::read_file(file), c.bytes);

    // Root repairs it on the socket: the site is locked, and says how root opens it.
    config::Config repaired;
    repaired.https_port = port;
    auto reply = ipc::send_request(service.h.socket_path, ipc::req::SetConfig{repaired});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(httpd::test::read_file(file.string() + ".unlesbar"), c.bytes);
    HttpCall setup;
    setup.method = "POST";
    setup.target = "/setup";
    setup.body = "password=Fremd";
    for (const HttpResult& r : {client.get("/"), client.call(setup), client.get("/status"),
                                client.get("/settings", "egal:Fremd")}) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body.find("HTTPS-Passwort festlegen"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("<h1>Einstellungsseite gesperrt</h1>"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("mit der Anfrage <code>SetPassword</code>"), std::string::npos)
          << r.body;
    }
    EXPECT_EQ(config::load_config(file)->passwords.https_hash,
              std::string(config::kHttpsLockedAfterRepair));
    // Root's SetPassword opens it: the site asks for that password (the test's modules make a
    // hash of their own), and a first one is set by nobody.
    reply = ipc::send_request(service.h.socket_path, ipc::req::SetPassword{false, "Pass:wort"});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(client.get("/").status, 401);
    const HttpResult refused = client.call(setup);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("Passwort ist bereits gesetzt."), std::string::npos)
        << refused.body;
  }
}

// The web password a broken config.json still holds survives root's repair: the site asks for
// it as before, and no first-run page is offered.
TEST(ServiceSite, ARepairKeepsTheWebPasswordTheFileStillHolds) {
  daemon::testing::TempDir tmp;
  const fs::path file = tmp.path() / "etc" / "config.json";
  fs::create_directories(file.parent_path());
  auto hash = config::hash_password("Pass:wort");
  ASSERT_TRUE(hash.has_value()) << hash.error();
  httpd::test::write_file(file, R"({"config_version":1,"update":{"window_hour":300},)"
                                R"("passwords":{"gui_hash":null,"https_hash":")" +
                                    *hash + R"("}})");
  const std::uint16_t port = fakes::free_loopback_port();
  SiteService service(tmp.path(), port);
  ASSERT_EQ(service.started, std::nullopt);
  Client client(port, tmp.path() / "etc" / "cert.pem");
  ASSERT_TRUE(site_up(client));
  EXPECT_EQ(client.get("/").status, 500);
  config::Config repaired;
  repaired.https_port = port;
  auto reply = ipc::send_request(service.h.socket_path, ipc::req::SetConfig{repaired});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ipc::Response(ipc::resp::Ok{}));
  EXPECT_EQ(config::load_config(file)->passwords.https_hash, *hash);
  EXPECT_EQ(client.get("/").status, 401);
  HttpCall setup;
  setup.method = "POST";
  setup.target = "/setup";
  setup.body = "password=Fremd";
  const HttpResult refused = client.call(setup);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Passwort ist bereits gesetzt."), std::string::npos) << refused.body;
  const HttpResult status = client.get("/", "egal:Pass:wort");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("<h1>Korvendal – Status</h1>"), std::string::npos) << status.body;
}

// One rule per field for both doors, and the same words: a value beyond its field's width is
// refused by the field's own rule whether a form or root's SetConfig brings it; where the form
// clamps, SetConfig stores the same clamped value; a form that changes nothing says why.
TEST(ServiceSite, BothDoorsTakeEveryFieldByOneRule) {
  daemon::testing::TempDir tmp;
  const std::uint16_t port = fakes::free_loopback_port();
  config::Config start;
  start.https_port = port;
  start.passwords.https_hash = httpd::test::cheap_hash("Pass:wort");
  start.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Year}};
  start.holidays = {{"Neujahr", "2026-01-01", true}};
  const fs::path file = tmp.path() / "etc" / "config.json";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(config::save_config(start, file).has_value());
  SiteService service(tmp.path(), port);
  ASSERT_EQ(service.started, std::nullopt);
  Client client(port, tmp.path() / "etc" / "cert.pem");
  ASSERT_TRUE(site_up(client));
  const std::string& socket = service.h.socket_path;

  auto post = [&client](const std::string& target, const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.body = body;
    call.user_password = "egal:Pass:wort";
    return client.call(call);
  };
  // SetConfig as a raw line: the stored configuration with one key's JSON value replaced.
  auto set_raw = [&socket](const config::Config& base, const std::string& key,
                           const std::string& json) {
    std::string line = config::config_serialize_compact(base);
    const std::string needle = "\"" + key + "\":";
    const auto at = line.find(needle);
    EXPECT_NE(at, std::string::npos) << key;
    const auto from = at + needle.size();
    const auto to = line.find_first_of(",}", from);
    line.replace(from, to - from, json);
    daemon::testing::RawConn conn(socket);
    conn.send("{\"SetConfig\":" + line + "}\n");
    auto reply = conn.read_line();
    EXPECT_TRUE(reply.has_value());
    auto parsed = ipc::parse_response(reply.value_or(""));
    EXPECT_TRUE(parsed.has_value()) << reply.value_or("");
    return parsed.value_or(ipc::Response(ipc::resp::Ok{}));
  };

  // Beyond the field's width: refused by the rule, in the same words through both doors.
  struct Beyond {
    std::string form, key, json, text;
  };
  const std::vector<Beyond> beyond = {
      {"window_hour=256", "window_hour", "256",
       "Ungültiger Wert für „Update-Stunde“ (update.window_hour): 256 – erlaubt sind 0 bis 23."},
      {"https_port=70000", "https_port", "70000",
       "Ungültiger Wert für „HTTPS-Port“ (https_port): 70000 – erlaubt sind 1 bis 65535."},
      {"concurrency=300", "concurrency_limit", "300",
       "Ungültiger Wert für „Gleichzeitige Anfragen“ (concurrency_limit): 300 – erlaubt sind 1 "
       "bis 16."},
      {"cache_weight_age=1000", "weight_age", "1000",
       "Ungültiger Wert für „Gewicht Alter“ (cache.weight_age): 1000 – erlaubt sind 0 bis 100."},
      {"cache_weight_usage=-1", "weight_usage", "-1",
       "Ungültiger Wert für „Gewicht Nutzung“ (cache.weight_usage): -1 – erlaubt sind 0 bis 100."},
      {"window_hour=1.5", "window_hour", "1.5",
       "Ungültiger Wert für „Update-Stunde“ (update.window_hour): 1.5 – erlaubt sind 0 bis 23."},
      {"cache_fill_hours=abc", "fill_interval_hours", "\"abc\"",
       "Ungültiger Wert für „Auto-Cache-Füllung“ (cache.fill_interval_hours): „abc“ – erlaubt "
       "sind ganze Zahlen ab 0."},
  };
  const std::string stored = httpd::test::read_file(file);
  for (const Beyond& b : beyond) {
    SCOPED_TRACE(b.form);
    const HttpResult r = post("/settings", b.form);
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.body.find("<h1>Eingabe abgelehnt</h1><p>" + b.text + "</p>"), std::string::npos)
        << r.body;
    // The socket says it after the fixed prefix of a line it cannot take as a request.
    EXPECT_EQ(set_raw(start, b.key, b.json),
              ipc::Response(ipc::resp::Error{std::string(ipc::kInvalidRequest) + b.text}));
    EXPECT_EQ(httpd::test::read_file(file), stored);
  }

  // Where the form clamps, SetConfig stores the same value: each row once by the form, once
  // by SetConfig from the same start.
  struct Clamp {
    std::string form;
    std::function<void(config::Config&)> sent;    // the value SetConfig sends
    std::function<void(config::Config&)> stored;  // what both store
  };
  const std::vector<Clamp> clamps = {
      {"concurrency=0", [](auto& c) { c.concurrency_limit = 0; },
       [](auto& c) { c.concurrency_limit = 1; }},
      {"concurrency=17", [](auto& c) { c.concurrency_limit = 17; },
       [](auto& c) { c.concurrency_limit = 16; }},
      {"window_hour=24", [](auto& c) { c.update.window_hour = 24; },
       [](auto& c) { c.update.window_hour = 23; }},
      {"cache_weight_age=101", [](auto& c) { c.cache.weight_age = 101; },
       [](auto& c) { c.cache.weight_age = 100; }},
      {"cache_weight_usage=255", [](auto& c) { c.cache.weight_usage = 255; },
       [](auto& c) { c.cache.weight_usage = 100; }},
      {"cache_lower_gib=30", [](auto& c) { c.cache.lower_limit_bytes = 30 * kGiB; },
       [](auto& c) { c.cache.lower_limit_bytes = c.cache.upper_limit_bytes; }},
      {"ha_button_label=%20", [](auto& c) { c.homeassistant.button_label = " "; },
       [](auto& c) { c.homeassistant.button_label = "\U0001F310 Browser"; }},
  };
  // The form sets every check box from what it sends: the start for both doors does the same.
  config::Config base = start;
  all_boxes(base, false);
  for (const Clamp& c : clamps) {
    SCOPED_TRACE(c.form);
    ASSERT_TRUE(config::save_config(base, file).has_value());
    ASSERT_EQ(post("/settings", c.form).status, 303);
    config::Config expected = base;
    c.stored(expected);
    EXPECT_EQ(config::load_config(file), expected);

    ASSERT_TRUE(config::save_config(base, file).has_value());
    config::Config sent = base;
    c.sent(sent);
    EXPECT_EQ(ipc::send_request(socket, ipc::req::SetConfig{sent}), ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(config::load_config(file), expected);
  }

  // The lists: an event type without a name or a folder, a holiday without a name, refused
  // by both doors in the same words.
  ASSERT_TRUE(config::save_config(start, file).has_value());
  const std::string before_lists = httpd::test::read_file(file);
  struct Entry {
    std::string target, body;
    std::function<void(config::Config&)> sent;
    std::string text;
  };
  const std::string no_folder =
      "Ungültiger Wert für „Nextcloud-Pfad“ (event_types.nextcloud_path): „“ – erlaubt ist ein "
      "Ordner, der nicht leer ist (/ für alle Dateien).";
  const std::vector<Entry> entries = {
      {"/et-add", "name=Proben&path=",
       [](auto& c) {
         c.event_types.push_back({"Proben", "", "", config::ViewMode::Month});
       },
       no_folder},
      {"/et-edit", "index=0&name=GD&path=",
       [](auto& c) {
         c.event_types[0] = {"GD", "", "", config::ViewMode::Month};
       },
       no_folder},
      {"/et-add", "name=&path=%2FP",
       [](auto& c) {
         c.event_types.push_back({"", "/P", "", config::ViewMode::Month});
       },
       "Ungültiger Wert für „Name“ (event_types.name): „“ – erlaubt ist ein Name, der nicht leer "
       "ist."},
      {"/hol-add", "name=&date=2026-12-24",
       [](auto& c) {
         c.holidays.push_back({"", "2026-12-24", true});
       },
       "Ungültiger Wert für „Name“ (holidays.name): „“ – erlaubt ist ein Name, der nicht leer "
       "ist."},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.target + " " + e.body);
    const HttpResult r = post(e.target, e.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.body.find("<h1>Eingabe abgelehnt</h1><p>" + e.text + "</p>"), std::string::npos)
        << r.body;
    config::Config sent = start;
    e.sent(sent);
    EXPECT_EQ(ipc::send_request(socket, ipc::req::SetConfig{sent}),
              ipc::Response(ipc::resp::Error{e.text}));
    EXPECT_EQ(httpd::test::read_file(file), before_lists);
  }

  // Forms that would change nothing say why, and store nothing.
  struct Unchanged {
    std::string target, body;
    long status;
    std::string text;
  };
  const std::vector<Unchanged> unchanged = {
      {"/hol-remove", "index=99", 404,
       "Ungültiger Wert für „Feiertage“ (holidays): 99 – erlaubt sind 0 bis 0."},
      {"/hol-toggle", "index=1", 404,
       "Ungültiger Wert für „Feiertage“ (holidays): 1 – erlaubt sind 0 bis 0."},
      {"/et-remove", "index=5", 404,
       "Ungültiger Wert für „Veranstaltungstypen“ (event_types): 5 – erlaubt sind 0 bis 0."},
      {"/ha-set-dashboard", "dashboard=", 200,
       "Es ist schon das Standard-Dashboard gewählt (leer)."},
  };
  for (const Unchanged& u : unchanged) {
    SCOPED_TRACE(u.target + " " + u.body);
    const HttpResult r = post(u.target, u.body);
    EXPECT_EQ(r.status, u.status);
    EXPECT_NE(r.body.find("<p>" + u.text + "</p>"), std::string::npos) << r.body;
    EXPECT_EQ(httpd::test::read_file(file), before_lists);
  }
}

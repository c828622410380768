// One value, one verdict, whichever door brings it: the service in-process with its real site
// and its real socket, each value sent through a form of the site, as root's SetConfig and as a
// member's. A line the socket cannot take as a request, an address (also through the client
// that sends to it, its peer a fake on loopback) and a holiday's date.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/validate.hpp"
#include "daemon/dispatcher.hpp"
#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fakes/fake_update_server.hpp"
#include "fakes/socket_group.hpp"
#include "homeassistant/homeassistant.hpp"
#include "httpd/text.hpp"
#include "ipc/client.hpp"
#include "nextcloud/client.hpp"
#include "service_site.hpp"
#include "update/remote.hpp"

namespace korvendal::httpd::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr uid_t kKioskUid = 65534;  // a member of the socket's group
const std::string kPassword = "egal:Pass:wort";

std::string form_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// A reply as its line, so that a difference shows in the words.
std::string said(const std::expected<ipc::Response, std::string>& reply) {
  return reply ? ipc::serialize_response(*reply) : "(keine Antwort: " + reply.error() + ")";
}
std::string said(const ipc::Response& reply) {
  return ipc::serialize_response(reply);
}
ipc::Response error(std::string text) {
  return ipc::resp::Error{std::move(text)};
}

// The three doors to one configuration, each time from the same stored one.
class Doors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a member of the socket's group needs a second uid";
    start_.https_port = fakes::free_loopback_port();
    start_.passwords.https_hash = cheap_hash("Pass:wort");
    config_path_ = service_.h.state->config_path;
    reset();
    ASSERT_EQ(service_.start(start_.https_port,
                             [gid = gid_](daemon::Options& o) {
                               o.socket_group = [gid] { return std::optional<gid_t>(gid); };
                             }),
              std::nullopt);
    client_ = std::make_unique<Client>(start_.https_port, tmp_.path() / "etc" / "cert.pem");
    ASSERT_TRUE(site_up(*client_));
  }
  // config.json as the test began, and its bytes.
  void reset() {
    ASSERT_TRUE(config::save_config(start_, config_path_).has_value());
    stored_bytes_ = read_file(config_path_);
  }
  bool unchanged() const { return read_file(config_path_) == stored_bytes_; }
  config::Config stored() const {
    auto c = config::load_config(config_path_);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c.value_or(config::Config{});
  }

  HttpResult post(const std::string& target, const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.body = body;
    call.user_password = kPassword;
    return client_->call(call);
  }
  // The site's answer to a refused form: its page names the refusal.
  static bool refuses_with(const HttpResult& r, const std::string& text) {
    return r.status == 422 && r.body.find("<p>" + html_escape(text) + "</p>") != std::string::npos;
  }

  ipc::Request set_config(const std::function<void(config::Config&)>& change) const {
    config::Config sent = start_;
    change(sent);
    return ipc::req::SetConfig{sent};
  }
  std::expected<ipc::Response, std::string> as_root(const ipc::Request& r) const {
    return ipc::send_request(service_.h.socket_path, r);
  }
  std::expected<ipc::Response, std::string> as_member(const ipc::Request& r) const {
    return daemon::testing::request_as(kKioskUid, gid_, service_.h.socket_path, r);
  }
  std::expected<std::string, std::string> line_as_root(const std::string& line) const {
    daemon::testing::RawConn conn(service_.h.socket_path);
    if (!conn.connected()) return std::unexpected(std::string("not connected"));
    conn.send(line + "\n");
    auto reply = conn.read_line();
    if (!reply) return std::unexpected(std::string("no reply"));
    return *reply;
  }
  std::expected<std::string, std::string> line_as_member(const std::string& line) const {
    return daemon::testing::line_as(kKioskUid, gid_, service_.h.socket_path, line);
  }
  // The whole configuration as a SetConfig line, `from` replaced by `to` in it.
  std::string set_config_line(std::string_view from, std::string_view to) const {
    std::string line = ipc::serialize_request(ipc::req::SetConfig{start_});
    const auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) line.replace(at, from.size(), to);
    return line;
  }

  gid_t gid_ = fakes::socket_group_id();
  daemon::testing::TempDir tmp_;
  SiteService service_{tmp_.path()};
  config::Config start_;
  std::string config_path_;
  std::string stored_bytes_;
  std::unique_ptr<Client> client_;
};

std::string refusal(std::string_view label, std::string_view key, std::string_view value,
                    std::string_view why) {
  return fmt::format("Ungültiger Wert für „{}“ ({}): {} – {}.", label, key, value, why);
}

// --- a line the socket cannot take ---------------------------------------------------------

// Every Error that answers a line the service cannot take as a request begins with the fixed
// prefix, then names the field and its rule in German: a value beyond its field's width as one
// of the wrong kind, in the words the site's form refuses the same value with. A value that
// reads but breaks a rule keeps its own answer: clamped, or refused without the prefix.
TEST_F(Doors, ALineTheServiceCannotTakeIsAnsweredWithTheFixedPrefix) {
  const std::string port = fmt::format("\"https_port\":{}", start_.https_port);
  struct Row {
    std::string what, line;
    std::string reply;      // the Error's text; empty: Ok
    std::string form = {};  // the same value through the site's form (none when empty)
    std::function<void(config::Config&)> stored = {};  // what Ok stores
  };
  const std::vector<Row> rows = {
      {"concurrency beyond its 8 bits",
       set_config_line("\"concurrency_limit\":3,", "\"concurrency_limit\":300,"),
       "ungültige Anfrage: " +
           refusal("Gleichzeitige Anfragen", "concurrency_limit", "300", "erlaubt sind 1 bis 16"),
       "concurrency=300"},
      {"a port beyond 16 bits", set_config_line(port, "\"https_port\":65536"),
       "ungültige Anfrage: " +
           refusal("HTTPS-Port", "https_port", "65536", "erlaubt sind 1 bis 65535"),
       "https_port=65536"},
      {"an hour beyond 8 bits", set_config_line("\"window_hour\":3", "\"window_hour\":256"),
       "ungültige Anfrage: " +
           refusal("Update-Stunde", "update.window_hour", "256", "erlaubt sind 0 bis 23"),
       "window_hour=256"},
      {"a weight beyond 8 bits", set_config_line("\"weight_age\":50", "\"weight_age\":1000"),
       "ungültige Anfrage: " +
           refusal("Gewicht Alter", "cache.weight_age", "1000", "erlaubt sind 0 bis 100"),
       "cache_weight_age=1000"},
      {"a version below 0", set_config_line("\"config_version\":1", "\"config_version\":-1"),
       "ungültige Anfrage: " + refusal("Konfigurationsversion", "config_version", "-1",
                                       "erlaubt sind 0 bis 4294967295")},
      {"a port of the wrong kind", set_config_line(port, "\"https_port\":\"acht\""),
       "ungültige Anfrage: " +
           refusal("HTTPS-Port", "https_port", "„acht“", "erlaubt sind 1 bis 65535"),
       "https_port=acht"},
      {"no configuration object", R"({"SetConfig":5})",
       "ungültige Anfrage: Die Konfiguration ist kein JSON-Objekt."},
      {"a configuration cut down", R"({"SetConfig":{"https_port":9443}})",
       "ungültige Anfrage: In der Konfiguration fehlt „config_version“."},
      {"another request's number beyond 64 bits",
       R"({"FreePlan":{"root":"/m","needed":18446744073709551616,"strategy":"OldestEvent"}})",
       // The reader takes it as a floating-point number and shows it so.
       "ungültige Anfrage: Das Feld „needed“ erwartet eine ganze Zahl ab 0, gefunden wurde die "
       "Zahl 18446744073709552000.0."},
      {"another request's field of the wrong kind", R"({"CancelCopy":{"rollback":1}})",
       "ungültige Anfrage: Das Feld „rollback“ erwartet true oder false, gefunden wurde die "
       "Zahl 1."},
      {"a NUL in a name", R"({"Eject":{"mountpoint":"/run/media/a\u0000b"}})",
       "ungültige Anfrage: „mountpoint“ enthält ein NUL-Zeichen."},
      {"no JSON", R"({"Ping")",
       "ungültige Anfrage: EOF while parsing an object at line 1 column 7"},
      // Values that read: the rules of every door.
      {"concurrency 17", set_config_line("\"concurrency_limit\":3,", "\"concurrency_limit\":17,"),
       "", "concurrency=17", [](config::Config& c) { c.concurrency_limit = 16; }},
      {"hour 30", set_config_line("\"window_hour\":3", "\"window_hour\":30"), "", "window_hour=30",
       [](config::Config& c) { c.update.window_hour = 23; }},
      {"port 0", set_config_line(port, "\"https_port\":0"),
       refusal("HTTPS-Port", "https_port", "0", "erlaubt sind 1 bis 65535"), "https_port=0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string want =
        said(row.reply.empty() ? ipc::Response(ipc::resp::Ok{}) : error(row.reply));
    for (const bool root : {true, false}) {
      SCOPED_TRACE(root ? "root" : "member");
      reset();
      const auto reply = root ? line_as_root(row.line) : line_as_member(row.line);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, want);
      if (row.reply.empty()) {
        config::Config expected = start_;
        row.stored(expected);
        EXPECT_EQ(stored().concurrency_limit, expected.concurrency_limit);
        EXPECT_EQ(stored().update.window_hour, expected.update.window_hour);
      } else {
        EXPECT_TRUE(unchanged());
      }
    }
    if (row.form.empty()) continue;
    SCOPED_TRACE("site");
    reset();
    const HttpResult r = post("/settings", row.form);
    if (row.reply.empty()) {
      EXPECT_EQ(r.status, 303) << r.body;
      config::Config expected = start_;
      row.stored(expected);
      EXPECT_EQ(stored().concurrency_limit, expected.concurrency_limit);
      EXPECT_EQ(stored().update.window_hour, expected.update.window_hour);
    } else {
      // The socket's words after its prefix.
      std::string words = row.reply;
      if (words.starts_with(ipc::kInvalidRequest)) words.erase(0, ipc::kInvalidRequest.size());
      EXPECT_TRUE(refuses_with(r, words)) << r.status << " " << r.body;
      EXPECT_TRUE(unchanged());
    }
  }
  // Refused configurations are said in the log as their replies say them.
  const auto entries = service_.h.state->log.entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const records::LogEntry& e) {
    return e.message ==
           "Konfiguration nicht gespeichert: ungültige Anfrage: Ungültiger Wert für „Gleichzeitige "
           "Anfragen“ (concurrency_limit): 300 – erlaubt sind 1 bis 16.";
  }));
}

// --- addresses -----------------------------------------------------------------------------

const std::string kWeb = "erlaubt sind Adressen mit http:// oder https://";
const std::string kHttps = "erlaubt sind nur Adressen mit https://";
const std::string kPadding = "Leerzeichen am Anfang oder am Ende sind nicht erlaubt";
const std::string kBlank = "Leer- und Steuerzeichen sind in einer Adresse nicht erlaubt";
const std::string kHost = "der Servername ist ungültig";
const std::string kPort = "erlaubt sind die Ports 1 bis 65535";
const std::string kNoHost = "die Adresse nennt keinen Server";
const std::string kQuery = "ein Abfrageteil („?…“) ist in der Adresse nicht erlaubt";
const std::string kFragment = "ein Sprungziel („#…“) ist in der Adresse nicht erlaubt";
const std::string kEscape =
    "ein „%“ ist in einer Adresse nur mit zwei Hexadezimalziffern erlaubt (wie %20)";

// One address, "{p}" standing for the port of the peer the client talks to, and the rule each
// client refuses it for (none: it takes it).
struct AddressRow {
  std::string what;
  std::string text;
  std::optional<std::string> nextcloud, home_assistant, update;
};

std::vector<AddressRow> address_rows() {
  const std::optional<std::string> taken;
  const auto all = [](const std::string& why) { return std::optional<std::string>(why); };
  return {
      {"http with a port and a path", "http://127.0.0.1:{p}/nc", taken, taken, kHttps},
      {"https", "https://127.0.0.1:{p}/nc", taken, taken, taken},
      {"a scheme in capitals", "HTTPS://127.0.0.1:{p}", taken, taken, taken},
      {"IPv6 loopback", "https://[::1]:{p}/", taken, taken, taken},
      {"IPv4 written as IPv6", "https://[::ffff:127.0.0.1]:{p}/", taken, taken, taken},
      {"IPv6 without its bracket", "https://[::1", all(kHost), all(kHost), all(kHost)},
      {"a space in IPv6 brackets", "http://[x y]:9565/", all(kBlank), all(kBlank), all(kBlank)},
      {"CR LF at the end", "https://127.0.0.1:{p}\r\n", all(kPadding), all(kPadding),
       all(kPadding)},
      {"CR LF inside", "https://127.0.0.1:{p}/\r\nX-Injected: 1", all(kBlank), all(kBlank),
       all(kBlank)},
      {"padding spaces", " https://127.0.0.1:{p} ", all(kPadding), all(kPadding), all(kPadding)},
      {"a space at the start", " https://127.0.0.1:{p}", all(kPadding), all(kPadding),
       all(kPadding)},
      {"a tab at the end", "https://127.0.0.1:{p}\t", all(kPadding), all(kPadding), all(kPadding)},
      {"a line feed at the end", "https://127.0.0.1:{p}/\n", all(kPadding), all(kPadding),
       all(kPadding)},
      {"a space inside", "https://127.0.0.1 :{p}", all(kBlank), all(kBlank), all(kBlank)},
      {"a tab inside", "https://127.0.0.1:{p}/a\tb", all(kBlank), all(kBlank), all(kBlank)},
      {"port 1", "https://127.0.0.1:1", taken, taken, taken},
      {"port 0", "https://127.0.0.1:0", all(kPort), all(kPort), all(kPort)},
      {"a port beyond 65535", "https://127.0.0.1:65536", all(kPort), all(kPort), all(kPort)},
      {"user info", "https://anna:geheim@127.0.0.1:{p}/", taken, taken, taken},
      {"percent-escapes in the path", "https://127.0.0.1:{p}/a%20b%2F", taken, taken, taken},
      {"a percent-escape in the host", "https://loc%61lhost:{p}/", taken, taken, taken},
      {"an international name", "https://bücher.localhost:{p}/", taken, taken, taken},
      {"a name with no ASCII form", "https://a\u2028b.localhost/", all(kHost), all(kHost),
       all(kHost)},
      // What the requests add to the address would land in a query, or be dropped after a
      // fragment; an escape that does not decode would be sent as it stands.
      {"a query", "https://127.0.0.1:{p}/?q=1", all(kQuery), all(kQuery), all(kQuery)},
      {"an empty query", "https://127.0.0.1:{p}/nc?", all(kQuery), all(kQuery), all(kQuery)},
      {"a fragment", "https://127.0.0.1:{p}/#f", all(kFragment), all(kFragment), all(kFragment)},
      {"an escape that does not decode", "https://127.0.0.1:{p}/%zz", all(kEscape), all(kEscape),
       all(kEscape)},
      {"an escape cut short", "https://127.0.0.1:{p}/nc%2", all(kEscape), all(kEscape),
       all(kEscape)},
      {"http with a query", "http://127.0.0.1:{p}/?q=1", kQuery, kQuery, kHttps},
      {"a host without a scheme, with a fragment", "127.0.0.1:{p}/#f", kWeb, kFragment, kHttps},
      {"javascript", "javascript:alert(1)", kWeb, kWeb, kHttps},
      {"ftp", "ftp://127.0.0.1:{p}/", kWeb, kWeb, kHttps},
      {"a file", "file:///etc/passwd", kWeb, kWeb, kHttps},
      // The web view's rule for Home Assistant: a host without a scheme is reached over http.
      {"a host without a scheme", "127.0.0.1:{p}", kWeb, taken, kHttps},
      {"no server", "https://", all(kNoHost), all(kNoHost), all(kNoHost)},
  };
}

std::string with_port(std::string text, std::uint16_t port) {
  const auto at = text.find("{p}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(port));
  return text;
}

enum class AddressClient { Nextcloud, HomeAssistant, UpdateRun };

// One address field, the doors to it and the client that uses it.
struct AddressField {
  std::string label, key, form_key;
  std::function<std::string&(config::Config&)> value;
  AddressClient client;
  std::optional<std::string> AddressRow::*rule;
  bool root_only;  // a member may not change it: refused before it is judged
};

// Every form of each address field: the judge the service hands to every door, the site's form,
// root's and a member's SetConfig, and the client that sends to it give one verdict, in one set
// of words; what is taken is stored as sent, what is refused changes nothing and leaves the
// machine unsent.
TEST_F(Doors, AnAddressHasOneVerdictAtEveryDoorAndAtItsClient) {
  fakes::FakeNextcloud nextcloud;
  nextcloud.on("*", "*", [](const fakes::FakeRequest&) {
    return fakes::FakeResponse::with_status(207, "<d:multistatus xmlns:d=\"DAV:\"/>");
  });
  fakes::FakeHomeAssistant home_assistant;
  fakes::FakeUpdateServer update_source;
  const std::vector<AddressField> fields = {
      {"Nextcloud-URL", "nextcloud.server_url", "nc_server_url",
       [](config::Config& c) -> std::string& { return c.nextcloud.server_url; },
       AddressClient::Nextcloud, &AddressRow::nextcloud, false},
      {"Home-Assistant-Start-URL", "homeassistant.url", "ha_url",
       [](config::Config& c) -> std::string& { return c.homeassistant.url; },
       AddressClient::HomeAssistant, &AddressRow::home_assistant, false},
      {"Update-Quelle", "update.remote_url", "update_remote_url",
       [](config::Config& c) -> std::string& { return c.update.remote_url; },
       AddressClient::UpdateRun, &AddressRow::update, true},
  };
  auto port_of = [&](AddressClient client) {
    switch (client) {
      case AddressClient::Nextcloud:
        return nextcloud.port();
      case AddressClient::HomeAssistant:
        return home_assistant.port();
      case AddressClient::UpdateRun:
        break;
    }
    return update_source.port();
  };
  const auto client_judges = daemon::client_address_judges();
  for (const AddressRow& row : address_rows()) {
    SCOPED_TRACE(row.what);
    for (const AddressField& field : fields) {
      SCOPED_TRACE(field.key);
      const std::string text = with_port(row.text, port_of(field.client));
      const auto want = (row.*field.rule).transform([&](const std::string& why) {
        return refusal(field.label, field.key, config::quoted_value(text), why);
      });
      auto set = [&](config::Config& c) { field.value(c) = text; };

      // The judge.
      config::Config next;
      set(next);
      EXPECT_EQ(config::config_refusal(next, config::Config{}, {}, client_judges), want);

      // The site's form.
      reset();
      const HttpResult r = post("/settings", field.form_key + "=" + form_encoded(text));
      if (want) {
        EXPECT_TRUE(refuses_with(r, *want)) << r.status << " " << r.body;
        EXPECT_TRUE(unchanged());
      } else {
        EXPECT_EQ(r.status, 303) << r.body;
        config::Config now = stored();
        EXPECT_EQ(field.value(now), text);
      }

      // The socket, as root and as a member.
      for (const bool root : {true, false}) {
        SCOPED_TRACE(root ? "root" : "member");
        reset();
        const auto reply = root ? as_root(set_config(set)) : as_member(set_config(set));
        if (!root && field.root_only) {
          EXPECT_EQ(said(reply), said(error(fmt::format("Zugriff verweigert: „{}“ ändert nur root "
                                                        "oder die Einstellungsseite im Browser.",
                                                        field.key))));
        } else {
          EXPECT_EQ(said(reply), said(want ? error(*want) : ipc::Response(ipc::resp::Ok{})));
        }
        if (want || (!root && field.root_only)) {
          EXPECT_TRUE(unchanged());
        } else {
          config::Config now = stored();
          EXPECT_EQ(field.value(now), text);
        }
      }
    }

    // The clients: what is refused is never sent; what is taken is on its way.
    {
      SCOPED_TRACE("Nextcloud client");
      const std::string text = with_port(row.text, port_of(AddressClient::Nextcloud));
      EXPECT_EQ(nextcloud::parse_server_address(text).has_value(), !row.nextcloud);
      nextcloud::ClientOptions o;
      o.sleep = [](std::chrono::milliseconds) {};
      auto client = nextcloud::client_new(text, 1, o);
      ASSERT_TRUE(client);
      const std::size_t before = nextcloud.request_count();
      nextcloud::Request r;
      r.method = "PROPFIND";
      r.url = nextcloud::webdav_url(**client, "anna", "");
      auto sent = nextcloud::send_with_retry(**client, r);
      if (row.nextcloud) {
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, nextcloud::HttpError::Kind::Builder);
        EXPECT_EQ(nextcloud.request_count(), before);
      } else if (!sent) {
        EXPECT_NE(sent.error().kind, nextcloud::HttpError::Kind::Builder);
      }
    }
    {
      SCOPED_TRACE("Home Assistant client");
      const std::string text = with_port(row.text, port_of(AddressClient::HomeAssistant));
      EXPECT_EQ(homeassistant::parse_server_address(text).has_value(), !row.home_assistant);
      homeassistant::Options o;
      o.connect_timeout = std::chrono::seconds(10);
      const std::size_t before = home_assistant.requests().size();
      auto listed = homeassistant::list_dashboards(text, "kiosk", "geheim", o);
      if (row.home_assistant) {
        ASSERT_FALSE(listed);
        EXPECT_THAT(listed.error(), StartsWith("Ungültige URL: "));
        EXPECT_EQ(home_assistant.requests().size(), before);
      } else if (!listed) {
        EXPECT_THAT(listed.error(), ::testing::Not(StartsWith("Ungültige URL")));
      }
    }
    {
      SCOPED_TRACE("update run");
      const std::string text = with_port(row.text, port_of(AddressClient::UpdateRun));
      EXPECT_EQ(update::parse_remote_address(text).has_value(), !row.update);
      const std::size_t before = update_source.requests().size();
      update::RemoteOptions o;
      o.ca_file = update_source.ca_file().string();
      const auto offer = update::fetch_remote_update(text, "/nonexistent", "0.0.40", {}, o);
      ASSERT_FALSE(offer.fetched.has_value());
      if (row.update) {
        EXPECT_THAT(offer.fetched.error(), StartsWith("Update-Quelle "));
        EXPECT_EQ(update_source.requests().size(), before);
      } else {
        EXPECT_THAT(offer.fetched.error(), ::testing::Not(StartsWith("Update-Quelle ")));
      }
    }
  }
}

// The empty address means none: it is stored without asking any client.
TEST(AddressJudges, NoAddressIsNone) {
  config::Config stored;
  stored.nextcloud.server_url = "https://cloud.example";
  stored.homeassistant.url = "https://ha.example";
  stored.update.remote_url = "https://updates.example";
  config::Config next;
  next.nextcloud.server_url = next.homeassistant.url = next.update.remote_url = "";
  EXPECT_EQ(config::config_refusal(next, stored, {}, daemon::client_address_judges()),
            std::nullopt);
}

// --- holiday dates -------------------------------------------------------------------------

// A holiday's date is stored as the day the rule reads at its start, as YYYY-MM-DD, whichever
// door brings it; what follows the date is not kept. A date without such a day is refused by
// every door in one set of words, which name both forms taken.
TEST_F(Doors, AHolidayDateIsStoredAsTheRuleMeansIt) {
  const std::string both_forms =
      "erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999";
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"2026-12-24", "2026-12-24"},
      {"24.12.2026", "2026-12-24"},
      {"1.5.2026", "2026-05-01"},
      {"+202-01-01", "0202-01-01"},
      {"2025-12-24 junk", "2025-12-24"},
      {"2026-12-24T10:00", "2026-12-24"},
      {"29.2.2024 Schalttag", "2024-02-29"},
      {"2026-02-29", std::nullopt},
      {"31.4.2026", std::nullopt},
      {"24.12.26", std::nullopt},
      {"Heiligabend", std::nullopt},
  };
  for (const auto& [date, day] : rows) {
    SCOPED_TRACE(date);
    const std::string refused =
        refusal("Datum", "holidays.date", config::quoted_value(date), both_forms);
    auto holidays_now = [&] { return stored().holidays; };
    const std::vector<config::Holiday> added =
        day ? std::vector<config::Holiday>{{"Fest", *day, true}} : std::vector<config::Holiday>{};

    reset();
    const HttpResult r = post("/hol-add", "name=Fest&date=" + form_encoded(date));
    if (day) {
      EXPECT_EQ(r.status, 303) << r.body;
      EXPECT_EQ(holidays_now(), added);
    } else {
      EXPECT_TRUE(refuses_with(r, refused)) << r.status << " " << r.body;
      EXPECT_TRUE(unchanged());
    }
    for (const bool root : {true, false}) {
      SCOPED_TRACE(root ? "root" : "member");
      reset();
      const auto request = set_config([&](config::Config& c) {
        c.holidays.push_back({"Fest", date, true});
      });
      const auto reply = root ? as_root(request) : as_member(request);
      EXPECT_EQ(said(reply), said(day ? ipc::Response(ipc::resp::Ok{}) : error(refused)));
      if (day) {
        EXPECT_EQ(holidays_now(), added);
      } else {
        EXPECT_TRUE(unchanged());
      }
    }
  }
}

}  // namespace
}  // namespace korvendal::httpd::test

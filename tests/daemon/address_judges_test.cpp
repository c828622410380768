// An address is stored only when the client that will send to it takes it: the judge the
// service hands to every door asks each client's own parse, and a client's request refuses
// exactly what the judge refuses, before anything leaves the machine. Peers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "config/validate.hpp"
#include "daemon/dispatcher.hpp"
#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fakes/fake_update_server.hpp"
#include "homeassistant/homeassistant.hpp"
#include "nextcloud/client.hpp"
#include "update/remote.hpp"

namespace korvendal::daemon {
namespace {

using ::testing::StartsWith;

const std::string kWeb = "erlaubt sind Adressen mit http:// oder https://";
const std::string kHttps = "erlaubt sind nur Adressen mit https://";
const std::string kPadding = "Leerzeichen am Anfang oder am Ende sind nicht erlaubt";
const std::string kBlank = "Leer- und Steuerzeichen sind in einer Adresse nicht erlaubt";
const std::string kHost = "der Servername ist ungültig";
const std::string kPort = "erlaubt sind die Ports 1 bis 65535";
const std::string kNoHost = "die Adresse nennt keinen Server";

// One address, "{p}" standing for the port of the peer the client talks to, and the rule each
// client refuses it for (none: it takes it).
struct Row {
  std::string what;
  std::string text;
  std::optional<std::string> nextcloud, home_assistant, update;
};

std::vector<Row> rows() {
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

std::string refusal(std::string_view label, std::string_view key, std::string_view value,
                    std::string_view why) {
  return fmt::format("Ungültiger Wert für „{}“ ({}): „{}“ – {}.", label, key, value, why);
}

// The judge the service hands to every door, over one field.
std::optional<std::string> judged(const std::function<void(config::Config&)>& set) {
  config::Config next;
  set(next);
  return config::config_refusal(next, config::Config{}, {}, client_address_judges());
}

TEST(AddressJudges, TheJudgeAndEachClientGiveOneVerdict) {
  fakes::FakeNextcloud nextcloud;
  nextcloud.on("*", "*", [](const fakes::FakeRequest&) {
    return fakes::FakeResponse::with_status(207, "<d:multistatus xmlns:d=\"DAV:\"/>");
  });
  fakes::FakeHomeAssistant home_assistant;
  fakes::FakeUpdateServer update_source;
  const std::uint16_t ha_port = home_assistant.port();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    {
      SCOPED_TRACE("Nextcloud");
      const std::string text = with_port(row.text, nextcloud.port());
      const auto want = row.nextcloud.transform([&](const std::string& why) {
        return refusal("Nextcloud-URL", "nextcloud.server_url", text, why);
      });
      EXPECT_EQ(judged([&](config::Config& c) { c.nextcloud.server_url = text; }), want);
      EXPECT_EQ(nextcloud::parse_server_address(text).has_value(), !want);
      // The request: refused unsent, or on its way (to the fake when it speaks its scheme).
      nextcloud::ClientOptions o;
      o.sleep = [](std::chrono::milliseconds) {};
      auto client = nextcloud::client_new(text, 1, o);
      ASSERT_TRUE(client);
      const std::size_t before = nextcloud.request_count();
      nextcloud::Request r;
      r.method = "PROPFIND";
      r.url = nextcloud::webdav_url(**client, "anna", "");
      auto sent = nextcloud::send_with_retry(**client, r);
      if (want) {
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind, nextcloud::HttpError::Kind::Builder);
        EXPECT_EQ(nextcloud.request_count(), before);
      } else if (!sent) {
        EXPECT_NE(sent.error().kind, nextcloud::HttpError::Kind::Builder);
      }
    }
    {
      SCOPED_TRACE("Home Assistant");
      const std::string text = with_port(row.text, ha_port);
      const auto want = row.home_assistant.transform([&](const std::string& why) {
        return refusal("Home-Assistant-Start-URL", "homeassistant.url", text, why);
      });
      EXPECT_EQ(judged([&](config::Config& c) { c.homeassistant.url = text; }), want);
      EXPECT_EQ(homeassistant::parse_server_address(text).has_value(), !want);
      // A person's typing is trimmed before it is used; what is stored is judged as it is.
      if (!row.home_assistant || *row.home_assistant != kPadding) {
        homeassistant::Options o;
        o.connect_timeout = std::chrono::seconds(10);
        const std::size_t before = home_assistant.requests().size();
        auto listed = homeassistant::list_dashboards(text, "kiosk", "geheim", o);
        if (want) {
          ASSERT_FALSE(listed);
          EXPECT_THAT(listed.error(), StartsWith("Ungültige URL: "));
          EXPECT_EQ(home_assistant.requests().size(), before);
        } else if (!listed) {
          EXPECT_THAT(listed.error(), ::testing::Not(StartsWith("Ungültige URL")));
        }
      }
    }
    {
      SCOPED_TRACE("update source");
      const std::string text = with_port(row.text, update_source.port());
      const auto want = row.update.transform([&](const std::string& why) {
        return refusal("Update-Quelle", "update.remote_url", text, why);
      });
      EXPECT_EQ(judged([&](config::Config& c) { c.update.remote_url = text; }), want);
      EXPECT_EQ(update::parse_remote_address(text).has_value(), !want);
      const std::size_t before = update_source.requests().size();
      update::RemoteOptions o;
      o.ca_file = update_source.ca_file().string();
      const auto offer = update::fetch_remote_update(text, "/nonexistent", "0.0.40", {}, o);
      ASSERT_FALSE(offer.fetched.has_value());
      if (want) {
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
  EXPECT_EQ(config::config_refusal(next, stored, {}, client_address_judges()), std::nullopt);
}

}  // namespace
}  // namespace korvendal::daemon

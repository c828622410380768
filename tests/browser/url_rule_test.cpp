// The address rule of the browser page: what a typed text opens and what the URL line shows.
#include <gtest/gtest.h>

#include "browser/url_rule.hpp"

namespace korvendal::browser {
namespace {

struct Case {
  const char* text;
  const char* opens;  // nullptr: refused
  bool rewritten;
};

TEST(UrlRule, Table) {
  const Case cases[] = {
      // Absolute addresses go as they are; http(s) get "/" for an empty path.
      {"http://127.0.0.1:8123/lovelace/0", "http://127.0.0.1:8123/lovelace/0", false},
      {"https://ha.example:8443", "https://ha.example:8443/", false},
      {"HTTP://HA.Local/x?y=1#z", "http://ha.local/x?y=1#z", false},
      {"http://[::1]:8123/", "http://[::1]:8123/", false},
      // A bare host gets "http://" and is written back.
      {"homeassistant.local", "http://homeassistant.local/", true},
      {"127.0.0.1", "http://127.0.0.1/", true},
      {"127.0.0.1:8123", "http://127.0.0.1:8123/", true},
      {"192.168.1.5:8123", "http://192.168.1.5:8123/", true},
      {"ha.local/dashboard-kiosk", "http://ha.local/dashboard-kiosk", true},
      // Without "scheme://" a name, a colon and a port is a host and its port, never a scheme
      // the engine would refuse without a word.
      {"homeassistant.local:8123", "http://homeassistant.local:8123/", true},
      {"name:8123", "http://name:8123/", true},
      {"localhost:8123/lovelace/0", "http://localhost:8123/lovelace/0", true},
      {"Https://HA.local:8443/x", "https://ha.local:8443/x", false},
      // Only web addresses: other schemes, and "name:text" that is no port, are refused.
      {"about:blank", nullptr, false},
      {"javascript:alert(1)", nullptr, false},
      {"file:///etc/passwd", nullptr, false},
      {"ftp://ha.local/", nullptr, false},
      {"homeassistant.local://x", nullptr, false},
      // No host, relative results and broken hosts are refused.
      {"mein ha", nullptr, false},
      {"http://mein ha/", nullptr, false},
      {"http:///lovelace", nullptr, false},
      {"/lovelace", nullptr, false},
      {"//", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = url_target(QString::fromUtf8(c.text));
    if (c.opens == nullptr) {
      ASSERT_FALSE(r.has_value()) << url_text(r->url).toStdString();
      EXPECT_TRUE(r.error().startsWith(QStringLiteral("Ungültige URL: ")))
          << r.error().toStdString();
      EXPECT_GT(r.error().size(), QStringLiteral("Ungültige URL: ").size());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().toStdString();
    EXPECT_EQ(url_text(r->url).toStdString(), c.opens);
    EXPECT_EQ(r->rewritten, c.rewritten);
  }
}

TEST(UrlRule, AnotherSchemeIsNamedInTheText) {
  const auto r = url_target(QStringLiteral("FTP://ha.local/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QStringLiteral("Ungültige URL: Schema „ftp“ ist nicht http oder https."));
}

TEST(UrlRule, AbsoluteParseNeedsSchemeAndWebHost) {
  EXPECT_TRUE(parse_absolute(QStringLiteral("https://ha.local")).has_value());
  EXPECT_FALSE(parse_absolute(QStringLiteral("ha.local")).has_value());
  EXPECT_FALSE(parse_absolute(QStringLiteral("https:ha.local")).has_value());
  EXPECT_FALSE(parse_absolute(QStringLiteral("")).has_value());
}

}  // namespace
}  // namespace korvendal::browser

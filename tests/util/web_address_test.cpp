// The rule for web-server addresses shared by the browser page and the dashboard list.
#include <gtest/gtest.h>

#include "util/web_address.hpp"

namespace korvendal::util {
namespace {

TEST(WebAddress, Table) {
  const struct {
    const char* text;
    const char* address;  // nullptr: refused
    bool scheme_added;
  } cases[] = {
      {"http://ha.local:8123/x", "http://ha.local:8123/x", false},
      {"HTTPS://HA.local/Pfad", "https://HA.local/Pfad", false},  // only the scheme is lowered
      {"homeassistant.local:8123", "http://homeassistant.local:8123", true},
      {"192.168.1.5:8123/lovelace", "http://192.168.1.5:8123/lovelace", true},
      {"ha", "http://ha", true},
      {"about:blank", "http://about:blank", true},  // no "//": a host and a (bad) port
      {"1http://x", "http://1http://x", true},      // a scheme begins with a letter
      {"", "http://", true},
      {"ftp://ha.local", nullptr, false},
      {"ha.local://x", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = web_address(c.text);
    if (c.address == nullptr) {
      ASSERT_FALSE(r.has_value()) << r->text;
      EXPECT_TRUE(r.error().starts_with("Schema „")) << r.error();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, c.address);
    EXPECT_EQ(r->scheme_added, c.scheme_added);
  }
}

}  // namespace
}  // namespace korvendal::util

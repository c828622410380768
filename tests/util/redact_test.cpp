#include "util/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvendal::util {
namespace {

TEST(RedactUrlPasswords, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"https://cloud.example/remote.php", "https://cloud.example/remote.php"},
      {"https://anna@cloud.example/x", "https://anna@cloud.example/x"},  // no password
      {"https://anna:geheim@cloud.example/x", "https://anna:***@cloud.example/x"},
      {"https://anna:geheim@cloud.example", "https://anna:***@cloud.example"},
      {"http://anna:geh@im@127.0.0.1:8080/?q=1", "http://anna:***@127.0.0.1:8080/?q=1"},
      {"https://:geheim@h", "https://:***@h"},
      {"mail user@host:x", "mail user@host:x"},                  // no address
      {"x https://host/p?u=a:b@c", "x https://host/p?u=a:b@c"},  // "@" beyond the authority
      {"HTTP-Fehler: error sending request for url (https://a:pw1@h1/x) und wss://b:pw2@h2",
       "HTTP-Fehler: error sending request for url (https://a:***@h1/x) und wss://b:***@h2"},
      {"://a:b@c", "://a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_passwords(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvendal::util

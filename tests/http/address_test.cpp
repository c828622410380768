// The parse an address gets before any request is sent to it: libcurl's own parser, the
// program's scheme rule, and server names outside ASCII in their ASCII form whatever the
// locale.
#include "http/address.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>

namespace korvendal::http {
namespace {

TEST(ParseAddress, Table) {
  using F = AddressFault;
  struct Case {
    std::string text;
    Schemes allowed;
    std::optional<F> fault;  // none: taken
    std::string host = {};   // the host as sent, when taken
  };
  const auto web = Schemes::HttpOrHttps;
  const auto tls = Schemes::HttpsOnly;
  const Case cases[] = {
      {"https://cloud.example/nc", web, {}, "cloud.example"},
      {"HTTPS://Cloud.example", web, {}, "Cloud.example"},
      {"http://cloud:8080/nc", web, {}, "cloud"},
      {"http://cloud:8080/nc", tls, F::Scheme},
      {"https://[::1]:8443/", web, {}, "[::1]"},
      {"https://[::ffff:127.0.0.1]/", web, {}, "[::ffff:127.0.0.1]"},
      {"https://[fe80::1%25lo]/", web, {}, "[fe80::1]"},
      {"https://[::1", web, F::Host},
      {"http://[x y]:9565/", web, F::Blank},
      {"https://anna:geheim@cloud.example/", web, {}, "cloud.example"},
      {"https://cloud.example/a%20b/%zz", web, {}, "cloud.example"},
      {"http://ex%41mple.org/", web, {}, "exAmple.org"},
      {"https://bücher.example/", web, {}, "xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example/", web, {}, "xn--bcher-kva.example"},
      {"https://a\u2028b.example/", web, F::Host},
      {"https://\xff.example/", web, F::Host},
      {"https://cloud:1", web, {}, "cloud"},
      {"https://cloud:65535", web, {}, "cloud"},
      {"https://cloud:0", web, F::Port},
      {"https://cloud:65536", web, F::Port},
      {"https://cloud:x", web, F::Port},
      {"https://", web, F::NoHost},
      {"cloud.example", web, F::Scheme},
      {"javascript:alert(1)", web, F::Scheme},
      {"file:///etc/passwd", web, F::Scheme},
      {"ftp://cloud.example", web, F::Scheme},
      {"", web, F::Scheme},
      {" https://cloud.example", web, F::Padding},
      {"https://cloud.example ", web, F::Padding},
      {"https://cloud.example\u00a0", web, F::Padding},
      {"https://cloud.example\r\n", web, F::Padding},
      {"https://cloud\r\n.example", web, F::Blank},
      {"https://cloud.example/a b", web, F::Blank},
      {"https://cloud.example/\x7f", web, F::Blank},
      {"https://cloud.example/\tx", web, F::Blank},
      {"https://cloud.example/%", web, {}, "cloud.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_address(c.text, c.allowed);
    if (c.fault) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().fault, *c.fault);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().words();
      EXPECT_EQ(parsed->host(), c.host);
    }
  }
}

// A base address is judged as the root its request URLs extend: without a server it is none,
// even once its slashes are gone ("https:/remote.php" would name the host "remote.php"); a
// query or a fragment would swallow or drop the paths the requests add, and a "%" that does
// not decode would be sent as it stands.
TEST(ParseBaseAddress, IsJudgedAsTheRootOfItsRequests) {
  using F = AddressFault;
  const auto web = Schemes::HttpOrHttps;
  const std::pair<std::string, std::expected<std::string, F>> cases[] = {
      {"https://cloud.example/nc//", "https://cloud.example/nc"},
      {"http://cloud.example", "http://cloud.example"},
      {"https://", std::unexpected(F::NoHost)},
      {"https:///", std::unexpected(F::NoHost)},
      {"https://cloud.example\r\n", std::unexpected(F::Padding)},
      {" https://cloud.example", std::unexpected(F::Padding)},
      {"https://cloud example", std::unexpected(F::Blank)},
      {"https://cloud.example/?q=1", std::unexpected(F::Query)},
      {"https://cloud.example?", std::unexpected(F::Query)},
      {"https://cloud.example/nc?/", std::unexpected(F::Query)},
      {"https://cloud.example/#f", std::unexpected(F::Fragment)},
      {"https://cloud.example#", std::unexpected(F::Fragment)},
      {"https://cloud.example/#f?q", std::unexpected(F::Fragment)},
      {"https://cloud.example/?q#f", std::unexpected(F::Query)},
      {"https://cloud.example/%zz", std::unexpected(F::Escape)},
      {"https://cloud.example/%", std::unexpected(F::Escape)},
      {"https://cloud.example/a%2", std::unexpected(F::Escape)},
      {"https://cloud.example/a%2/", std::unexpected(F::Escape)},
      {"https://an%zzna@cloud.example", std::unexpected(F::Escape)},
      {"https://cloud.example/a%20b%2F%c3%bc", "https://cloud.example/a%20b%2F%c3%bc"},
      {"https://cloud.example/nc/%2F/", "https://cloud.example/nc/%2F"},
      // What cannot be an address at all is said as that first.
      {"ftp://cloud.example/?q", std::unexpected(F::Scheme)},
      {"https://cloud.example/a b?q", std::unexpected(F::Blank)},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parse_base_address(text, web);
    if (want) {
      ASSERT_TRUE(got.has_value()) << got.error().words();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().fault, want.error());
    }
  }
}

}  // namespace
}  // namespace korvendal::http

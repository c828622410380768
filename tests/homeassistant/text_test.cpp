/*
 * Pins down the pure text functions behind the login: address clean-up, client id, WebSocket
 * address, form encoding and request bodies. The cleaned base address is the starting point, and
 * the client id and the WebSocket address are both derived from it. No server is involved, so the
 * results are compared byte for byte.
 */
#include <gtest/gtest.h>

#include "homeassistant/homeassistant.hpp"
#include "homeassistant/text.hpp"

namespace ha = korvendal::homeassistant;

namespace {

TEST(HaBaseUrl, TrimsUnicodeSpaceThenTrailingSlashes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://ha:8123", "http://ha:8123"},
      {"  http://ha:8123///  ", "http://ha:8123"},
      {"\t\n http://ha:8123/\r\n", "http://ha:8123"},
      {"\u00a0\u3000\u2007http://ha/\u2028\u205f", "http://ha"},  // Unicode White_Space
      {"\u200bhttp://ha/\u200b", "\u200bhttp://ha/\u200b"},       // zero width space is not
      {"https://ha.example/pfad//", "https://ha.example/pfad"},
      {"http://ha/ /", "http://ha/ "},  // slashes only at the very end
      {" /// ", ""},
      {"", ""},
      {"\xff http://ha/ \xff", "\xff http://ha/ \xff"},  // invalid UTF-8 is kept
  };
  for (const auto& c : cases) EXPECT_EQ(ha::base_url(c.in), c.out) << c.in;
}

TEST(HaBaseUrl, ClientIdHasExactlyOneSlash) {
  EXPECT_EQ(ha::client_id(ha::base_url(" http://ha:8123//")), "http://ha:8123/");
  EXPECT_EQ(ha::client_id(ha::base_url("https://h/p/")), "https://h/p/");
}

TEST(HaWebsocketUrl, ReplacesOnlyTheCaseSensitivePrefix) {
  const struct {
    const char* base;
    const char* ws;
  } cases[] = {
      {"https://ha.example:8443", "wss://ha.example:8443/api/websocket"},
      {"http://192.168.1.5:8123", "ws://192.168.1.5:8123/api/websocket"},
      {"http://ha/sub/pfad", "ws://ha/sub/pfad/api/websocket"},
      {"ha.local:8123", "ws://ha.local:8123/api/websocket"},
      {"ha", "ws://ha/api/websocket"},
      {"HTTPS://ha", "ws://HTTPS://ha/api/websocket"},
      {"Http://ha", "ws://Http://ha/api/websocket"},
      {"httpx://ha", "wsx://ha/api/websocket"},
      {"https", "wss/api/websocket"},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::websocket_url(c.base), c.ws) << c.base;
}

TEST(HaFormEncode, EncodesLikeAnHtmlForm) {
  // The two bytes of "é" in UTF-8 are escaped one by one, and a blank becomes a plus sign.
  EXPECT_EQ(ha::form_encode("a b&c=d/é~*-._+%"), "a+b%26c%3Dd%2F%C3%A9%7E*-._%2B%25");
  EXPECT_EQ(ha::form_encode(""), "");
}

TEST(HaBodies, AreByteExactWithKeysInOrder) {
  EXPECT_EQ(ha::login_flow_body("http://ha:8123/"),
            R"({"client_id":"http://ha:8123/","handler":["homeassistant",null],)"
            R"("redirect_uri":"http://ha:8123/"})");
  EXPECT_EQ(ha::credentials_body("http://ha:8123/", "kiosk", "geheim"),
            R"({"client_id":"http://ha:8123/","username":"kiosk","password":"geheim"})");
  // Quote, backslash and line break are escaped, while the umlauts stay as plain UTF-8.
  EXPECT_EQ(ha::credentials_body("c/", " a\"b\\", "pä\nß"),
            R"({"client_id":"c/","username":" a\"b\\","password":"pä\nß"})");
  EXPECT_EQ(ha::token_form("a b/c+d", "http://ha:8123/"),
            "grant_type=authorization_code&code=a+b%2Fc%2Bd&client_id=http%3A%2F%2Fha%3A8123%2F");
}

}  // namespace

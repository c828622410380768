#include "ipc/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ipc/text.hpp"

namespace korvendal::ipc {
namespace {

TEST(SocketPath, FromTheEnvironmentOrTheDefault) {
  EXPECT_EQ(socket_path_from(nullptr), "/run/korvendal.sock");
  EXPECT_EQ(socket_path_from("/tmp/k.sock"), "/tmp/k.sock");
  EXPECT_EQ(socket_path_from(""), "");  // kept: connecting to it then fails
  EXPECT_EQ(socket_path_from("/tmp/\xff.sock"), "/run/korvendal.sock");

  ::setenv("KORVENDAL_SOCKET", "/tmp/other.sock", 1);
  EXPECT_EQ(socket_path(), "/tmp/other.sock");
  ::unsetenv("KORVENDAL_SOCKET");
  EXPECT_EQ(socket_path(), "/run/korvendal.sock");
}

TEST(SocketPath, AnEmptyPathFailsAtConnect) {
  auto r = send_request("", req::Ping{});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  auto too_long = send_request("/tmp/" + std::string(200, 'x'), req::Ping{});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "File name too long (os error 36)");
}

TEST(Utf8, ValidationAndTrim) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"Grüße – „x“", true},
      {"\xf0\x9f\x8e\xb5", true},
      {"\xff", false},
      {"\xc3\x28", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(s), ok) << ::testing::PrintToString(s);
  EXPECT_EQ(trim_unicode_ws(" \t\r\n\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8\n"), "x y");
  EXPECT_EQ(trim_unicode_ws("\xc2\xa0"), "");
  EXPECT_EQ(trim_unicode_ws("ä"), "ä");
}

}  // namespace
}  // namespace korvendal::ipc

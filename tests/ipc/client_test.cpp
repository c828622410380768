#include "ipc/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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
  EXPECT_EQ(r.error(), "Verbindung abgelehnt");
  auto too_long = send_request("/tmp/" + std::string(200, 'x'), req::Ping{});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "Name zu lang für das Dateisystem");
}

}  // namespace
}  // namespace korvendal::ipc

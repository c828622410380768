#include "ipc/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/scoped_env.hpp"

namespace korvendal::ipc {
namespace {

TEST(SocketPath, FromTheEnvironmentOrTheDefault) {
  EXPECT_EQ(socket_path_from(nullptr), "/run/korvendal.sock");
  EXPECT_EQ(socket_path_from("/tmp/k.sock"), "/tmp/k.sock");
  EXPECT_EQ(socket_path_from(""), "");  // kept: connecting to it then fails
  EXPECT_EQ(socket_path_from("/tmp/\xff.sock"), "/run/korvendal.sock");

  {
    const fakes::ScopedEnv other("KORVENDAL_SOCKET", "/tmp/other.sock");
    EXPECT_EQ(socket_path(), "/tmp/other.sock");
  }
  const fakes::ScopedEnv none("KORVENDAL_SOCKET", nullptr);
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

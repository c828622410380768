// What the socket's budget charges for a parsed request.
#include "daemon/footprint.hpp"

#include <gtest/gtest.h>

namespace korvendal::daemon {
namespace {

TEST(RequestFootprint, CountsWhatTheRequestOwns) {
  EXPECT_EQ(request_footprint(ipc::req::Status{}), sizeof(ipc::Request));
  // Short names live inside their string objects; the vector holds those objects.
  ipc::req::Delete many{"/stick", std::vector<std::string>(100'000, "a")};
  EXPECT_GE(request_footprint(many), 100'000 * sizeof(std::string));
  EXPECT_LT(request_footprint(many), 100'000 * sizeof(std::string) + 4096);
  // Longer texts count with their own blocks.
  ipc::req::Delete long_names{"/stick", std::vector<std::string>(1000, std::string(100, 'x'))};
  EXPECT_GE(request_footprint(long_names), 1000 * (sizeof(std::string) + 101));
  // A configuration counts through all its sections.
  config::Config c;
  for (int i = 0; i < 14000; ++i) {
    c.holidays.push_back({"Gedenktag Nummer " + std::to_string(i), "2026-05-01", true});
  }
  c.homeassistant.password = std::string(4096, 'p');
  const std::size_t holidays = 14000 * (sizeof(config::Holiday) + 32);
  EXPECT_GE(request_footprint(ipc::req::SetConfig{c}), holidays + 4096);
}

}  // namespace
}  // namespace korvendal::daemon

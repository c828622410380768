/*
 * Checks how the push endpoint is found in a server's capabilities reply and fetched over HTTP.
 * The parsing test feeds texts straight to the parser; the fixture tests go through a fake server,
 * recording retry pauses instead of sleeping them. In both, a problem yields an empty optional and
 * not an error, so a caller cannot tell a missing app from a failed request.
 */
#include "nextcloud/capabilities.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_nextcloud.hpp"

namespace korvendal::nextcloud {
namespace {

using namespace std::chrono_literals;

TEST(NcCapabilities, EndpointFromTheReply) {
  struct Case {
    std::string text;
    std::optional<std::string> endpoint;
  };
  const std::string ws = "wss://cloud.example/push/ws";
  // A wrong type at any level, such as an array for data or a number for the endpoint, gives
  // nothing. Trailing blanks and line ends are accepted, but any other text after the JSON value
  // voids the whole reply.
  const Case cases[] = {
      {fakes::fake_capabilities_json(ws), ws},
      {fakes::fake_capabilities_json(std::nullopt), std::nullopt},  // app not installed
      {R"({"ocs":{"data":{"capabilities":{"notify_push":{"endpoints":{"websocket":"x"}}}}}} )"
       "\r\n",
       "x"},
      {R"({"ocs":{"data":{"capabilities":{"notify_push":{"endpoints":{"websocket":null}}}}}})",
       std::nullopt},
      {R"({"ocs":{"data":{"capabilities":{"notify_push":{"endpoints":{"websocket":5}}}}}})",
       std::nullopt},
      {R"({"ocs":{"data":[{"capabilities":{}}]}})", std::nullopt},
      {R"({"ocs":"data"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      // A repeated member: the later one counts.
      {R"({"ocs":{"data":{"capabilities":{"notify_push":{"endpoints":{"websocket":"a","websocket":"b"}}}}}})",
       "b"},
      // Not one JSON value: nothing, even with the endpoint in it.
      {fakes::fake_capabilities_json(ws) + " x", std::nullopt},
      {fakes::fake_capabilities_json(ws).substr(1), std::nullopt},
      {"<html>Wartungsmodus</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(push_endpoint_from_capabilities(c.text), c.endpoint) << c.text;
}

class NcCapabilitiesFake : public ::testing::Test {
 protected:
  // The callback captures the fixture, so clients built with these options must not outlive the
  // test. The vector gathers the pauses of all calls made in one test.
  ClientOptions options() {
    ClientOptions o;
    o.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    return o;
  }
  fakes::FakeNextcloud nc_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(NcCapabilitiesFake, RequestAndEndpoint) {
  fakes::serve_capabilities(nc_, "anna", "pw", "wss://cloud.example/push/ws");
  // The address ends in two slashes, and the target checked below must still start with just one.
  EXPECT_EQ(fetch_push_endpoint(nc_.base_url() + "//", "anna", "pw", 3, options()),
            "wss://cloud.example/push/ws");
  const auto requests = nc_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ocs/v2.php/cloud/capabilities?format=json");
  EXPECT_EQ(requests[0].header("OCS-APIRequest"), "true");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].basic_auth(), (std::pair<std::string, std::string>{"anna", "pw"}));
}

// Four causes are tried in turn: a refused login, a body that does not parse, a status that is not
// retried, and an address that is no URL.
TEST_F(NcCapabilitiesFake, FailuresGiveNothing) {
  fakes::serve_capabilities(nc_, "anna", "pw", "wss://cloud.example/push/ws");
  // Wrong app password: 401, one request only.
  EXPECT_EQ(fetch_push_endpoint(nc_.base_url(), "anna", "falsch", 3, options()), std::nullopt);
  EXPECT_EQ(nc_.request_count(), 1u);
  // A body that is not the capabilities document.
  nc_.script("GET", fakes::kFakeCapabilities, {fakes::FakeResponse::with_status(200, "OK")});
  EXPECT_EQ(fetch_push_endpoint(nc_.base_url(), "anna", "pw", 3, options()), std::nullopt);
  nc_.script("GET", fakes::kFakeCapabilities, {fakes::FakeResponse::with_status(500)});
  EXPECT_EQ(fetch_push_endpoint(nc_.base_url(), "anna", "pw", 3, options()), std::nullopt);
  // Covers the three server replies above together: neither the 401, the unreadable body nor the
  // 500 led to a pause.
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(fetch_push_endpoint("kein Server", "anna", "pw", 3, options()), std::nullopt);
}

TEST_F(NcCapabilitiesFake, RetriedUnderTheRule) {
  fakes::serve_capabilities(nc_, "anna", "pw", "wss://cloud.example/push/ws");
  // Scripted replies are used up before the standing answer set above. Three 503s cost 500 ms, 1 s
  // and 2 s, and the fourth request then gets the endpoint.
  nc_.script("GET", fakes::kFakeCapabilities,
             {fakes::FakeResponse::with_status(503), fakes::FakeResponse::with_status(503),
              fakes::FakeResponse::with_status(503)});
  EXPECT_EQ(fetch_push_endpoint(nc_.base_url(), "anna", "pw", 3, options()),
            "wss://cloud.example/push/ws");
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s}));
}

}  // namespace
}  // namespace korvendal::nextcloud

#pragma once
// Shared bits of the tests that talk to the fake Home Assistant.
#include <chrono>
#include <string>
#include <thread>

#include "fakes/fake_homeassistant.hpp"
#include "homeassistant/homeassistant.hpp"
#include "support/wait.hpp"

namespace hatest {

namespace ha = korvendal::homeassistant;
namespace fakes = korvendal::fakes;
using namespace std::chrono_literals;

// Generous limits for answers that come; short ones where a test waits for silence.
inline ha::Options options(std::chrono::milliseconds wait = 10'000ms) {
  ha::Options o;
  o.connect_timeout = 10'000ms;
  o.request_timeout = wait;
  o.wait_timeout = wait;
  return o;
}

inline std::string timeout_text() {
  return std::string(ha::kTimeoutText);
}

// Waits (bounded) until the fake has seen `n` WebSocket sessions end.
inline bool wait_ws_ended(const fakes::FakeHomeAssistant& fake, int n) {
  return korvendal::testing::eventually([&] { return fake.ws_sessions_ended() >= n; });
}

}  // namespace hatest

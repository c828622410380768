#pragma once
// Time limits and trust settings of one Home Assistant call.
#include <chrono>
#include <string>
#include <string_view>

namespace korvendal::homeassistant {

struct Options {
  // TCP connect plus TLS (and, for the WebSocket, its opening handshake).
  std::chrono::milliseconds connect_timeout{30'000};
  // One HTTP request from sending to the last byte of the reply.
  std::chrono::milliseconds request_timeout{60'000};
  // One WebSocket step: a send, or a whole wait (greeting, verdict, answer),
  // however many unrelated frames arrive meanwhile.
  std::chrono::milliseconds wait_timeout{60'000};
  // PEM trust anchors used in place of the system store; empty: the system store.
  std::string ca_pem;
};

// Reported when a time limit above expires.
inline constexpr std::string_view kTimeoutText = "Zeitüberschreitung – keine Antwort vom Server.";

}  // namespace korvendal::homeassistant

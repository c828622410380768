#pragma once
// The notify_push discovery thread of the window: up to three attempts, 5 s apart, to get the
// WebSocket endpoint from the server's capabilities, each with the configuration read afresh;
// with an endpoint it runs the push client in the same thread for the rest of the process.
// Standard-error lines: "notify_push aktiv: {}", "notify_push: Endpoint nicht gefunden
// (Versuch {})", "notify_push nicht verfügbar – nutze Polling-Fallback.".
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "nextcloud/client.hpp"
#include "push/channel.hpp"
#include "push/client.hpp"

namespace korvendal::push {

inline constexpr int kDiscoveryAttempts = 3;
inline constexpr std::chrono::milliseconds kDiscoveryPause{5000};

struct DiscoveryOptions {
  // The window's own configuration file; default: load_config of config_path(). An error means
  // the defaults, which have no app password.
  std::function<std::expected<config::Config, std::string>()> load_config;
  nextcloud::ClientOptions client;
  PushClientOptions push;  // its `sleep` and `log` serve the discovery too
  // Nothing in the window sets it; tests do, to end the push client.
  std::shared_ptr<std::atomic<bool>> stop;
};

// The thread body. Ends silently without an app password or with a blank server URL.
void push_discovery_thread(ReloadSender reload, DiscoveryOptions options);

}  // namespace korvendal::push

/*
 * Looks for the push endpoint a few times and, once it is found, runs the push client in the same
 * thread. Each round loads the configuration, checks that there is login data and asks the server;
 * a failed round is logged and followed by a pause. After the last one the fallback line is logged
 * and the thread ends.
 */
#include "push/discovery.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "nextcloud/capabilities.hpp"
#include "util/redact.hpp"
#include "util/unicode.hpp"

namespace korvendal::push {

void push_discovery_thread(ReloadSender reload, DiscoveryOptions options) {
  const LineSink log = options.push.log ? options.push.log : LineSink(&write_stderr_line);
  const auto sleep = options.push.sleep ? options.push.sleep : [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  auto stop = options.stop ? options.stop : std::make_shared<std::atomic<bool>>(false);
  try {
    for (int attempt = 1; attempt <= kDiscoveryAttempts; ++attempt) {
      auto loaded =
          options.load_config ? options.load_config() : config::load_config(config::config_path());
      config::Config config = loaded ? std::move(*loaded) : config::Config::defaults();
      const auto& nc = config.nextcloud;
      // Missing login data ends the thread at once instead of using up an attempt, so a password
      // saved later is not noticed here.
      if (!nc.app_password) return;
      if (util::trim(nc.server_url).empty()) return;
      auto endpoint = nextcloud::fetch_push_endpoint(nc.server_url, nc.username, *nc.app_password,
                                                     config.concurrency_limit, options.client);
      if (endpoint) {
        // Must come before the move below, which takes the endpoint's text; only the log gets the
        // redacted form.
        log("notify_push aktiv: " + util::redact_url_passwords(*endpoint));
        push_thread(std::move(*endpoint), nc.username, *nc.app_password, stop, reload,
                    options.push);
        return;
      }
      log(fmt::format("notify_push: Endpoint nicht gefunden (Versuch {})", attempt));
      sleep(kDiscoveryPause);
    }
    log("notify_push nicht verfügbar – nutze Polling-Fallback.");
  } catch (...) {
    log("notify_push: Runtime-Fehler");
  }
}

}  // namespace korvendal::push

// The settings site joined to the service: its view of the shared state.
#include <boost/asio/io_context.hpp>

#include <string>

#include "config/config.hpp"
#include "daemon/arms.hpp"
#include "daemon/server.hpp"
#include "daemon/site_link.hpp"
#include "httpd/server.hpp"
#include "httpd/state.hpp"

namespace korvendal::daemon {

// The returned function captures nothing: what it needs comes in through `site`, and the callbacks
// it builds hold their own shared pointers or copies, so they keep working after `site` is gone.
std::function<void(boost::asio::io_context& io, HttpsSite site)> real_https_site() {
  return [](boost::asio::io_context& io, HttpsSite site) {
    const std::shared_ptr<DaemonState>& state = site.state;
    httpd::ServiceLink link;
    // Copies the status while the lock is held, so the caller gets a snapshot and holds no lock
    // afterwards.
    link.copy_status = [status = state->copy_status] {
      auto lock = status->lock();
      return *lock;
    };
    link.recent_log = [log = state->log](std::size_t n) {
      std::vector<httpd::LogLine> lines;
      for (auto& e : log.newest_first(n)) {
        lines.push_back({e.ts, e.level, std::move(e.message)});
      }
      return lines;
    };
    link.log = [log = state->log](httpd::LogLevel level, std::string message) {
      log.push(level, std::move(message));
    };
    // The folder passed in is ignored, and without a fill function the call does nothing.
    link.start_cache_fill = [fill = site.start_cache_fill](const std::filesystem::path&) {
      if (fill) fill();
    };
    link.config_lock = state->config_lock;
    link.config_checks = std::move(site.config_checks);
    link.prepare_cache_folder = std::move(site.prepare_cache_folder);
    // Has to come before `link` is moved into the web state below. Capturing `state` keeps it
    // alive for as long as the callback exists.
    link_site_to_modules(link, site.services, [state](const std::string& mountpoint) {
      return arms::copy_runs_on(*state, mountpoint);
    });
    auto web = httpd::WebState::create(state->version, state->config_path, std::move(link));
    httpd::SiteListen listen;
    listen.port = site.port;
    // The port a default-constructed config carries, whatever `site.port` says.
    listen.fallback = config::Config{}.https_port;
    httpd::start_site(io.get_executor(), std::move(listen), std::move(site.cert_pem),
                      std::move(site.key_pem), std::move(web));
  };
}

}  // namespace korvendal::daemon

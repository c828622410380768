#pragma once
// The service as `--daemon` starts it, in-process, with its real site on a port of the test's
// choosing and its socket in a temporary folder: both doors to one configuration.
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "daemon/server.hpp"
#include "fake_world.hpp"
#include "fakes/scoped_env.hpp"
#include "harness.hpp"
#include "site_harness.hpp"
#include "support/wait.hpp"

namespace korvendal::httpd::test {

inline void fake_program(const std::filesystem::path& dir, const std::string& name,
                         const std::string& body) {
  const std::filesystem::path p = dir / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// The service with its real site on `port` (whatever config.json says, which may not be read),
// its programs (firewall-cmd, systemctl) faked first on PATH for as long as it lives.
struct SiteService {
  explicit SiteService(const std::filesystem::path& dir)
      : h(dir), bin(dir / "bin"), path(fakes::ScopedEnv::path_first(bin)) {
    std::filesystem::create_directories(bin);
    fake_program(bin, "firewall-cmd", "exit 0");
    fake_program(bin, "systemctl", "exit 0");
  }
  SiteService(const std::filesystem::path& dir, std::uint16_t port) : SiteService(dir) {
    started = start(port);
  }
  ~SiteService() {
    if (!stopped) h.stop();
  }
  // Starts the service; `adjust` changes its options first.
  std::optional<std::string> start(std::uint16_t port,
                                   const std::function<void(daemon::Options&)>& adjust = {}) {
    daemon::Options o;
    o.services = world.services();
    o.start_watcher = false;
    o.start_scheduler = false;
    o.hooks.start_https = [port, real = daemon::real_https_site()](boost::asio::io_context& io,
                                                                   daemon::HttpsSite site) {
      site.port = port;
      real(io, std::move(site));
    };
    if (adjust) adjust(o);
    return h.start(std::move(o));
  }
  std::string stop() {
    stopped = true;
    return h.stop();
  }
  daemon::testing::FakeWorld world;
  daemon::testing::Harness h;
  std::filesystem::path bin;
  fakes::ScopedEnv path;
  std::optional<std::string> started;
  bool stopped = false;
};

inline bool site_up(Client& client) {
  return korvendal::testing::eventually(
      [&] {
        try {
          return client.get("/healthz").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      korvendal::testing::kPatience, std::chrono::milliseconds(25));
}

}  // namespace korvendal::httpd::test

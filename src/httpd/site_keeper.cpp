// The site as the service runs it: the stored port kept, a fallback port while another
// program holds it, each port opened in the firewall once it serves.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "httpd/async.hpp"
#include "httpd/firewall.hpp"
#include "httpd/listener.hpp"
#include "httpd/server.hpp"
#include "util/asio_error.hpp"

namespace korvendal::httpd {

using util::error_text;

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void site_log(const WebState& state, LogLevel level, std::string message) {
  if (state.link.log) state.link.log(level, std::move(message));
}

// The site as the service runs it: on the stored port, or, while another program holds
// that, on the fallback port, trying the stored one again until it is free. All of its
// acceptors live on one strand.
class SiteKeeper : public std::enable_shared_from_this<SiteKeeper> {
 public:
  SiteKeeper(asio::any_io_executor executor, SiteListen listen, asio::ip::address_v4 address,
             SharedServing serving, std::shared_ptr<WebState> state)
      : strand_(asio::make_strand(std::move(executor))),
        listen_(std::move(listen)),
        address_(address),
        serving_(std::move(serving)),
        state_(std::move(state)) {}

  // The first attempt, before the service goes on: blocking, on the caller's thread.
  void first_attempt() {
    if (try_wanted(/*at_start=*/true)) return;
    asio::co_spawn(strand_, retry(shared_from_this()), asio::detached);
  }

 private:
  // True once the stored port serves.
  bool try_wanted(bool at_start) {
    auto bound = listen_on(strand_, address_, listen_.port);
    if (bound) {
      if (spare_) {
        spare_->close();  // ends its accept loop; its open connections finish on their own
        spare_.reset();
        site_log(*state_, LogLevel::Info,
                 fmt::format("WebUI/HTTPS: Port {} ist wieder frei, Ersatzport {} geschlossen",
                             listen_.port, listen_.fallback));
      }
      serve_on(*bound, listen_.port, at_start, /*main=*/true);
      return true;
    }
    const bool may_fall_back = listen_.fallback != 0 && listen_.fallback != listen_.port;
    if (may_fall_back && !spare_) {
      if (auto spare = listen_on(strand_, address_, listen_.fallback)) {
        spare_ = *spare;
        serve_on(spare_, listen_.fallback, at_start, /*main=*/false);
      }
    }
    // The first failure, then once an hour while it lasts (or when the reason changes).
    const std::string reason = error_text(bound.error());
    if (failures_ % kAttemptsPerHour == 0 || reason != last_reason_) {
      const std::string text =
          spare_ ? fmt::format(
                       "HTTPS-Port {} nicht nutzbar: {} – die Einstellungsseite nutzt Port {} und "
                       "versucht Port {} jede Minute erneut.",
                       listen_.port, reason, listen_.fallback, listen_.port)
                 : fmt::format("HTTPS-Port {} nicht nutzbar: {} – neuer Versuch jede Minute.",
                               listen_.port, reason);
      print_line(text);
      site_log(*state_, LogLevel::Warn, text);
    }
    last_reason_ = reason;
    ++failures_;
    return false;
  }

  // Announces a bound port and starts accepting on it. At the start the firewall runs
  // before the service goes on; later on the blocking pool.
  void serve_on(Acceptor acceptor, std::uint16_t port, bool at_start, bool main) {
    print_line(fmt::format("korvendal: WebUI/Status auf https://{}:{}/ (selbstsigniert)",
                           listen_.address, port));
    site_log(*state_, LogLevel::Info, fmt::format("WebUI/HTTPS aktiv auf Port {}", port));
    asio::co_spawn(strand_, accept(acceptor, serving_, strand_.get_inner_executor(), main),
                   asio::detached);
    auto open_port = [state = state_, port] {
      const auto outcome = firewall_open_port(port, state->link.run_program);
      log_firewall_outcome(outcome, port, state->link.log);
    };
    if (at_start) {
      open_port();
    } else {
      asio::post(state_->pools().blocking, std::move(open_port));
    }
  }

  static Task<void> accept(Acceptor acceptor, SharedServing serving, asio::any_io_executor io,
                           bool main) {
    std::string reason;
    try {
      reason = co_await accept_loop(std::move(acceptor), std::move(serving), std::move(io));
    } catch (const std::exception& e) {
      reason = e.what();
    }
    // The fallback port ends when the stored port serves again: no end to report.
    if (main) print_line(fmt::format("HTTPS-Server beendet: {}", reason));
  }

  static Task<void> retry(std::shared_ptr<SiteKeeper> self) {
    do {
      co_await sleep_for(self->listen_.retry_every);
    } while (!self->try_wanted(/*at_start=*/false));
  }

  static constexpr std::uint64_t kAttemptsPerHour = 60;
  asio::strand<asio::any_io_executor> strand_;
  const SiteListen listen_;
  const asio::ip::address_v4 address_;
  const SharedServing serving_;
  const std::shared_ptr<WebState> state_;
  Acceptor spare_;  // the fallback port while the stored one is taken
  std::uint64_t failures_ = 0;
  std::string last_reason_;
};

}  // namespace

void start_site(boost::asio::any_io_executor executor, SiteListen listen, std::string cert_pem,
                std::string key_pem, std::shared_ptr<WebState> state) {
  auto fail = [&state](const std::string& reason) {
    print_line(fmt::format("HTTPS-Server beendet: {}", reason));
    site_log(*state, LogLevel::Error, fmt::format("HTTPS-Server beendet: {}", reason));
  };
  ServerConfig config;
  config.address = listen.address;
  config.cert_pem = std::move(cert_pem);
  config.key_pem = std::move(key_pem);
  auto serving = make_site_serving(config, state);
  if (!serving) return fail(serving.error());
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(listen.address, ec);
  if (ec) return fail(fmt::format("ungültige Adresse {}", listen.address));
  auto keeper = std::make_shared<SiteKeeper>(executor, std::move(listen), address,
                                             std::move(*serving), state);
  keeper->first_attempt();
}

}  // namespace korvendal::httpd

// The site as the service starts it, on a stored port that another program holds: over
// real TLS on 127.0.0.1, with a fake firewall-cmd and a short retry period.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "httpd/async.hpp"
#include "httpd/server.hpp"
#include "site_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace korvendal::httpd;
using namespace korvendal::httpd::test;
using namespace std::chrono_literals;

namespace {

// A listening TCP socket on 127.0.0.1 that holds its port until closed: the other program.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { release(); }
  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t free_port() {
  PortHolder h;
  return h.port();
}

bool serves(std::uint16_t port, const fs::path& ca) {
  try {
    Client c(port, ca);
    return c.get("/healthz").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

using korvendal::testing::eventually;

// The service side: a temp folder with certificate and fake firewall-cmd, the site's state
// and an io_context on two threads.
class SitePort : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    fs::create_directories(dir / "bin");
    make_certificate(dir);
    write_file(dir / "bin" / "firewall-cmd",
               "#!/bin/sh\necho \"$*\" >> '" + (dir / "firewall.log").string() +
                   "'\n"
                   "case \"$1\" in --query-port=*) exit 1;; esac\nexit 0\n");
    ::chmod((dir / "bin" / "firewall-cmd").c_str(), 0755);
    ServiceLink link = service.link();
    link.run_program = [bin = (dir / "bin").string()](std::string_view program,
                                                      const std::vector<std::string>& args) {
      korvendal::util::RunOptions options;
      options.search_path = bin;
      return korvendal::util::run_process(program, args, options);
    };
    state = WebState::create("0.0.40", dir / "config.json", std::move(link));
  }
  void TearDown() override {
    state->pools().blocking.join();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    state.reset();
  }
  // Starts the site and returns what it wrote to standard error until it returned.
  std::string start(SiteListen listen) {
    ::testing::internal::CaptureStderr();
    start_site(io.get_executor(), std::move(listen), read_file(dir / "cert.pem"),
               read_file(dir / "key.pem"), state);
    std::string err = ::testing::internal::GetCapturedStderr();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    return err;
  }
  std::vector<std::string> log_with(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : service.log()) {
      if (l.message.find(needle) != std::string::npos) out.push_back(l.message);
    }
    return out;
  }
  fs::path ca() const { return dir / "cert.pem"; }

  korvendal::testing::TempDir tmp;
  fs::path dir;  // tmp's
  FakeService service;
  std::shared_ptr<WebState> state;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

TEST_F(SitePort, AFreeStoredPortServesAtOnceAndIsAnnouncedOnce) {
  const std::uint16_t port = free_port();
  SiteListen l;
  l.address = "127.0.0.1";
  l.port = port;
  l.fallback = free_port();
  const std::string err = start(l);
  EXPECT_EQ(err, fmt::format("korvendal: WebUI/Status auf https://127.0.0.1:{}/ (selbstsigniert)\n",
                             port));
  EXPECT_TRUE(serves(port, ca()));
  EXPECT_FALSE(serves(l.fallback, ca()));
  EXPECT_EQ(log_with("WebUI/HTTPS aktiv auf Port"),
            std::vector<std::string>{fmt::format("WebUI/HTTPS aktiv auf Port {}", port)});
  EXPECT_EQ(read_file(dir / "firewall.log"),
            fmt::format("--state\n--query-port={}/tcp\n--add-port={}/tcp\n--permanent "
                        "--add-port={}/tcp\n",
                        port, port, port));
}

TEST_F(SitePort, ATakenStoredPortFallsBackAndIsTakenOnceFree) {
  PortHolder other;
  const std::uint16_t fallback = free_port();
  SiteListen l;
  l.address = "127.0.0.1";
  l.port = other.port();
  l.fallback = fallback;
  l.retry_every = 100ms;
  const std::string err = start(l);
  const std::string refusal = fmt::format(
      "HTTPS-Port {0} nicht nutzbar: der Port wird bereits von einem anderen Programm verwendet "
      "– die Einstellungsseite nutzt Port {1} und versucht Port {0} jede Minute "
      "erneut.",
      other.port(), fallback);
  // Announced is only the port that really serves.
  EXPECT_EQ(err, fmt::format("korvendal: WebUI/Status auf https://127.0.0.1:{}/ (selbstsigniert)\n"
                             "{}\n",
                             fallback, refusal));
  EXPECT_TRUE(serves(fallback, ca()));
  EXPECT_EQ(log_with("nicht nutzbar"), std::vector<std::string>{refusal});
  EXPECT_EQ(log_with("WebUI/HTTPS aktiv auf Port"),
            std::vector<std::string>{fmt::format("WebUI/HTTPS aktiv auf Port {}", fallback)});

  // Retries go on without a line each: some of them (each 100 ms) pass, and nothing more is
  // written, which is what is tested.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(log_with("nicht nutzbar").size(), 1u);

  // Once the other program lets go, the stored port serves and the fallback is closed.
  other.release();
  ASSERT_TRUE(eventually([&] { return serves(l.port, ca()); }));
  EXPECT_TRUE(eventually([&] { return !serves(fallback, ca()); }));
  EXPECT_EQ(log_with("WebUI/HTTPS aktiv auf Port"),
            (std::vector<std::string>{fmt::format("WebUI/HTTPS aktiv auf Port {}", fallback),
                                      fmt::format("WebUI/HTTPS aktiv auf Port {}", l.port)}));
  EXPECT_EQ(
      log_with("wieder frei"),
      std::vector<std::string>{fmt::format(
          "WebUI/HTTPS: Port {} ist wieder frei, Ersatzport {} geschlossen", l.port, fallback)});
  ASSERT_TRUE(eventually([&] {
    return read_file(dir / "firewall.log").find(fmt::format("--query-port={}/tcp", l.port)) !=
           std::string::npos;
  }));
}

TEST_F(SitePort, ATakenPortWithoutAFallbackServesOnceFree) {
  // The stored port is the fallback itself (the default port taken): nothing else to serve.
  PortHolder other;
  SiteListen l;
  l.address = "127.0.0.1";
  l.port = other.port();
  l.fallback = other.port();
  l.retry_every = 100ms;
  const std::string err = start(l);
  const std::string refusal = fmt::format(
      "HTTPS-Port {} nicht nutzbar: der Port wird bereits von einem anderen Programm verwendet "
      "– neuer Versuch jede Minute.",
      l.port);
  EXPECT_EQ(err, refusal + "\n");
  EXPECT_TRUE(log_with("WebUI/HTTPS aktiv").empty());
  other.release();
  ASSERT_TRUE(eventually([&] { return serves(l.port, ca()); }));
  EXPECT_EQ(log_with("WebUI/HTTPS aktiv auf Port"),
            std::vector<std::string>{fmt::format("WebUI/HTTPS aktiv auf Port {}", l.port)});
  EXPECT_EQ(log_with("nicht nutzbar").size(), 1u);
}

}  // namespace

// The settings site under floods of unauthenticated request bodies: 256 TLS clients from 32
// loopback addresses each send a POST head announcing a 1 MiB form body, then all of it but
// the last byte, and stall. Measured: the service's resident memory above its idle figure
// while the flood lasts (past the 10 s body time-out), and the time until the right
// password from another address gets its 200. Once with heads that carry no credentials,
// once with wrong ones (those cost a password check each).
//
// The service is the real `korvendal --daemon`, run as root in private mount and network
// namespaces (tests/daemon/ns-daemon.sh); this program joins the service's network
// namespace, so every connection stays inside it. Bounded: 256 clients per flood, each
// for at most 14 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "ipc/client.hpp"
#include "spawn.hpp"
#include "tls_peer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using korvendal::httpd::test::TlsPeer;

constexpr char kPassword[] = "richtig";
constexpr std::uint16_t kPort = 18443;
constexpr int kClients = 256;
constexpr int kAddresses = 32;
constexpr std::size_t kBody = 1u << 20;

pid_t g_daemon = -1;
std::string g_socket;

// "VmRSS" or "VmHWM" of the service in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/" + std::to_string(g_daemon) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

// Starts the peak (VmHWM) anew from the current resident size.
void reset_peak() {
  std::ofstream("/proc/" + std::to_string(g_daemon) + "/clear_refs") << "5";
}

bool join_service_network() {
  const std::string own = fs::read_symlink("/proc/self/ns/net");
  const std::string path = "/proc/" + std::to_string(g_daemon) + "/ns/net";
  // The wrapper unshares before it runs the service.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    const auto theirs = fs::read_symlink(path, ec);
    if (!ec && theirs.string() != own) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
      ::close(fd);
      // Loopback starts down in a new namespace.
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
      if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
      ifr.ifr_flags |= IFF_UP;
      const bool up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
      ::close(s);
      return up;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Login {
  bool ok = false;
  double ms = 0;
};

// The right password from `from`, with a user name not used before (so it is checked).
Login right_login(const std::string& from, const std::string& user) {
  const auto start = Clock::now();
  Login out;
  auto peer = TlsPeer::open(kPort, from);
  if (peer &&
      peer->send(korvendal::httpd::test::guess_request("/status", user + ":" + kPassword))) {
    const auto head = peer->read_head(10s);
    out.ok = head && head->starts_with("HTTP/1.1 200");
  }
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return out;
}

void flood(benchmark::State& state, bool with_credentials) {
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);
    const long idle = status_kib("VmRSS:");
    reset_peak();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0}, sent{0}, answered{0};
    const std::string body(kBody - 1, 'a');
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        auto peer = TlsPeer::open(kPort, fmt::format("127.0.0.{}", 1 + i % kAddresses));
        if (!peer) return;
        ++opened;
        std::string head = fmt::format(
            "POST /settings HTTP/1.1\r\nHost: localhost\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n",
            kBody);
        if (with_credentials) {
          head += "Authorization: Basic " +
                  korvendal::httpd::test::base64(fmt::format("admin:falsch-{}", i)) + "\r\n";
        }
        head += "\r\n";
        if (peer->send(head) && peer->send(body)) ++sent;
        const auto answer = peer->read_head(12s);
        if (answer && !answer->starts_with("HTTP/1.1 200")) ++answered;
        // Stall until the flood ends.
        while (!stop && Clock::now() - start < 14s) std::this_thread::sleep_for(50ms);
      });
    }
    // Resident memory every 100 ms while the flood lasts; the right password once the
    // flood is under way.
    long highest = 0;
    std::optional<Login> login;
    while (Clock::now() - start < 13s) {
      highest = std::max(highest, status_kib("VmRSS:"));
      if (!login && Clock::now() - start > 2s) {
        login = right_login("127.0.0.200", with_credentials ? "andere" : "zweite");
      }
      std::this_thread::sleep_for(100ms);
    }
    const long peak = status_kib("VmHWM:");
    stop = true;
    for (auto& c : clients) c.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["clients_open"] = opened.load();
    state.counters["bodies_sent"] = sent.load();
    state.counters["refused"] = answered.load();
    state.counters["idle_rss_mib"] = static_cast<double>(idle) / 1024.0;
    state.counters["above_idle_sampled_mib"] = static_cast<double>(highest - idle) / 1024.0;
    state.counters["above_idle_peak_mib"] = static_cast<double>(peak - idle) / 1024.0;
    state.counters["right_login_ok"] = login && login->ok;
    state.counters["right_login_ms"] = login ? login->ms : -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    fmt::print(stderr, "bench_site_floods: needs root for private namespaces\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &files);
  const fs::path dir = korvendal::bench::service_folder("site");
  g_socket = (dir / "k.sock").string();
  korvendal::config::Config config;
  config.https_port = kPort;
  config.passwords.https_hash = *korvendal::config::hash_password(kPassword);
  if (!korvendal::config::save_config(config, dir / "etc" / "config.json")) return 1;
  g_daemon = korvendal::bench::spawn_service(dir, g_socket);
  if (!join_service_network()) {
    fmt::print(stderr, "bench_site_floods: cannot join the service's network namespace\n");
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = TlsPeer::open(kPort, "127.0.0.1") != nullptr;
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) {
    fmt::print(stderr, "bench_site_floods: the site did not come up\n");
    return 1;
  }
  // One login before the idle figure, so that the first check's memory is part of it.
  (void)right_login("127.0.0.250", "erste");

  benchmark::RegisterBenchmark("Site/256-stalled-1MiB-bodies/no-credentials",
                               [](benchmark::State& s) { flood(s, false); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("Site/256-stalled-1MiB-bodies/wrong-credentials",
                               [](benchmark::State& s) { flood(s, true); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();

  korvendal::ipc::send_request(g_socket, korvendal::ipc::req::Shutdown{});
  ::waitpid(g_daemon, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchmark::Shutdown();
  return 0;
}

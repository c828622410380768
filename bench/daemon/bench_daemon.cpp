// The service's socket under load: `Status` round trips from 1 and from 64 concurrent
// clients against a persistent epoll echo server on a Unix socket (one thread, written
// here, in a process of its own), measured in the same run; and the resident memory of the
// idle service after start-up, right after 50,000 requests (one connection each) and after
// a minute of rest.
//
// The service is the real `korvendal --daemon`, run as root in a private mount namespace
// (tests/daemon/ns-daemon.sh) so that nothing of the machine's /etc, /var/cache or /run
// is touched.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.hpp"
#include "spawn.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_daemon_socket;
std::string g_echo_socket;
pid_t g_daemon_pid = -1;

// The reference: accepts, reads what comes and writes it back, all on one thread with
// epoll; never forks. Runs in a child process until it is killed.
[[noreturn]] void echo_server(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    ::_exit(1);
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::array<epoll_event, 256> events;
  char buf[8192];
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ::close(fd);  // also leaves the epoll set
        continue;
      }
      // Replies are a few bytes: the socket buffer takes them whole.
      (void)::send(fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
  }
}

// One exchange as the client does it: connect, one line out, one line back, close.
bool echo_round_trip(const std::string& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string reply;
  char buf[8192];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.back() == '\n') break;
  }
  ::close(fd);
  return ok && reply == line;
}

bool status_round_trip() {
  auto r = korvendal::ipc::send_request(g_daemon_socket, korvendal::ipc::req::Status{});
  return r && std::holds_alternative<korvendal::ipc::resp::Status>(*r);
}

bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs `clients` threads of `per_client` exchanges each; sets median and 99th percentile
// of the single exchanges in microseconds and the exchanges per second.
void run_clients(benchmark::State& state, int clients, const std::function<bool()>& exchange) {
  constexpr int kPerClient = 200;
  std::vector<double> all;
  double seconds = 0;
  std::int64_t failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    std::atomic<std::int64_t> failed{0};
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = per[static_cast<std::size_t>(c)];
        mine.reserve(kPerClient);
        for (int i = 0; i < kPerClient; ++i) {
          const auto t0 = Clock::now();
          if (!exchange()) ++failed;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    failures += failed;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["exchanges_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["failures"] = static_cast<double>(failures);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    fmt::print(stderr, "bench_daemon: needs root for a private mount namespace\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = korvendal::bench::service_folder("daemon");
  g_daemon_socket = (dir / "k.sock").string();
  g_echo_socket = (dir / "echo.sock").string();
  g_daemon_pid = korvendal::bench::spawn_service(dir, g_daemon_socket);
  const pid_t echo_pid = ::fork();
  if (echo_pid == 0) echo_server(g_echo_socket);
  const std::string line = "\"Status\"\n";
  if (!wait_for(status_round_trip) ||
      !wait_for([&] { return echo_round_trip(g_echo_socket, line); })) {
    fmt::print(stderr, "bench_daemon: service or echo server did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_idle = rss_kib(g_daemon_pid);

  for (int clients : {1, 64}) {
    benchmark::RegisterBenchmark(
        fmt::format("Status/korvendal/clients:{}", clients).c_str(),
        [clients](benchmark::State& s) { run_clients(s, clients, status_round_trip); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(
        fmt::format("Status/epoll-echo/clients:{}", clients).c_str(),
        [clients, line](benchmark::State& s) {
          run_clients(s, clients, [&] { return echo_round_trip(g_echo_socket, line); });
        })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();

  // Memory: right after 50,000 more requests (one connection each), then after each
  // 10 s of rest up to a minute.
  for (int i = 0; i < 50'000; ++i) status_round_trip();
  const long rss_loaded = rss_kib(g_daemon_pid);
  std::vector<long> rested;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    rested.push_back(rss_kib(g_daemon_pid));
  }
  fmt::print(
      "resident memory of the service: {} KiB idle after start-up, {} KiB right after "
      "50,000 further requests, then every 10 s of rest: {}\n",
      rss_idle, rss_loaded, fmt::join(rested, " "));

  korvendal::ipc::send_request(g_daemon_socket, korvendal::ipc::req::Shutdown{});
  ::kill(echo_pid, SIGTERM);
  ::waitpid(g_daemon_pid, nullptr, 0);
  ::waitpid(echo_pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchmark::Shutdown();
  return 0;
}

// How the service's socket serves a fresh client while others misbehave: the time of a
// `Status` round trip (one new connection each) during 64 clients that hold unfinished
// request lines of 1 MiB and keep trickling, and during 256 clients that send thousands of
// requests at once and never read a reply; the time of `ListUsb` during 200 parallel
// `SetPassword` requests; and the resident memory of the service while each flood is on,
// and every 10 s for a minute after 1,000 clients with unfinished 1 MiB lines have gone.
// With a configuration of about 900 KiB (14,000 holidays): the same round trip and the
// service's peak resident memory while 256 members ask for it and never read the reply and
// 256 complete request lines of 1 MiB arrive, and while 64 members ask for it in a loop; and the
// peak above idle while 64 members each send three `Delete` lines of 1 MiB naming the empty name
// on a stick (every name refused), against the socket's budget of 48 MiB.
// Members are real uids: child processes as nobody with the socket's group.
//
// The service is the real `korvendal --daemon`, run as root in a private mount namespace
// (tests/daemon/ns-daemon.sh) with its socket in a temporary folder; every client is a
// connection to that socket, and every flood is bounded in count and time.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "ipc/client.hpp"
#include "spawn.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string g_socket;
pid_t g_daemon = -1;

// A blocking connection to the service with 5 s send and receive time-outs, or -1.
int connect_service() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, g_socket.data(), g_socket.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends as much of `bytes` as the service takes within the time-out.
void send_some(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

long rss_kib() {
  std::ifstream in("/proc/" + std::to_string(g_daemon) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool ask(const korvendal::ipc::Request& request) {
  auto r = korvendal::ipc::send_request(g_socket, request, 10s);
  return r && !std::holds_alternative<korvendal::ipc::resp::Error>(*r);
}

bool ask_status() {
  return ask(korvendal::ipc::req::Status{});
}

// Times `count` exchanges (or as many as fit until `until` says stop) and reports median,
// 99th percentile and longest in milliseconds, failures and the service's resident memory.
void measure(benchmark::State& state, const std::function<bool()>& exchange, int count,
             const std::function<bool()>& until = {}) {
  std::vector<double> ms;
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count || (until && !until()); ++i) {
    if (until && until()) break;
    const auto t0 = Clock::now();
    if (!exchange()) ++failures;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(10ms);
  }
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  if (ms.empty()) ms.push_back(0);
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[static_cast<std::size_t>(0.9 * static_cast<double>(ms.size() - 1))];
  state.counters["p99_ms"] =
      ms[static_cast<std::size_t>(0.99 * static_cast<double>(ms.size() - 1))];
  state.counters["max_ms"] = ms.back();
  state.counters["failures"] = failures;
  state.counters["rss_mib"] = static_cast<double>(rss_kib()) / 1024.0;
}

void trickling_lines(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int> fds;
    const std::string partial((1u << 20) - 4096, 'x');
    for (int i = 0; i < 64; ++i) {
      const int fd = connect_service();
      if (fd < 0) continue;
      send_some(fd, partial);
      fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (!stop) {
        for (int fd : fds) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(50ms);
      }
    });
    measure(state, ask_status, 100);
    stop = true;
    trickle.join();
    close_all(fds);
  }
}

void clients_that_never_read(benchmark::State& state) {
  for (auto _ : state) {
    std::string lines;
    for (int i = 0; i < 4000; ++i) lines += "\"Status\"\n";
    std::vector<int> fds;
    for (int i = 0; i < 256; ++i) {
      const int fd = connect_service();
      if (fd < 0) continue;
      send_some(fd, lines);
      fds.push_back(fd);
    }
    measure(state, ask_status, 100);
    close_all(fds);
  }
}

void parallel_password_changes(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> left{200};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i) {
      clients.emplace_back([&, i] {
        (void)korvendal::ipc::send_request(
            g_socket, korvendal::ipc::req::SetPassword{true, "bench-" + std::to_string(i)}, 60s);
        --left;
      });
    }
    measure(
        state, [] { return ask(korvendal::ipc::req::ListUsb{}); }, 20,
        [&] { return left.load() == 0; });
    for (auto& t : clients) t.join();
  }
}

// The socket's group as the service sees it (an overlay over its /etc adds it where the
// machine has none), and the user its members run as.
gid_t g_group = 4711;
constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as a member of the socket's group and reports on `done`
// when it returned; the child keeps what it opened until it is killed. Its pid.
pid_t as_member(int done, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(1, &g_group) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(1);
    }
    body();
    (void)!::write(done, "x", 1);
    for (;;) ::pause();
  }
  return pid;
}

void wait_done(int fd, std::chrono::seconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) > 0) {
    char c;
    (void)!::read(fd, &c, 1);
  }
}

void end(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The service's peak resident memory since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/" + std::to_string(g_daemon) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::stol(line.substr(6))) / 1024;
  }
  return -1;
}

// Starts the peak anew once what earlier floods freed went back to the system.
void reset_peak_rss() {
  std::this_thread::sleep_for(3s);
  std::ofstream("/proc/" + std::to_string(g_daemon) + "/clear_refs") << "5";
}

// A complete `Delete` line of 1 MiB of names one character long: it parses into many
// times its size.
std::string delete_line() {
  std::string line = R"({"Delete":{"root":"/nirgends","names":["a")";
  while (line.size() + 8 < (1u << 20)) line += R"(,"a")";
  return line + "]}}\n";
}

void deaf_config_readers_and_complete_lines(benchmark::State& state) {
  const std::string line = delete_line();
  for (auto _ : state) {
    reset_peak_rss();
    int ready[2];
    if (::pipe(ready) != 0) return;
    // 256 members ask for the configuration and never read.
    const pid_t deaf = as_member(ready[1], [] {
      for (int i = 0; i < 256; ++i) {
        const int fd = connect_service();
        if (fd >= 0) send_some(fd, "\"GetConfig\"\n");
      }
    });
    wait_done(ready[0], 30s);
    // 256 more send a complete line of 1 MiB each while the Status requests are timed.
    const pid_t lines = as_member(ready[1], [&line] {
      for (int i = 0; i < 256; ++i) {
        const int fd = connect_service();
        if (fd >= 0) send_some(fd, line);
      }
    });
    measure(state, ask_status, 200);
    wait_done(ready[0], 60s);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    end(lines);
    end(deaf);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// Where the service's mount table shows a vfat stick (a folder of the bench).
constexpr const char* kStick = "/run/media/korvendal/sdb1";

// A complete `Delete` line of 1 MiB naming the empty name on the stick again and again.
std::string empty_names_delete_line() {
  std::string line = fmt::format(R"({{"Delete":{{"root":"{}","names":["")", kStick);
  while (line.size() + 8 < (1u << 20)) line += R"(,"")";
  return line + "]}}\n";
}

void members_deleting_empty_names(benchmark::State& state) {
  const std::string line = empty_names_delete_line();
  for (auto _ : state) {
    reset_peak_rss();
    const double idle = static_cast<double>(rss_kib()) / 1024;
    int ready[2];
    if (::pipe(ready) != 0) return;
    const auto start = Clock::now();
    // 64 members, each sending the line three times, one connection after the other, each
    // reading its reply.
    const pid_t members = as_member(ready[1], [&line] {
      std::vector<std::thread> clients;
      for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&line] {
          for (int round = 0; round < 3; ++round) {
            const int fd = connect_service();
            if (fd < 0) continue;
            send_some(fd, line);
            char buf[65536];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
              if (std::memchr(buf, '\n', sizeof buf) != nullptr) break;
            }
            ::close(fd);
          }
        });
      }
      for (auto& t : clients) t.join();
    });
    wait_done(ready[0], 120s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["idle_rss_mib"] = idle;
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["peak_above_idle_mib"] = peak_rss_mib() - idle;
    end(members);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

void looping_config_readers(benchmark::State& state) {
  for (auto _ : state) {
    reset_peak_rss();
    int ready[2];
    if (::pipe(ready) != 0) return;
    // 64 members ask for the configuration again and again, for at most 30 s.
    const pid_t loop = as_member(ready[1], [] {
      std::vector<std::thread> clients;
      const auto until = Clock::now() + 30s;
      for (int i = 0; i < 64; ++i) {
        clients.emplace_back([until] {
          while (Clock::now() < until) (void)ask(korvendal::ipc::req::GetConfig{});
        });
      }
      for (auto& t : clients) t.join();
    });
    std::this_thread::sleep_for(500ms);
    measure(state, ask_status, 200);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    end(loop);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0) {
    fmt::print(stderr, "bench_socket_floods: needs root for a private mount namespace\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{4096, 4096};
  ::setrlimit(RLIMIT_NOFILE, &files);
  const fs::path dir = korvendal::bench::service_folder("floods");
  g_socket = (dir / "k.sock").string();
  // Members reach the socket; the service's /etc knows their group.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  if (const group* known = ::getgrnam("korvendal")) {
    g_group = known->gr_gid;
  } else {
    fs::create_directories(dir / "ovl" / "upper");
    fs::copy_file("/etc/group", dir / "ovl" / "upper" / "group");
    std::ofstream(dir / "ovl" / "upper" / "group", std::ios::app)
        << "korvendal:x:" << g_group << ":\n";
  }
  // A configuration of about 900 KiB: 14,000 holidays.
  korvendal::config::Config config;
  config.cache.fill_interval_hours = 0;
  config.auto_mount = false;
  // A stick: its folder under the service's /run/media, and the line of its mount table.
  fs::create_directories(dir / "media" / "korvendal" / "sdb1");
  std::ofstream(dir / "mounts") << "/dev/sdb1 " << kStick << " vfat rw,nosuid,nodev 0 0\n";
  for (int i = 0; i < 14000; ++i) {
    config.holidays.push_back({"Gedenktag Nummer " + std::to_string(i), "2026-05-01", true});
  }
  if (!korvendal::config::save_config(config, dir / "etc" / "config.json")) return 1;
  g_daemon = korvendal::bench::spawn_service(dir, g_socket);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = ask_status();
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) {
    fmt::print(stderr, "bench_socket_floods: the service did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const long at_start = rss_kib();

  for (auto [name, fn] :
       {std::pair{"Status/during:64-trickling-1MiB-lines", &trickling_lines},
        std::pair{"Status/during:256-clients-that-never-read", &clients_that_never_read},
        std::pair{"ListUsb/during:200-parallel-SetPassword", &parallel_password_changes},
        std::pair{"Status/during:256-members-GetConfig-never-read+256-complete-1MiB-lines",
                  &deaf_config_readers_and_complete_lines},
        std::pair{"Status/during:64-members-looping-GetConfig", &looping_config_readers},
        std::pair{"Memory/during:64-members-x3-1MiB-Delete-lines-of-empty-names-on-a-stick",
                  &members_deleting_empty_names}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();

  // Memory: 1,000 clients each leave an unfinished line of 1 MiB and go; then every 10 s
  // for a minute.
  const long before = rss_kib();
  std::vector<int> fds;
  const std::string partial(1u << 20, 'x');
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_service();
    if (fd < 0) continue;
    send_some(fd, partial);
    fds.push_back(fd);
  }
  const long held = rss_kib();
  close_all(fds);
  std::vector<long> after;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(10s);
    after.push_back(rss_kib());
  }
  fmt::print(
      "resident memory of the service (KiB): {} after start-up, {} after the floods above, {} "
      "with 1,000 unfinished 1 MiB lines sent, then every 10 s after they were closed: {}\n",
      at_start, before, held, fmt::join(after, " "));

  korvendal::ipc::send_request(g_socket, korvendal::ipc::req::Shutdown{});
  ::waitpid(g_daemon, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchmark::Shutdown();
  return 0;
}

// How late each of the service's two event loops turns while the machine is busy: a timer of
// 10 ms on the site's runtime and one on the socket's runtime record how late each firing
// comes (p50, p99, p99.9 and the maximum), while
//   - stress-ng --cpu 30 --io 4 --vm 2 --vm-bytes 1G loads the machine (--no-load: without),
//   - rounds of a cache fill from rclone's WebDAV server (an event of 256 MiB changed on the
//     server each round, 1 GiB more in the first) and a verified copy of a 1 GiB event onto a
//     folder standing for a stick (on KV_BENCH_STICK, default /dev/shm) go on,
//   - the window's requests arrive: `Status` every 400 ms, `ListUsb` every 5 s,
//   - the settings site is asked for `/status` with the password every second,
//   - a stand-in for systemd reads the service's notifications (watchdog of 2 s); with
//     --systemd-pause S it stops reading for S seconds from 10 s on, as systemd does while it
//     reloads on a busy machine.
// The service is the real start-up of `--daemon` in this process (the tests' harness) with its
// folders below KV_BENCH_DIR (default /var/tmp), in a network namespace of its own, so that
// nothing of the machine's /etc, /run, /var/cache or its ports is touched. Run as root.
//
//   bench_loop_gaps [--seconds N] [--no-load] [--systemd-pause S]
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "../../tests/daemon/harness.hpp"
#include "../../tests/daemon/stick_machine.hpp"
#include "config/config.hpp"
#include "daemon/server.hpp"
#include "daemon/services_real.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "ipc/client.hpp"
#include "site_harness.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvendal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = 10ms;
constexpr char kPassword[] = "probe";
constexpr char kEventType[] = "Gottesdienste";
constexpr char kCopied[] = "Gottesdienste/2024-03-10 Abend";
constexpr int kCopiedFiles = 8;
constexpr std::size_t kCopiedFileSize = std::size_t{128} << 20;  // 1 GiB in all
constexpr int kFilledFiles = 4;
constexpr std::size_t kFilledFileSize = std::size_t{64} << 20;  // 256 MiB a round

// Durations seen by one recorder; each is pushed by one thread at a time.
struct Samples {
  std::mutex mutex;
  std::vector<Clock::duration> values;
  void add(Clock::duration d) {
    std::lock_guard lock(mutex);
    values.push_back(d);
  }
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void print_row(const std::string& name, Samples& s) {
  std::lock_guard lock(s.mutex);
  auto v = s.values;
  if (v.empty()) {
    fmt::print("| {} | 0 | – | – | – | – |\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  fmt::print("| {} | {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} |\n", name, v.size(), ms(at(0.5)),
             ms(at(0.99)), ms(at(0.999)), ms(v.back()));
}

// Fires every 10 ms on the runtime it runs on and records how late each firing came.
asio::awaitable<void> tick(Samples& late, const std::atomic<bool>& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now() + kTick;
  while (!done) {
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto now = Clock::now();
    late.add(now - due);
    due = now + kTick;
  }
}

void write_pattern(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::size_t done = 0; done < size; done += block.size() * sizeof(std::uint64_t)) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
  }
  if (!out) throw std::runtime_error("write " + p.string());
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A network namespace of this process with its loopback up: the site's listener on 0.0.0.0 and
// rclone's stay off the machine's network and ports.
bool private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// systemd's side of sd_notify: reads every message and notes when each watchdog ping came.
class NotifyReader {
 public:
  NotifyReader(const fs::path& path, Clock::duration pause) : pause_(pause) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind " + path.string());
    }
    thread_ = std::thread([this] { read(); });
  }
  ~NotifyReader() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  Samples intervals;  // between two watchdog pings
  std::atomic<int> ready{0};

 private:
  void read() {
    std::optional<Clock::time_point> last;
    const auto pause_from = Clock::now() + 10s;
    while (!done_) {
      if (const auto now = Clock::now(); now >= pause_from && now < pause_from + pause_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string_view message(buf, static_cast<std::size_t>(n));
      const auto now = Clock::now();
      if (message == "READY=1") ++ready;
      if (message != "WATCHDOG=1") continue;
      if (last) intervals.add(now - *last);
      last = now;
    }
  }
  Clock::duration pause_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The load, in a process group of its own so that it ends with all its workers.
class Load {
 public:
  explicit Load(int seconds) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string timeout = fmt::format("{}s", seconds);
      ::execlp("stress-ng", "stress-ng", "--cpu", "30", "--io", "4", "--vm", "2", "--vm-bytes",
               "1G", "--timeout", timeout.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Load() {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Whether a line starting with `prefix` was logged after the line `mark`.
bool logged_after(const daemon::DaemonState& state, std::string_view mark,
                  std::string_view prefix) {
  const auto entries = state.log.entries();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const auto& e) { return e.message == mark; });
  return std::any_of(it, entries.end(),
                     [&](const auto& e) { return e.message.starts_with(prefix); });
}

fs::path folder(const char* variable, const char* fallback, const std::string& name) {
  const char* base = std::getenv(variable);
  std::string pattern = fs::path(base && *base ? base : fallback) / (name + "-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  return pattern;
}

struct Cleanup {
  fs::path dir;
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The whole run in `dir` (disk) and `stick_dir` (the stick's machine); what it measured on
// standard output.
int probe(const fs::path& dir, const fs::path& stick_dir, int seconds, bool load, int pause) {
  // Stand-ins for the programs the site runs (firewall-cmd, systemctl), first on PATH.
  const fs::path stubs = dir / "stubs";
  for (const char* program : {"firewall-cmd", "systemctl"}) {
    write_text(stubs / program, "#!/bin/sh\nexit 0\n");
    fs::permissions(stubs / program, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (stubs.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  fmt::print(stderr, "Veranstaltung mit {} × {} MiB schreiben …\n", kCopiedFiles,
             kCopiedFileSize >> 20);
  const fs::path dav = dir / "dav";
  write_text(dav / kCopied / "Abend.json", "{}");
  for (int i = 0; i < kCopiedFiles; ++i) {
    write_pattern(dav / kCopied / fmt::format("{:02} Teil.mp3", i + 1), kCopiedFileSize,
                  static_cast<unsigned>(i));
  }
  auto server = fakes::RcloneWebdav::start(dav.string(), "kiosk", "app-pw");
  if (!server) {
    fmt::print(stderr, "rclone: {}\n", server.error());
    return 1;
  }

  daemon::testing::StickMachine machine(stick_dir);
  machine.add_disk("sdb", true, {"sdb1"});
  const fs::path stick = machine.media / "sdb1";
  fs::create_directories(stick);
  machine.add_mount("/dev/sdb1", stick.string());

  // What the probes on the runtimes and the clients record; they outlive the service.
  Samples site_late;
  Samples socket_late;
  Samples status_trips;
  Samples site_trips;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  daemon::testing::Harness h(dir);
  {
    config::Config c;
    c.nextcloud.server_url = (*server)->base_url();
    c.nextcloud.username = "kiosk";
    c.nextcloud.app_password = "app-pw";
    c.event_types.push_back(
        {kEventType, std::string("/") + kEventType + "/", "", config::ViewMode::Month});
    c.cache.upper_limit_bytes = std::uint64_t{1} << 40;
    c.cache.lower_limit_bytes = std::uint64_t{1} << 39;
    c.verify_checksum = true;
    c.auto_mount = false;
    c.https_port = 28443;
    c.passwords.https_hash = httpd::test::cheap_hash(kPassword);
    if (auto stored = h.store_config(c, dir / "cache"); !stored) {
      fmt::print(stderr, "config: {}\n", stored.error());
      return 1;
    }
  }

  NotifyReader notify(dir / "notify.sock", std::chrono::seconds(pause));
  ::setenv("NOTIFY_SOCKET", (dir / "notify.sock").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);

  daemon::Options o;
  o.services = std::make_shared<daemon::RealModules>(machine.host);
  o.hooks.start_https = daemon::real_https_site();
  // What `--daemon` takes on this machine.
  o.io_threads = std::min(8u, std::max(2u, std::thread::hardware_concurrency()));
  o.blocking_threads = 16;
  o.on_runtimes = [&](asio::io_context& site, asio::io_context& socket) {
    asio::co_spawn(site, tick(site_late, done), asio::detached);
    asio::co_spawn(socket, tick(socket_late, done), asio::detached);
  };
  if (auto failed = h.start(std::move(o))) {
    fmt::print(stderr, "service: {}\n", *failed);
    return 1;
  }

  std::optional<Load> stress;
  if (load) stress.emplace(seconds + 600);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);

  // The window's requests, and the settings site's status page with the password.
  std::jthread window([&] {
    auto next_list = Clock::now();
    while (!done) {
      const auto t0 = Clock::now();
      auto r = ipc::send_request(h.socket_path, ipc::req::Status{}, 60s);
      if (!r || !std::holds_alternative<ipc::resp::Status>(*r)) ++failures;
      status_trips.add(Clock::now() - t0);
      if (Clock::now() >= next_list) {
        next_list += 5s;
        auto listed = ipc::send_request(h.socket_path, ipc::req::ListUsb{}, 60s);
        if (!listed) ++failures;
      }
      std::this_thread::sleep_until(t0 + 400ms);
    }
  });
  std::jthread browser([&] {
    const fs::path ca = fs::path(h.state->config_path).parent_path() / "cert.pem";
    httpd::test::Client client(28443, ca);
    while (!done) {
      const auto t0 = Clock::now();
      try {
        if (client.get("/status", std::string("admin:") + kPassword).status != 200) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
      site_trips.add(Clock::now() - t0);
      std::this_thread::sleep_until(t0 + 1s);
    }
  });
  // However the rounds end, the clients stop before what they use goes.
  struct Stop {
    std::atomic<bool>& done;
    ~Stop() { done = true; }
  } stop{done};

  // Rounds of a fill and a copy until the time is up (at least one round). The filled event
  // changes on the server each round, so the fill fetches it again in place.
  const std::string filled_event = fmt::format("{}/2024-04-07 Morgen", kEventType);
  write_text(dav / filled_event / "Morgen.json", "{}");
  int rounds = 0;
  int copy_failures = 0;
  while (rounds == 0 || Clock::now() < end) {
    ++rounds;
    for (int i = 0; i < kFilledFiles; ++i) {
      const fs::path file = dav / filled_event / fmt::format("{:02} Teil.mp3", i + 1);
      write_pattern(file, kFilledFileSize, static_cast<unsigned>(100 * rounds + i));
    }
    const std::string mark = fmt::format("Messung: Runde {}", rounds);
    h.state->log.info(mark);
    auto filled = ipc::send_request(h.socket_path, ipc::req::FillCache{}, 60s);
    const std::string album = fmt::format("Runde {}", rounds);
    auto copied = ipc::send_request(
        h.socket_path, ipc::req::CopyEvent{kCopied, stick.string(), album, false}, 60s);
    if (!filled || !copied || !std::holds_alternative<ipc::resp::Ok>(*copied)) {
      fmt::print(stderr, "round {} not started\n", rounds);
      ++copy_failures;
      break;
    }
    for (;;) {
      std::this_thread::sleep_for(500ms);
      auto s = ipc::send_request(h.socket_path, ipc::req::Status{}, 60s);
      if (!s) continue;
      const auto* st = std::get_if<ipc::resp::Status>(&*s);
      if (st && !st->status.active && logged_after(*h.state, mark, "Cache-Füllung fertig")) {
        if (!st->status.current.starts_with("Fertig: ")) ++copy_failures;
        break;
      }
    }
    std::error_code ec;
    fs::remove_all(stick / album, ec);
    fmt::print(stderr, "Runde {} nach {:.0f} s\n", rounds,
               std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  window.join();
  browser.join();
  stress.reset();
  h.stop();

  fmt::print(
      "\n{:.0f} s, {} round(s) of fill and verified copy, {}{}, {} failed request(s), {} "
      "failed copies\n\n",
      elapsed, rounds,
      load ? "beside stress-ng --cpu 30 --io 4 --vm 2 --vm-bytes 1G" : "without load",
      pause ? fmt::format(", systemd not reading for {} s", pause) : "", failures.load(),
      copy_failures);
  fmt::print("| ms | count | p50 | p99 | p99.9 | max |\n|---|---|---|---|---|---|\n");
  print_row("site loop: timer late", site_late);
  print_row("socket loop: timer late", socket_late);
  print_row("watchdog: between pings (2 s watchdog)", notify.intervals);
  print_row("window: Status round trip", status_trips);
  print_row("site: GET /status round trip", site_trips);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 180;
  bool load = true;
  int pause = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-load") {
      load = false;
    } else if (a == "--systemd-pause" && i + 1 < argc) {
      pause = std::max(0, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "Verwendung: {} [--seconds N] [--no-load] [--systemd-pause S]\n", argv[0]);
      return 2;
    }
  }
  if (::geteuid() != 0 || !private_network()) {
    fmt::print(stderr, "needs root: the service runs in a network namespace of its own\n");
    return 1;
  }
  try {
    Cleanup dir{folder("KV_BENCH_DIR", "/var/tmp", "kv-bench-loops")};
    Cleanup stick{folder("KV_BENCH_STICK", "/dev/shm", "kv-bench-loops-stick")};
    return probe(dir.dir, stick.dir, seconds, load, pause);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}

// The settings site under load.
//
// 1. Requests per second over TLS with keep-alive from 16 connections: authenticated
//    GET /status with the credential cache, the same without it (Argon2 with the
//    production cost on every request), and GET /healthz, in the same run.
// 2. The service's `Status` round trip over its Unix socket, idle and while 32 clients
//    keep sending wrong passwords to the site (the real service start-up in-process).
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "../../tests/daemon/fake_world.hpp"
#include "../../tests/daemon/harness.hpp"
#include "config/config.hpp"
#include "daemon/server.hpp"
#include "ipc/client.hpp"
#include "site_harness.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace korvendal;
using httpd::test::Client;
using httpd::test::SiteHarness;
using httpd::test::SiteHarnessOptions;

// Two setups run inside this process. The first drives site harnesses over TLS from 16 threads and
// times each batch by hand, from starting the threads to joining the last one. The second starts a
// whole service in a temporary directory and times status requests over its socket, first alone
// and then while 32 threads send it failing logins. Harnesses and service are function-local
// statics, built on first use before the timed loop and shared by later benchmarks.
constexpr char kPassword[] = "richtig";
constexpr int kConnections = 16;

// Both harnesses are built on the first call, whichever one is asked for, and live until the
// program ends. Later calls only choose between them, so the credential cache keeps its content
// from one benchmark to the next.
SiteHarness& site(bool cache) {
  auto make = [](bool c) {
    SiteHarnessOptions o;
    o.password = kPassword;
    o.production_hash = true;
    o.site.credential_cache = c;
    o.io_threads = 4;
    return std::make_unique<SiteHarness>(o);
  };
  static std::unique_ptr<SiteHarness> with_cache = make(true);
  static std::unique_ptr<SiteHarness> without_cache = make(false);
  return cache ? *with_cache : *without_cache;
}

// Each of 16 threads sends `per_connection` requests on its own kept-alive connection.
void load(benchmark::State& state, const std::string& target, bool auth, bool cache,
          int per_connection) {
  SiteHarness& s = site(cache);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(s.client());
    clients.back()->get("/healthz");  // connect and shake hands outside the measurement
  }
  std::int64_t total = 0;
  double seconds = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run. Each
      // thread uses only clients[i], so the clients need no lock.
      threads.emplace_back([&, i] {
        for (int n = 0; n < per_connection; ++n) {
          // Every connection logs in under its own user name, u0 to u15, with the same password.
          const auto r = auth ? clients[i]->get(target, fmt::format("u{}:{}", i, kPassword))
                              : clients[i]->get(target);
          // A wrong status does not stop the run; it shows up in the failures counter, which
          // should be read together with the rate.
          if (r.status != 200) failures.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    // One pass adds 16 × 200 = 3200 requests, or 16 × 4 = 64 in the uncached case.
    total += std::int64_t{kConnections} * per_connection;
  }
  state.counters["requests_per_s"] = static_cast<double>(total) / seconds;
  state.counters["failures"] = failures.load();
}

void BM_Healthz(benchmark::State& state) {
  load(state, "/healthz", false, true, 200);
}
void BM_StatusCached(benchmark::State& state) {
  load(state, "/status", true, true, 200);
}
void BM_StatusUncached(benchmark::State& state) {
  load(state, "/status", true, false, 4);
}

// The fixed pass count bounds the load: five passes make 16000 requests here, three make 192 in
// the uncached case.
BENCHMARK(BM_Healthz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusCached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusUncached)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The real service start (socket, certificate, settings site) in this process.
struct Service {
  Service() : harness(dir.path()) {
    // No firewall is touched: firewall-cmd is a fake that says firewalld is not running.
    fs::create_directories(dir.path() / "bin");
    std::ofstream(dir.path() / "bin" / "firewall-cmd") << "#!/bin/sh\nexit 1\n";
    // A file written through ofstream is not executable, so the script needs the owner's execute
    // bit before it can be run from PATH.
    fs::permissions(dir.path() / "bin" / "firewall-cmd", fs::perms::owner_all);
    ::setenv("PATH", (dir.path() / "bin").string().append(":").append(std::getenv("PATH")).c_str(),
             1);
    port = free_port();
    config::Config c;
    c.https_port = port;
    c.passwords.https_hash = *config::hash_password(kPassword);
    fs::create_directories(dir.path() / "etc");
    // The configuration with port and password hash has to be on disk before the harness starts
    // the service.
    if (!config::save_config(c, dir.path() / "etc" / "config.json")) std::abort();
    daemon::Options o;
    o.services = world.services();
    o.hooks.start_https = daemon::real_https_site();
    o.start_watcher = false;
    o.start_scheduler = false;
    // A value returned from start is the error text; an empty one means the service has started.
    if (auto e = harness.start(std::move(o))) {
      fmt::print(stderr, "service: {}\n", *e);
      std::abort();
    }
    // Waits up to 500 × 10 ms = 5 s for the certificate, since the clients of the wrong-password
    // benchmark are given its path.
    for (int i = 0; i < 500 && !fs::exists(dir.path() / "etc" / "cert.pem"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Service() { harness.stop(); }
  // The order matters: harness is constructed from the path of dir, so dir comes first, and as
  // members are destroyed in reverse, the directory outlives the harness.
  daemon::testing::TempDir dir;
  daemon::testing::FakeWorld world;
  daemon::testing::Harness harness;
  std::uint16_t port = 0;
};

Service& service() {
  static Service s;
  return s;
}

void status_round_trips(benchmark::State& state) {
  Service& s = service();
  for (auto _ : state) {
    auto r = ipc::send_request(s.harness.socket_path, ipc::req::Status{});
    // Both a failed request and an answer of another kind mark the benchmark as failed.
    if (!r || !std::holds_alternative<ipc::resp::Status>(*r)) state.SkipWithError("no Status");
  }
}

void BM_SocketStatusIdle(benchmark::State& state) {
  status_round_trips(state);
}

void BM_SocketStatusDuringWrongPasswords(benchmark::State& state) {
  Service& s = service();
  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0};
  std::atomic<long> refused{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 32; ++i) {
    attackers.emplace_back([&, i] {
      Client c(s.port, s.dir.path() / "etc" / "cert.pem");
      while (!stop.load()) {
        try {
          // The shared count changes the password as attempts go on, while the user name stays
          // fixed for each thread.
          const auto r = c.get("/status", fmt::format("u{}:falsch{}", i, attempts.load()));
          attempts.fetch_add(1);
          if (r.status == 401) refused.fetch_add(1);
        } catch (...) {
          // A request that throws is not counted as an attempt; the thread pauses for 100 ms and
          // tries again with the same client.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the delays have grown by now
  status_round_trips(state);
  // The threads loop until they see this flag, so it must be set before the joins or they would
  // never return.
  stop = true;
  for (auto& t : attackers) t.join();
  state.counters["wrong_password_attempts"] = static_cast<double>(attempts.load());
  state.counters["refused_401"] = static_cast<double>(refused.load());
}

BENCHMARK(BM_SocketStatusIdle)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
// To reach the minimum time the library may call the function several times with growing pass
// counts; each call starts its own 32 threads and waits the 2 s again, outside the timing.
BENCHMARK(BM_SocketStatusDuringWrongPasswords)->Unit(benchmark::kMicrosecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();

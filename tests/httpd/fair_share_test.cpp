// Unauthenticated clients against the site over real TLS: slow heads and bodies, login
// floods from many loopback addresses, and the right password from another address
// meanwhile. Attackers are raw TLS clients bound to 127.0.x.y; every probe is bounded in
// count and time.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "config/config.hpp"
#include "httpd/async.hpp"
#include "httpd/check_queue.hpp"
#include "httpd/server.hpp"
#include "site_harness.hpp"
#include "support/wait.hpp"
#include "tls_peer.hpp"

using namespace korvendal::httpd;
using namespace korvendal::httpd::test;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr char kPassword[] = "richtig";
constexpr char kRight[] = "admin:richtig";

using Peers = std::vector<std::unique_ptr<TlsPeer>>;

std::string basic_header(const std::string& user_password) {
  return "Authorization: Basic " + base64(user_password) + "\r\n";
}

// Opens `count` connections spread over `addresses` source addresses 127.0.{net}.1…
// (250 per net),
// `threads` at a time; `after_open` runs on each as soon as it is open. `attempts` counts
// the connections tried, open or refused.
Peers open_many(std::uint16_t port, int net, int addresses, int count,
                const std::function<void(TlsPeer&, int index)>& after_open,
                std::atomic<int>* attempts = nullptr, int threads = 32) {
  Peers peers(count);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        const int a = i % addresses;
        const std::string from = fmt::format("127.0.{}.{}", net + a / 250, 1 + a % 250);
        peers[i] = TlsPeer::open(port, from);
        if (peers[i] && after_open) after_open(*peers[i], i);
        if (attempts) ++*attempts;
      }
    });
  }
  for (auto& w : workers) w.join();
  return peers;
}

struct Login {
  long status = 0;  // 0: the connection failed
  milliseconds elapsed{0};
  std::string error;
};

// The right password from an address of its own, with credentials not seen before, so
// that the password is really checked.
Login right_login(const SiteHarness& site, const std::string& from, const std::string& user) {
  Client client(site.port(), site.cert_file(), from);
  const auto start = std::chrono::steady_clock::now();
  Login out;
  try {
    const auto r = client.get("/status", user + ":" + kPassword);
    out.status = r.status;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

// How long a right login may take beside a flood: less than the 5 s the guard's delays reach in
// these floods (a login locked out waits behind them), or three times what one takes alone on
// this machine as it is loaded now (the check's own cost, which a busy machine multiplies).
milliseconds login_bound(const SiteHarness& site) {
  const Login alone = right_login(site, "127.0.0.9", "allein");
  EXPECT_EQ(alone.status, 200) << alone.error;
  return std::max(milliseconds(5000), 3 * alone.elapsed);
}

// ---------------------------------------------------------------------------

TEST(SiteFairShare, SlowBodiesDoNotLockOutTheRightPassword) {
  // Heads that announce 1000 bytes of body and send none: from one address, and spread
  // over more addresses than the site has slots for.
  struct Case {
    int addresses;
    int clients;
  };
  for (const Case c : {Case{1, 300}, Case{100, 300}}) {
    SCOPED_TRACE(fmt::format("{} clients from {} addresses", c.clients, c.addresses));
    SiteHarnessOptions o;
    o.password = kPassword;
    SiteHarness site(o);
    const milliseconds bound = login_bound(site);
    const std::string head =
        "POST /settings HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    auto peers =
        open_many(site.port(), 1, c.addresses, c.clients, [&](TlsPeer& p, int) { p.send(head); });
    const Login login = right_login(site, "127.0.0.2", "slow");
    EXPECT_EQ(login.status, 200) << login.error;
    EXPECT_LT(login.elapsed, bound);
    fmt::print(
        "{} slow bodies from {} addresses: flood open after {} ms, login {} in {} ms\n", c.clients,
        c.addresses,
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count() -
            login.elapsed.count(),
        login.status, login.elapsed.count());
  }
}

TEST(SiteFairShare, LoginFloodDoesNotLockOutTheRightPassword) {
  // 600 connections with wrong passwords, from 30 addresses and from 600, with the real
  // Argon2 cost and the real delay schedule; the right password from other addresses
  // while half of the guesses are out and once all are.
  for (const int addresses : {30, 600}) {
    SCOPED_TRACE(fmt::format("from {} addresses", addresses));
    SiteHarnessOptions o;
    o.password = kPassword;
    o.production_hash = true;
    SiteHarness site(o);
    const milliseconds bound = login_bound(site);
    constexpr int kFlood = 600;
    std::atomic<int> tried{0};
    auto flood = std::async(std::launch::async, [&] {
      return open_many(
          site.port(), 2, addresses, kFlood,
          [&](TlsPeer& p, int i) {
            p.send(guess_request("/settings", fmt::format("admin:falsch-{}", i)));
          },
          &tried);
    });
    korvendal::testing::eventually([&] { return tried.load() >= kFlood / 2; });
    const Login during = right_login(site, "127.0.0.2", "flut");
    auto peers = flood.get();
    const Login full = right_login(site, "127.0.0.3", "voll");
    fmt::print("600 guesses from {} addresses: login half-way {} in {} ms, all out {} in {} ms\n",
               addresses, during.status, during.elapsed.count(), full.status, full.elapsed.count());
    EXPECT_EQ(during.status, 200) << during.error;
    EXPECT_LT(during.elapsed, bound);
    EXPECT_EQ(full.status, 200) << full.error;
    EXPECT_LT(full.elapsed, bound);
    // No guess got in: each was refused or its connection ended.
    for (auto& p : peers) {
      if (!p) continue;
      const auto head = p->read_head(milliseconds(1));
      if (head) {
        EXPECT_TRUE(head->starts_with("HTTP/1.1 401")) << *head;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Time-outs: each attacker below is closed after its time-out, with the site's defaults.

TEST(SiteFairShare, StalledHandshakesHeadsAndBodiesAreClosed) {
  SiteHarnessOptions o;
  o.password = kPassword;
  SiteHarness site(o);
  const ServerConfig defaults;
  // A body is read only once its credentials have passed.
  const std::string body_head =
      "POST /settings HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n" +
      basic_header(kRight) + "\r\n";
  struct Case {
    std::string name;
    bool tls;
    std::string sent;     // at once, after the handshake
    std::string trickle;  // then one byte every 400 ms, as long as the connection lasts
    milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"no TLS handshake", false, "", "", defaults.handshake_timeout},
      {"no request", true, "", "", defaults.head_timeout},
      {"head never completes", true, "GET / HTTP/1.1\r\nHost: localhost\r\n", "",
       defaults.head_timeout},
      {"head trickles", true, "G", "ET / HTTP/1.1\r\nX-Langsam: " + std::string(100, 'a'),
       defaults.head_timeout},
      {"body never arrives", true, body_head, "", defaults.body_timeout},
      {"body trickles", true, body_head, std::string(1000, 'a'), defaults.body_timeout},
  };
  std::vector<std::future<std::optional<milliseconds>>> results;
  for (const auto& c : cases) {
    results.push_back(std::async(std::launch::async, [&]() -> std::optional<milliseconds> {
      auto peer = TlsPeer::open(site.port(), "127.0.0.5", c.tls);
      if (!peer) return std::nullopt;
      if (!c.sent.empty()) peer->send(c.sent);
      std::atomic<bool> done{false};
      std::thread trickle([&] {
        for (char ch : c.trickle) {
          for (int i = 0; i < 8 && !done; ++i) std::this_thread::sleep_for(milliseconds(50));
          if (done || !peer->send(std::string_view(&ch, 1))) return;
        }
      });
      const auto closed = peer->wait_closed(c.limit + seconds(5));
      done = true;
      trickle.join();
      return closed;
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto closed = results[i].get();
    ASSERT_TRUE(closed.has_value()) << cases[i].name << ": still open";
    EXPECT_GE(closed->count(), cases[i].limit.count() - 300) << cases[i].name;
    EXPECT_LE(closed->count(), cases[i].limit.count() + 3000) << cases[i].name;
  }
  // Connections that are answered in time are not affected.
  EXPECT_EQ(site.client()->get("/healthz").status, 200);
}

// ---------------------------------------------------------------------------
// Bodies: the head decides before any body is read.

// Waits up to 10 s for `done`.
using korvendal::testing::eventually;

std::string post_head(const std::string& target, std::size_t length, const std::string& extra = "",
                      const std::string& type = "application/x-www-form-urlencoded") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n",
      target, type, length, extra);
}

TEST(SiteBodies, RequestsWithoutValidCredentialsAreAnsweredBeforeTheirBody) {
  // Each head announces 1 MB and no byte of it is sent: the answer comes from the head,
  // and the connection ends after it.
  SiteHarnessOptions o;
  o.password = kPassword;
  o.site.login_delay_unit = milliseconds(1);
  o.site.login_delay_cap = milliseconds(1);
  SiteHarness site(o);
  constexpr std::size_t kLarge = 1000000;
  struct Case {
    std::string name;
    std::string head;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no credentials", post_head("/settings", kLarge), "401"},
      {"wrong credentials", post_head("/et-add", kLarge, basic_header("admin:falsch")), "401"},
      {"not a form", post_head("/settings", kLarge, basic_header(kRight), "text/plain"), "415"},
      {"foreign origin",
       post_head("/settings", kLarge, basic_header(kRight) + "Origin: https://x.example\r\n"),
       "403"},
      {"password already set", post_head("/setup", kLarge), "403"},
      {"no such path", post_head("/nope", kLarge), "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = TlsPeer::open(site.port(), "127.0.0.8");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send(c.head));
    const auto head = peer->read_head(seconds(10));
    ASSERT_TRUE(head) << "no answer before the body";
    EXPECT_TRUE(head->starts_with("HTTP/1.1 " + c.status)) << *head;
    EXPECT_NE(head->find("Connection: close\r\n"), std::string::npos) << *head;
    if (c.status == "401") {
      EXPECT_NE(head->find("WWW-Authenticate: Basic realm=\"Korvendal\"\r\n"), std::string::npos);
    }
  }
  // With the right credentials the body is read and the form handled.
  auto peer = TlsPeer::open(site.port(), "127.0.0.8");
  ASSERT_TRUE(peer);
  const std::string body = "https_port=9443";
  ASSERT_TRUE(peer->send(post_head("/settings", body.size(), basic_header(kRight))));
  ASSERT_TRUE(peer->send(body));
  const auto head = peer->read_head(seconds(10));
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 303")) << *head;
  EXPECT_EQ(korvendal::config::load_config(site.config_file())->https_port, 9443);
}

TEST(SiteBodies, TheFirstRunPasswordSharesASmallAllowance) {
  SiteHarnessOptions o;
  o.server.open_body_limit = 1000;
  o.server.open_bodies_total = 2000;
  SiteHarness site(o);  // no password yet
  // Too large for a body read without credentials.
  auto large = TlsPeer::open(site.port(), "127.0.0.9");
  ASSERT_TRUE(large && large->send(post_head("/setup", 1001)));
  const auto too_large = large->read_head(seconds(10));
  ASSERT_TRUE(too_large);
  EXPECT_TRUE(too_large->starts_with("HTTP/1.1 413")) << *too_large;
  // Two stalled bodies take the whole allowance; a third is refused from its head.
  Peers stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(TlsPeer::open(site.port(), fmt::format("127.0.0.{}", 10 + i)));
    ASSERT_TRUE(stalled.back() && stalled.back()->send(post_head("/setup", 1000)));
  }
  // The two stalled heads take their shares a moment after they were sent; until then a
  // third, with an empty password, is answered 400 without setting one.
  const std::string empty = "password=%20";
  std::optional<std::string> refused;
  ASSERT_TRUE(eventually([&] {
    auto third = TlsPeer::open(site.port(), "127.0.0.12");
    if (!third || !third->send(post_head("/setup", empty.size()) + empty)) return false;
    refused = third->read_head(seconds(10));
    return refused && refused->starts_with("HTTP/1.1 503");
  })) << refused.value_or("no answer");
  // A stalled body that ends gives its share back.
  stalled[0].reset();
  const std::string body = "password=erstes";
  ASSERT_TRUE(eventually([&] {
    auto fourth = TlsPeer::open(site.port(), "127.0.0.13");
    if (!fourth || !fourth->send(post_head("/setup", body.size()) + body)) return false;
    const auto head = fourth->read_head(seconds(10));
    return head && head->starts_with("HTTP/1.1 303");
  }));
  EXPECT_TRUE(korvendal::config::load_config(site.config_file())->passwords.https_hash);
}

TEST(SiteBodies, ABodyNoRouteTakesIsReadPastAndTheConnectionGoesOn) {
  SiteHarnessOptions o;
  o.password = kPassword;
  SiteHarness site(o);
  auto peer = TlsPeer::open(site.port(), "127.0.0.14");
  ASSERT_TRUE(peer);
  const std::string body(200000, 'x');
  for (const std::string connection : {"keep-alive", "keep-alive", "close"}) {
    ASSERT_TRUE(peer->send(
        fmt::format("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: {}\r\nContent-Length: "
                    "{}\r\n\r\n{}",
                    connection, body.size(), body)));
  }
  const auto answers = peer->read_to_end(seconds(20));
  ASSERT_TRUE(answers);
  std::size_t ok = 0;
  for (auto at = answers->find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
       at = answers->find("HTTP/1.1 200 OK\r\n", at + 1)) {
    ++ok;
  }
  EXPECT_EQ(ok, 3u) << *answers;
}

// ---------------------------------------------------------------------------
// Password checks of clients that are gone, and of the right password behind a guess

// Holds the one Argon2 worker of `site` until `release` is called.
class HeldChecks {
 public:
  explicit HeldChecks(SiteHarness& site) {
    site.state().pools().checks.push("192.0.2.1", 0, {}, [this](bool) {
      started_.count_down();
      release_.wait();
    });
    started_.wait();
  }
  ~HeldChecks() { release(); }
  void release() {
    if (!released_.exchange(true)) release_.count_down();
  }

 private:
  std::latch started_{1}, release_{1};
  std::atomic<bool> released_{false};
};

// Connections of the site's port from `remote` that are still established.
int established_from(std::uint16_t port, const std::string& remote) {
  in_addr a{};
  ::inet_pton(AF_INET, remote.c_str(), &a);
  const std::string local = fmt::format(":{:04X}", port);
  const std::string peer = fmt::format("{:08X}:", a.s_addr);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, loc, rem, st;
    fields >> sl >> loc >> rem >> st;
    if (loc.ends_with(local) && rem.starts_with(peer) && st == "01") ++n;
  }
  return n;
}

SiteHarnessOptions one_check_at_a_time() {
  SiteHarnessOptions o;
  o.password = kPassword;
  o.site.argon2_threads = 1;
  o.site.login_delay_unit = milliseconds(1);
  o.site.login_delay_cap = milliseconds(1);
  return o;
}

TEST(SiteAuth, ClientsThatHungUpAreNotChecked) {
  SiteHarness site(one_check_at_a_time());
  const std::string from = "127.0.0.15";
  auto& gate = site.state().login_gate();
  HeldChecks held(site);
  // One guess waits for the Argon2 worker, a second from the same address for its turn;
  // then both clients hang up.
  auto queued = TlsPeer::open(site.port(), from);
  ASSERT_TRUE(queued && queued->send(guess_request("/settings", "admin:falsch-1")));
  ASSERT_TRUE(eventually([&] { return site.state().pools().checks.waiting() == 1; }));
  auto in_line = TlsPeer::open(site.port(), from);
  ASSERT_TRUE(in_line && in_line->send(guess_request("/settings", "admin:falsch-2")));
  ASSERT_TRUE(eventually([&] { return gate.waiting(from) == 1; }));
  queued.reset();
  in_line.reset();
  ASSERT_TRUE(eventually([&] { return established_from(site.port(), from) == 0; }));
  held.release();
  // The right password of the address gets its turn once both are done; its check is the
  // only one.
  auto right = TlsPeer::open(site.port(), from);
  ASSERT_TRUE(right && right->send(guess_request("/settings", kRight)));
  const auto head = right->read_head(seconds(10));
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
  EXPECT_EQ(site.state().argon2_checks(), 1u);
}

TEST(SiteAuth, TheRightPasswordWaitsForTheTurnOfAGuessInFlight) {
  SiteHarness site(one_check_at_a_time());
  const std::string from = "127.0.0.16";
  auto& gate = site.state().login_gate();
  HeldChecks held(site);
  auto guess = TlsPeer::open(site.port(), from);
  ASSERT_TRUE(guess && guess->send(guess_request("/settings", "admin:falsch")));
  ASSERT_TRUE(eventually([&] { return site.state().pools().checks.waiting() == 1; }));
  // The right password from the same address, while the guess is in flight.
  auto right = TlsPeer::open(site.port(), from);
  ASSERT_TRUE(right && right->send(guess_request("/settings", kRight)));
  ASSERT_TRUE(eventually([&] { return gate.waiting(from) == 1; }));
  held.release();
  const auto refused = guess->read_head(seconds(10));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 401")) << *refused;
  const auto passed = right->read_head(seconds(10));
  ASSERT_TRUE(passed);
  EXPECT_TRUE(passed->starts_with("HTTP/1.1 200")) << *passed;
  EXPECT_EQ(site.state().argon2_checks(), 2u);
  EXPECT_EQ(site.state().failed_logins(from), 0u);
}

TEST(SiteAuth, AWaitingRequestGivesWayAndLeavesTheLine) {
  // Requests waiting for their address's turn are not busy: a further connection from the
  // address takes the slot of one of them, whose wait ends with it, unchecked.
  SiteHarnessOptions o = one_check_at_a_time();
  o.server.max_per_address = 3;
  SiteHarness site(o);
  const std::string from = "127.0.0.17";
  auto& gate = site.state().login_gate();
  // The address's turn is held here, so that every guess below waits in line.
  ASSERT_EQ(gate.enter(from, [](bool) {}), std::nullopt);
  Peers guesses;
  for (int i = 0; i < 3; ++i) {
    guesses.push_back(TlsPeer::open(site.port(), from));
    ASSERT_TRUE(guesses.back() &&
                guesses.back()->send(guess_request("/settings", fmt::format("a:falsch-{}", i))));
    ASSERT_TRUE(eventually([&] { return gate.waiting(from) == std::size_t(i) + 1; }));
  }
  auto newcomer = TlsPeer::open(site.port(), from);
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(eventually([&] { return gate.waiting(from) == 2; }));
  gate.leave(from, false);
  int refused = 0;
  for (auto& g : guesses) {
    const auto head = g->read_head(seconds(10));
    refused += head && head->starts_with("HTTP/1.1 401");
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(site.state().argon2_checks(), 2u);
}

TEST(SiteAuth, KnownCredentialsDoNotWaitBehindGuessesFromTheirAddress) {
  // One NAT: the administrator and a guesser share 127.0.0.21. The guesser keeps 8
  // connections guessing with the real delay schedule; the administrator's password, right
  // before but no longer in the short cache, gets in within a few seconds each time.
  SiteHarnessOptions o;
  o.password = kPassword;
  o.server.max_per_address = 16;  // room for all of them: nobody is evicted
  auto offset = std::make_shared<std::atomic<long>>(0);
  o.site.now = [offset] { return std::chrono::steady_clock::now() + seconds(offset->load()); };
  SiteHarness site(o);
  const std::string from = "127.0.0.21";
  {
    Client first(site.port(), site.cert_file(), from);
    ASSERT_EQ(first.get("/status", kRight).status, 200);
  }
  offset->store(3600);  // the short cache has forgotten it

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 8; ++g) {
    guessers.emplace_back([&, g] {
      // A new connection for each guess; a guess still waiting when the test ends is
      // dropped with its connection.
      for (int k = 0; !stop.load() && k < 100; ++k) {
        auto p = TlsPeer::open(site.port(), from);
        if (!p || !p->send(guess_request("/status", fmt::format("admin:falsch-{}-{}", g, k)))) {
          other++;
          continue;
        }
        std::optional<std::string> head;
        for (int w = 0; w < 600 && !stop.load() && !head; ++w) {
          head = p->read_head(milliseconds(100));
        }
        if (head) (head->starts_with("HTTP/1.1 401") ? refused : other)++;
      }
    });
  }
  // Until each guess holds the address for 4 s and more.
  const bool guessing = eventually([&] { return site.state().failed_logins(from) >= 5; });
  std::vector<long> took;
  for (int i = 0; guessing && i < 3; ++i) {
    Client admin(site.port(), site.cert_file(), from);
    const auto r = admin.get("/status", kRight);
    EXPECT_EQ(r.status, 200);
    took.push_back(r.elapsed.count());
    EXPECT_LT(r.elapsed.count(), 3000) << "try " << i;
    offset->fetch_add(3600);
  }
  stop = true;
  for (auto& t : guessers) t.join();
  ASSERT_TRUE(guessing);
  fmt::print("known password behind 8 guessing connections: {} ms, {} ms, {} ms\n", took[0],
             took[1], took[2]);
  EXPECT_GE(refused.load(), 4);
  EXPECT_EQ(other.load(), 0);
}

TEST(SiteAuth, KnownCredentialsAreAnsweredWhateverTheGuessersOfTheirAddressDo) {
  // One NAT, the site's own limits: 16 guessers on 127.0.0.22 keep more connections open than
  // the address may hold, each reconnecting at once when its connection is closed. The
  // administrator's password, verified before (still in the short cache, and no longer),
  // is answered on every try, on a new connection each time.
  SiteHarnessOptions o;
  o.password = kPassword;
  auto offset = std::make_shared<std::atomic<long>>(0);
  o.site.now = [offset] { return std::chrono::steady_clock::now() + seconds(offset->load()); };
  SiteHarness site(o);
  ASSERT_EQ(ServerConfig{}.max_per_address, 8u);
  const std::string from = "127.0.0.22";
  {
    Client first(site.port(), site.cert_file(), from);
    ASSERT_EQ(first.get("/status", kRight).status, 200);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, closed{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 16; ++g) {
    guessers.emplace_back([&, g] {
      for (int k = 0; !stop.load() && k < 2000; ++k) {
        auto p = TlsPeer::open(site.port(), from);
        if (!p || !p->send(guess_request("/status", fmt::format("admin:falsch-{}-{}", g, k)))) {
          closed++;
          continue;
        }
        std::optional<std::string> head;
        for (int w = 0; w < 600 && !stop.load() && !head && p->open_now(); ++w) {
          head = p->read_head(milliseconds(100));
        }
        if (head && head->starts_with("HTTP/1.1 401")) {
          refused++;
        } else {
          closed++;
        }
      }
    });
  }
  // Until the guessers hold the address: failures mount and connections are pushed out.
  const bool guessing =
      eventually([&] { return site.state().failed_logins(from) >= 4 && closed.load() >= 16; });
  std::vector<std::string> outcomes;
  int answered = 0;
  constexpr int kTries = 9;
  for (int i = 0; guessing && i < kTries; ++i) {
    // Every other try the short cache has forgotten the password: it is checked again.
    if (i % 2 == 1) offset->fetch_add(3600);
    Client admin(site.port(), site.cert_file(), from);
    std::string outcome;
    try {
      const auto r = admin.get("/status", kRight);
      outcome = std::to_string(r.status);
      answered += r.status == 200;
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    outcomes.push_back(outcome);
  }
  stop = true;
  for (auto& t : guessers) t.join();
  ASSERT_TRUE(guessing);
  EXPECT_EQ(answered, kTries) << fmt::format("{}", fmt::join(outcomes, ", "));
  const int guesses = refused.load() + closed.load();
  const auto checks = site.state().argon2_checks();
  fmt::print(
      "known password behind 16 guessers: {} of {} answered; {} guesses ({} refused), {} "
      "password checks\n",
      answered, kTries, guesses, refused.load(), checks);
  // The guessers still wait out their delays: their address is checked once per delay step,
  // not once per guess.
  EXPECT_LT(checks * 4, static_cast<std::uint64_t>(guesses));
}

// ---------------------------------------------------------------------------
// Every answer of the site forbids framing and type sniffing: pages, refusals, redirects, errors of
// the server itself.

TEST(SiteFairShare, EveryAnswerForbidsFraming) {
  SiteHarnessOptions o;
  o.password = kPassword;
  o.site.login_delay_unit = milliseconds(1);
  SiteHarness site(o);
  auto client = site.client();
  struct Case {
    std::string method, target, user_password;
    std::optional<std::string> body;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/", kRight, {}, 200},
      {"GET", "/status", kRight, {}, 200},
      {"GET", "/healthz", "", {}, 200},
      {"GET", "/settings", "", {}, 401},
      {"POST", "/settings", kRight, "https_port=9443", 303},
      {"POST", "/setup", "", "password=neu", 403},
      {"GET", "/nope", "", {}, 404},
      {"GET", "/update", "", {}, 405},
      {"POST", "/settings", kRight, "concurrency=300", 422},
      {"POST", "/settings", kRight, "x=" + std::string(1 << 20, 'a'), 413},
  };
  auto expect_headers = [](const HttpResult& r, const std::string& what) {
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.target = c.target;
    call.body = c.body;
    if (!c.user_password.empty()) call.user_password = c.user_password;
    const auto r = client->call(call);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    expect_headers(r, c.method + " " + c.target);
  }
  // A head the parser refuses is answered by the server itself.
  auto peer = TlsPeer::open(site.port(), "127.0.0.6");
  ASSERT_TRUE(peer);
  peer->send("GET\x01 / HTTP/1.1\r\n\r\n");
  const auto head = peer->read_head(seconds(10));
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 400")) << *head;
  EXPECT_NE(head->find("X-Frame-Options: DENY\r\n"), std::string::npos) << *head;
  EXPECT_NE(head->find("Content-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos)
      << *head;
  EXPECT_NE(head->find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << *head;
}

// ---------------------------------------------------------------------------
// The rules behind it, without the network

TEST(SiteCheckQueue, NetworksTakeTurnsFewestFailuresFirstClosedOnesSkipped) {
  boost::asio::thread_pool pool(1);
  CheckQueue queue(pool, 1);
  std::mutex mutex;
  std::vector<std::string> order;
  std::latch blocked(1), release(1);
  // The one worker is held by a first check while the others queue up.
  queue.push("192.168.7.1", 0, {}, [&](bool) {
    blocked.count_down();
    release.wait();
  });
  blocked.wait();
  auto record = [&](std::string name) {
    return [&, name](bool run) {
      std::lock_guard lock(mutex);
      order.push_back(run ? name : name + " skipped");
    };
  };
  for (int i = 0; i < 4; ++i) {
    queue.push(fmt::format("10.0.1.{}", 10 + i), 3, {}, record(fmt::format("flood{}", i)));
  }
  queue.push(
      "10.0.1.99", 0, [] { return false; }, record("closed"));
  queue.push("10.0.1.50", 0, {}, record("fresh"));
  queue.push("10.0.2.5", 0, {}, record("other"));
  queue.push("fd00:1::5", 0, {}, record("v6"));
  EXPECT_EQ(queue.waiting(), 8u);
  release.count_down();
  pool.join();
  EXPECT_EQ(order, (std::vector<std::string>{"closed skipped", "other", "v6", "fresh", "flood0",
                                             "flood1", "flood2", "flood3"}));
  EXPECT_EQ(client_network("10.0.1.77"), "10.0.1");
  EXPECT_EQ(client_network("fd00:1:2:3:4:5:6:7"), client_network("fd00:1:2:3::"));
  EXPECT_NE(client_network("fd00:1:2:3::"), client_network("fd00:1:2:4::"));
}

}  // namespace

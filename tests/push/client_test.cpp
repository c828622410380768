/*
 * Runs the push client against a scripted notify_push server, and the discovery thread that looks
 * for its endpoint against a fake Nextcloud. A Recorder supplies the log, sleep and stop hooks, so
 * the tests compare exact log lines and waits, mostly without real waiting. File notices travel
 * through a reload channel whose receiver shows how many are pending. The client loops until the
 * stop flag is set, so each run needs either a limit on log lines beforehand or an explicit stop
 * before its thread is joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fakes/fake_notify_push.hpp"
#include "push/client.hpp"
#include "push/discovery.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace korvendal::push {
namespace {

using namespace std::chrono_literals;
using fakes::PushStep;

constexpr const char* kUser = "anna";
constexpr const char* kAppPassword = "AppPw-kx93-Qq2L";

using korvendal::testing::eventually;

// Reads in binary mode so the bytes stay as they are. A file that cannot be opened gives an empty
// string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using korvendal::testing::TempDir;

// What the client writes and waits, and its stop flag; `stop_after` lines end the run.
struct Recorder {
  // Guards the two lists, which the client's thread fills while the test's thread reads them. It
  // is mutable so that the const readers can lock it.
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> sleeps;
  // Atomic because one thread sets it while another polls it, and shared because the client is
  // given its own reference to the flag.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Number of log lines after which the flag is set; 0 means no limit, and the test has to set the
  // flag itself.
  std::size_t stop_after = 0;
  // Off by default, so waits are only recorded and minutes of backoff pass at once.
  bool real_sleep = false;

  // The hooks keep a pointer to this object, so it must stay in place and outlive every client
  // that uses them.
  PushClientOptions options() {
    PushClientOptions o;
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      // Set while the line is being logged, so the client finds the flag already raised when it
      // starts the wait that follows.
      if (stop_after != 0 && lines.size() >= stop_after) *stop = true;
    };
    o.sleep = [this](std::chrono::milliseconds d) {
      {
        // The lock ends with this inner block, before the real sleep; otherwise reading the log
        // would block for the whole wait.
        std::lock_guard lock(mutex);
        sleeps.push_back(d);
      }
      if (real_sleep) std::this_thread::sleep_for(d);
    };
    o.socket.stop_poll = 20ms;
    return o;
  }
  // Returns a copy, so the caller can inspect it without the lock while the client goes on
  // logging.
  std::vector<std::string> logged() const {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::chrono::milliseconds slept() const {
    std::lock_guard lock(mutex);
    std::chrono::milliseconds total{0};
    for (auto d : sleeps) total += d;
    return total;
  }
};

// Runs the client on a thread of its own until the recorder's stop flag ends it.
class ClientRun {
 public:
  // The thread starts inside the initialiser and works on its own copies of the strings and
  // options. The recorder is held by reference and therefore has to outlive this object.
  ClientRun(std::string endpoint, std::string user, std::string password, Recorder& rec,
            ReloadSender reload, PushClientOptions options)
      : thread_([=, this, &rec, reload = std::move(reload)] {
          push_thread(endpoint, user, password, rec.stop, reload, options);
          done_ = true;
        }) {}
  ClientRun(std::string endpoint, Recorder& rec, ReloadSender reload)
      : ClientRun(std::move(endpoint), kUser, kAppPassword, rec, std::move(reload), rec.options()) {
  }
  // Blocks until the client returns. The stop flag, or a line limit that raises it, has to be in
  // place before the scope ends, or this waits forever.
  ~ClientRun() { thread_.join(); }
  bool done() const { return done_; }

 private:
  // Declared before the thread, because members are initialised in that order and the thread
  // writes to this flag as soon as it runs.
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// Builds the expected log line: "nein" with 2 gives "notify_push: Authentifizierung abgelehnt:
// nein (neuer Versuch in 2s)".
std::string rejected(std::string_view reason, int seconds) {
  return "notify_push: Authentifizierung abgelehnt: " + std::string(reason) +
         " (neuer Versuch in " + std::to_string(seconds) + "s)";
}

TEST(PushClient, LogsInAndSendsOneNoticePerFileChange) {
  fakes::FakeNotifyPush push;
  // Three notices are expected from these frames: for "notify_file 42", for the storage update
  // despite its leading blanks, and for the last "notify_file". Other notices, the near miss
  // "notify_filex", empty text and a binary frame must not count. The last notice comes after them
  // all, so its arrival also shows that none of them ended the session.
  push.add_connection({PushStep::login(), PushStep::text("notify_file 42"),
                       PushStep::text("  notify_storage_update"), PushStep::text("notify_activity"),
                       PushStep::text("notify_notification"), PushStep::text("notify_filex"),
                       PushStep::text(""), PushStep::text("Authenticated"),
                       PushStep::binary("notify_file"), PushStep::ping("abc"),
                       PushStep::text("notify_file"), PushStep::silence()});
  auto [tx, rx] = reload_channel();
  Recorder rec;
  {
    ClientRun run(push.url(), rec, tx);
    EXPECT_TRUE(eventually([&] { return rx.pending() == 3; }));
    // The pong is awaited separately, since the notices alone do not show that the ping was
    // answered before the client is stopped.
    EXPECT_TRUE(eventually([&] {
      const auto f = push.frames();
      return !f.empty() && std::ranges::find(f[0], "pong:abc") != f[0].end();
    }));
    *rec.stop = true;
  }
  // Checked again after the thread has ended, to catch a surplus notice that came in after the
  // wait was satisfied.
  EXPECT_EQ(rx.pending(), 3u);
  const auto frames = push.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (std::vector<std::string>{"text:anna", "text:AppPw-kx93-Qq2L", "pong:abc"}));
  EXPECT_TRUE(rec.logged().empty());  // a stop ends quietly
  // The upgrade carries nothing beyond the handshake's own headers.
  const auto headers = push.upgrade_headers();
  ASSERT_EQ(headers.size(), 1u);
  for (const auto& [name, value] : headers[0]) {
    EXPECT_NE(name, "User-Agent");
    EXPECT_NE(name, "Authorization");
  }
}

TEST(PushClient, EmptyCredentialsAreStillSent) {
  fakes::FakeNotifyPush push;
  // Uses plain receives in place of a login step, as only the two frames themselves matter here.
  // Both must be sent even when they are empty.
  push.add_connection({PushStep::receive(), PushStep::receive(), PushStep::silence()});
  auto [tx, rx] = reload_channel();
  Recorder rec;
  {
    ClientRun run(push.url(), "", "", rec, tx, rec.options());
    EXPECT_TRUE(eventually([&] {
      const auto f = push.frames();
      return !f.empty() && f[0].size() == 2;
    }));
    *rec.stop = true;
  }
  EXPECT_EQ(push.frames()[0], (std::vector<std::string>{"text:", "text:"}));
}

TEST(PushClient, RejectedLoginBacksOffUpTo60Seconds) {
  fakes::FakeNotifyPush push(fakes::PushTls{}, kUser, "ein anderes");
  auto [tx, rx] = reload_channel();
  Recorder rec;
  // The ninth line raises the stop flag, so nine logins are rejected but only the first eight
  // waits are slept.
  rec.stop_after = 9;
  { ClientRun run(push.url(), rec, tx); }
  const std::string r = "Invalid credentials";
  // The delay doubles from 1 s up to 32 s; the next step would be 64 s and is capped at 60 s.
  EXPECT_EQ(rec.logged(),
            (std::vector<std::string>{rejected(r, 1), rejected(r, 2), rejected(r, 4),
                                      rejected(r, 8), rejected(r, 16), rejected(r, 32),
                                      rejected(r, 60), rejected(r, 60), rejected(r, 60)}));
  // Waits in 200 ms steps; the last one is cut short by the stop.
  EXPECT_EQ(rec.slept(), std::chrono::milliseconds((1 + 2 + 4 + 8 + 16 + 32 + 60 + 60) * 1000));
  // 183 seconds in such steps make 915 recorded sleeps. Between steps the client can notice a
  // stop, which is why no wait is slept in one piece.
  for (auto d : rec.sleeps) EXPECT_EQ(d, 200ms);
  EXPECT_EQ(push.connections(), 9);
  for (const auto& f : push.frames()) {
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0], "text:anna");  // the credentials are sent again every time
  }
}

TEST(PushClient, CleanCloseResetsTheDelay) {
  fakes::FakeNotifyPush push;
  // Takes both credentials and then refuses them; the text after "err: " is the reason expected in
  // the log.
  const std::vector<PushStep> reject = {PushStep::receive(), PushStep::receive(),
                                        PushStep::text("err: nein")};
  push.add_connection(reject);
  push.add_connection(reject);
  push.add_connection({PushStep::login(), PushStep::close()});
  push.add_connection(reject);
  push.add_connection({PushStep::login(), PushStep::drop()});  // end of stream without close
  // The two bytes are a final frame with opcode 3 and an empty payload. The length is passed
  // explicitly because the second byte is zero and would otherwise end the string.
  push.add_connection(
      {PushStep::login(), PushStep::raw(std::string("\x83\x00", 2))});  // reserved opcode
  auto [tx, rx] = reload_channel();
  Recorder rec;
  rec.stop_after = 6;
  { ClientRun run(push.url(), rec, tx); }
  const auto lines = rec.logged();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], rejected("nein", 1));
  EXPECT_EQ(lines[1], rejected("nein", 2));
  EXPECT_EQ(lines[2], "notify_push: Verbindung getrennt, verbinde neu …");
  // The rejections before the close announce 1 s and 2 s, and this one 2 s again, not the 4 s or
  // more that further doubling would give.
  EXPECT_EQ(lines[3], rejected("nein", 2));
  // A stream that ends without a close frame is treated like a clean close: the same line, and
  // again a 2 s delay for the failure that follows.
  EXPECT_EQ(lines[4], "notify_push: Verbindung getrennt, verbinde neu …");
  EXPECT_TRUE(lines[5].starts_with("notify_push: Lesen: ")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with(" (neuer Versuch in 2s)")) << lines[5];
}

TEST(PushClient, ConnectionFailureAndAStopDuringTheWait) {
  // Nothing listens on this port, so the connection is refused at once.
  const std::string url = "ws://127.0.0.1:" + std::to_string(fakes::free_loopback_port()) + "/ws";
  auto [tx, rx] = reload_channel();
  Recorder rec;
  // The wait has to be real here, because the test measures how quickly a stop interrupts it.
  rec.real_sleep = true;
  std::chrono::steady_clock::time_point stopped_at;
  {
    ClientRun run(url, rec, tx);
    ASSERT_TRUE(eventually([&] { return !rec.logged().empty(); }));
    // Into the 1 s wait before the next try: the stop during that wait is what is tested.
    std::this_thread::sleep_for(300ms);
    stopped_at = std::chrono::steady_clock::now();
    *rec.stop = true;
    EXPECT_TRUE(eventually([&] { return run.done(); }, 2s));
  }
  // The stop comes about 300 ms into a 1 s wait, which leaves some 700 ms. Sleeping in 200 ms
  // steps, the client must end well before that. The measurement is taken after the block, so it
  // includes joining the thread.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 700ms);
  EXPECT_EQ(rec.logged(),
            (std::vector<std::string>{
                "notify_push: Verbindung: Verbindung abgelehnt (neuer Versuch in 1s)"}));
}

TEST(PushClient, TlsIsVerified) {
  TempDir dir;
  const auto tls = fakes::make_test_certificate(dir.path().string());
  ASSERT_TRUE(tls) << tls.error();
  // The fake server takes the certificate and key as text, while the client is given the path of
  // the file.
  fakes::FakeNotifyPush push(fakes::PushTls{read_file(tls->cert_file), read_file(tls->key_file)});

  // Trusted through the test's own CA file, by host name and by address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // Channel and recorder are new for each host, so one pending notice and an empty log belong to
    // this connection alone.
    auto [tx, rx] = reload_channel();
    push.add_connection({PushStep::login(), PushStep::text("notify_file"), PushStep::silence()});
    Recorder rec;
    auto options = rec.options();
    options.socket.ca_file = tls->cert_file;
    {
      ClientRun run(push.url(host), kUser, kAppPassword, rec, tx, options);
      EXPECT_TRUE(eventually([&] { return rx.pending() == 1; })) << host;
      *rec.stop = true;
    }
    EXPECT_TRUE(rec.logged().empty()) << host;
  }

  // The system's trust store does not know the test certificate.
  {
    auto [tx, rx] = reload_channel();
    Recorder rec;
    // A refused certificate is retried like any other failed connection, so the run is ended by
    // its first log line.
    rec.stop_after = 1;
    { ClientRun run(push.url("localhost"), rec, tx); }
    ASSERT_EQ(rec.logged().size(), 1u);
    EXPECT_TRUE(rec.logged()[0].starts_with(
        "notify_push: Verbindung: Zertifikat des Servers nicht vertrauenswürdig (selbst "
        "signiert)"))
        << rec.logged()[0];
  }
}

TEST(PushClient, CertificateForAnotherHostIsRefused) {
  TempDir dir;
  const auto cert = fakes::make_self_signed_cert("push.example");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // client reads it. Used as the CA file, it makes the certificate trusted, which leaves only the
  // wrong host name as a reason to refuse.
  std::ofstream(dir.path() / "ca.pem") << cert.cert_pem;
  fakes::FakeNotifyPush push(fakes::PushTls{cert.cert_pem, cert.key_pem});
  auto [tx, rx] = reload_channel();
  Recorder rec;
  rec.stop_after = 1;
  auto options = rec.options();
  options.socket.ca_file = (dir.path() / "ca.pem").string();
  { ClientRun run(push.url("localhost"), kUser, kAppPassword, rec, tx, options); }
  ASSERT_EQ(rec.logged().size(), 1u);
  EXPECT_TRUE(rec.logged()[0].starts_with("notify_push: Verbindung: ")) << rec.logged()[0];
  EXPECT_EQ(push.connections(), 0);  // no frame reached the server
}

// The discovery thread with the fake server's capabilities.
class PushDiscovery : public ::testing::Test {
 protected:
  // Also called by hand between the cases of one test. It restores the configuration and the load
  // counter, but not the failure switch, the log or the recorded requests.
  void SetUp() override {
    config_.nextcloud = {nc_.base_url(), kUser, kAppPassword};
    loads_ = 0;
  }
  DiscoveryOptions options() {
    DiscoveryOptions o;
    // Counts before it looks at the failure switch, so a failed load is counted too.
    o.load_config = [this]() -> std::expected<config::Config, std::string> {
      ++loads_;
      if (load_error_) return std::unexpected(std::string("kaputt"));
      return config_;
    };
    // Pauses between the HTTP client's own retries are dropped here, while the waits between
    // discovery attempts go through the recorder and can be checked.
    o.client.sleep = [](std::chrono::milliseconds) {};
    o.push = rec_.options();
    o.stop = rec_.stop;
    return o;
  }
  std::size_t capability_requests() const {
    // Adds 1 for each request whose path matches, so repeated tries within one attempt are counted
    // individually.
    std::size_t n = 0;
    for (const auto& r : nc_.requests()) n += r.path == fakes::kFakeCapabilities;
    return n;
  }

  fakes::FakeNextcloud nc_;
  config::Config config_;
  Recorder rec_;
  // Atomic because the discovery may run on a thread of its own while loading the configuration.
  std::atomic<int> loads_ = 0;
  bool load_error_ = false;
};

TEST_F(PushDiscovery, ThreeAttemptsThenPolling) {
  fakes::serve_capabilities(nc_, kUser, kAppPassword, std::nullopt);
  auto [tx, rx] = reload_channel();
  // Called directly on the test's thread, since it returns by itself once the attempts are used
  // up. No endpoint is offered, so each attempt fails.
  push_discovery_thread(std::move(tx), options());
  EXPECT_EQ(rec_.logged(),
            (std::vector<std::string>{"notify_push: Endpoint nicht gefunden (Versuch 1)",
                                      "notify_push: Endpoint nicht gefunden (Versuch 2)",
                                      "notify_push: Endpoint nicht gefunden (Versuch 3)",
                                      "notify_push nicht verfügbar – nutze Polling-Fallback."}));
  // Three waits, not two: one also follows the last attempt, before the fallback is announced.
  EXPECT_EQ(rec_.sleeps, (std::vector<std::chrono::milliseconds>{5s, 5s, 5s}));
  EXPECT_EQ(capability_requests(), 3u);
  EXPECT_EQ(loads_, 3);     // read afresh for every attempt
  EXPECT_FALSE(rx.recv());  // the sender went with the thread
}

TEST_F(PushDiscovery, EndsSilentlyWithoutCredentials) {
  fakes::serve_capabilities(nc_, kUser, kAppPassword, std::nullopt);
  struct Case {
    std::string name;
    std::function<void(config::Config&, bool&)> setup;
  };
  // Each case leaves the discovery without usable credentials in another way. The blank server
  // address includes a no-break space, which has to count as blank as well.
  const Case cases[] = {
      {"no app password", [](config::Config& c, bool&) { c.nextcloud.app_password.reset(); }},
      {"blank server", [](config::Config& c, bool&) { c.nextcloud.server_url = " \t\u00a0"; }},
      {"unreadable config", [](config::Config&, bool& fail) { fail = true; }},
  };
  for (const auto& c : cases) {
    // Restores what the previous case changed. The shared log and request list need no reset,
    // because every case must leave them empty.
    SetUp();
    load_error_ = false;
    c.setup(config_, load_error_);
    auto [tx, rx] = reload_channel();
    push_discovery_thread(std::move(tx), options());
    EXPECT_TRUE(rec_.logged().empty()) << c.name;
    EXPECT_EQ(capability_requests(), 0u) << c.name;
    // One load is enough to give up: missing credentials are not retried like a missing endpoint.
    EXPECT_EQ(loads_, 1) << c.name;
  }
}

TEST_F(PushDiscovery, CredentialsRemovedBetweenAttempts) {
  fakes::serve_capabilities(nc_, kUser, kAppPassword, std::nullopt);
  auto o = options();
  o.load_config = [this]() -> std::expected<config::Config, std::string> {
    config::Config c = config_;
    // The first load returns the full configuration, and later ones lack the password. The second
    // attempt therefore ends silently, leaving one log line and one request.
    if (++loads_ > 1) c.nextcloud.app_password.reset();
    return c;
  };
  auto [tx, rx] = reload_channel();
  push_discovery_thread(std::move(tx), o);
  EXPECT_EQ(rec_.logged(),
            (std::vector<std::string>{"notify_push: Endpoint nicht gefunden (Versuch 1)"}));
  EXPECT_EQ(capability_requests(), 1u);
}

TEST_F(PushDiscovery, WrongAppPasswordFailsEachAttemptWithOneRequest) {
  fakes::serve_capabilities(nc_, kUser, "ein anderes", "ws://127.0.0.1:1/push/ws");
  auto [tx, rx] = reload_channel();
  push_discovery_thread(std::move(tx), options());
  // Three failed attempts and the fallback line. Three requests in total mean that a refused login
  // is not repeated within an attempt, unlike a 503.
  EXPECT_EQ(rec_.logged().size(), 4u);
  EXPECT_EQ(capability_requests(), 3u);
}

TEST_F(PushDiscovery, EndpointRunsTheClientAndABurstGivesOneReload) {
  fakes::FakeNotifyPush push;
  std::vector<PushStep> steps = {PushStep::login()};
  for (int i = 0; i < 1000; ++i)
    steps.push_back(PushStep::text("notify_file " + std::to_string(i)));
  steps.push_back(PushStep::silence());
  push.add_connection(steps);
  fakes::serve_capabilities(nc_, kUser, kAppPassword, push.url());
  // Retried inside the request: still the first attempt.
  nc_.script("GET", fakes::kFakeCapabilities,
             {fakes::FakeResponse::with_status(503), fakes::FakeResponse::with_status(503)});

  auto [tx, rx] = reload_channel();
  // The lambda is mutable so that it can move the sender on into the discovery. No sender stays
  // behind in the test, which the listener below relies on.
  std::thread discovery([tx = std::move(tx), o = options()]() mutable {
    push_discovery_thread(std::move(tx), std::move(o));
  });
  // The client passes on every single message; merging them is left to the listener.
  EXPECT_TRUE(eventually([&] { return rx.pending() == 1000; }));
  *rec_.stop = true;
  // Joined before the listener runs, so that the sender is gone and all 1000 notices are already
  // waiting.
  discovery.join();
  EXPECT_EQ(rec_.logged(), (std::vector<std::string>{"notify_push aktiv: " + push.url()}));

  int reloads = 0;
  reload_listener(std::move(rx), [&] { ++reloads; });  // ends: the push thread's sender is gone
  // The waiting notices are collapsed into a single reload.
  EXPECT_EQ(reloads, 1);
}

}  // namespace
}  // namespace korvendal::push

#pragma once
// The site's shared state: what it uses of the service, its options, and the
// counters and caches of its authentication. One instance for the life of the
// service, shared by every request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/actions.hpp"
#include "fsops/confined.hpp"
#include "fsops/fsops.hpp"
#include "fsops/stick_places.hpp"
#include "homeassistant/options.hpp"
#include "json/json.hpp"
#include "nextcloud/client.hpp"
#include "records/records.hpp"

namespace korvendal::httpd {

using records::LogLevel;

struct LogLine {
  std::uint64_t ts = 0;  // Unix seconds
  LogLevel level = LogLevel::Info;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// What the site uses of the service; the service start fills it once.
struct ServiceLink {
  // A copy of the shared copy status, taken under the service's lock.
  std::function<records::CopyStatus()> copy_status;
  // Copies of at most n of the newest log entries, newest first.
  std::function<std::vector<LogLine>(std::size_t n)> recent_log;
  // Appends a line to the service log.
  std::function<void(LogLevel, std::string)> log;
  // Starts one cache fill as a task of the service; returns at once.
  std::function<void(const std::filesystem::path& config_file)> start_cache_fill;
  // The service's one lock over load → change → save of config.json.
  std::shared_ptr<std::mutex> config_lock = std::make_shared<std::mutex>();
  // What every change of config.json passes (the service's folder judges) and what follows
  // a save (the update timer's hour); the same as the socket's.
  actions::ConfigChecks config_checks;
  // Makes and marks the cache folder the settings just chose (fills and copies never make
  // one); empty: nothing is made.
  std::function<std::expected<void, std::string>(const std::string& dir)> prepare_cache_folder;

  // The cache folder and the mounts, only as the service reaches them; empty: not available.
  // How the service judges `dir` as its cache folder, changing nothing: true when it is
  // there, false when it is absent; the error says why it is not used.
  std::function<std::expected<bool, std::string>(const std::string& dir)> judge_cache_folder;
  // The cache folder held open for reading, judged the same way; it must exist.
  std::function<std::expected<fsops::ConfinedDir, std::string>(const std::string& dir)>
      open_cache_folder;
  // The sticks mounted now, in the mount table's order.
  std::function<std::vector<records::UsbInfo>()> stick_mounts;
  // The entries of the folder `rel` below the stick mounted at `mountpoint` (a stick mount
  // now) as the service lists a stick: without what an unfinished copy is writing.
  std::function<std::expected<std::vector<fsops::DirItem>, std::string>(
      const std::string& mountpoint, const std::string& rel)>
      list_stick_folder;
  // The mount that holds `path` as written.
  std::function<std::optional<records::UsbInfo>(const std::string& path)> mount_holding;
};

struct SiteOptions {
  // Folders searched for `systemctl` and `firewall-cmd`; none: PATH.
  std::optional<std::string> program_search_path;
  std::filesystem::path proc_mounts = "/proc/mounts";
  // Mount points below these count as sticks.
  std::vector<std::string> stick_prefixes = fsops::stick_places();
  // Settings of the site's own Nextcloud and Home Assistant clients (tests: trust, pauses).
  nextcloud::ClientOptions nextcloud;
  homeassistant::Options homeassistant;
  // Verified credentials are remembered for `credential_ttl` so that Argon2 runs
  // once per client, not once per request.
  bool credential_cache = true;
  std::chrono::seconds credential_ttl{300};
  // Failed-login delay: unit × 2^min(n, 20), at most cap.
  std::chrono::milliseconds login_delay_unit{250};
  std::chrono::milliseconds login_delay_cap{5000};
  // What is waited for a delay of that schedule; tests record the schedule and wait nothing.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds scheduled)> login_delay_wait =
      [](std::chrono::milliseconds scheduled) { return scheduled; };
  // Argon2 needs 19 MiB and tens of milliseconds per check: few at a time.
  unsigned argon2_threads = 2;
  // Other blocking work of the handlers (files, external programs, HTTP clients).
  unsigned blocking_threads = 4;
  // Clock of the credential cache; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Remembers verified (stored hash, Authorization value) pairs under an HMAC with a
// random key of this process, so no password or header is kept in the clear.
class CredentialCache {
 public:
  explicit CredentialCache(std::chrono::seconds ttl,
                           std::function<std::chrono::steady_clock::time_point()> now);
  ~CredentialCache();
  bool contains(std::string_view stored_hash, std::string_view header_value);
  void insert(std::string_view stored_hash, std::string_view header_value);
  // True when the pair was verified at some time since the service started, however long
  // ago. It never lets a request in unchecked; it only spares the right password the line
  // behind the guesses of its own address.
  bool verified_before(std::string_view stored_hash, std::string_view header_value);
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Password checks per client address: one at a time, and after a failure the next only
// once its delay has passed, so that parallel guesses from one address cost one check per
// delay step. Further requests of the address wait for their turn in arrival order (the
// right password among them is checked, not refused); credentials verified before since the
// service started skip the line and are checked at once. The failures and their delay belong
// to the address alone: a flood from other addresses never makes a client wait.
class LoginGate {
 public:
  // Told once whether the turn was handed over (true) or the wait was called off (false).
  using Wake = std::move_only_function<void(bool turn)>;

  // Takes the address's turn when it is free and returns none (`wake` is not called).
  // Otherwise `wake` waits in line and the number to call it off with is returned.
  std::optional<std::uint64_t> enter(const std::string& address, Wake wake);
  // Calls off a wait that has not been handed the turn yet: its `wake(false)` is called.
  void cancel(const std::string& address, std::uint64_t waiter);
  // Gives the turn back, to the next waiting request of the address if there is one; a
  // success clears the address's failures.
  void leave(const std::string& address, bool succeeded);
  // Counts a failure of the address; returns the count before it.
  std::uint32_t count_failure(const std::string& address);
  // A success without a check (remembered credentials) clears the address's failures.
  void clear(const std::string& address);
  // Failures of the address since its last success.
  std::uint32_t failures(const std::string& address) const;
  // Requests of the address waiting for their turn.
  std::size_t waiting(const std::string& address) const;

 private:
  struct Entry {
    bool checking = false;
    std::uint32_t failures = 0;
    std::deque<std::pair<std::uint64_t, Wake>> waiting;  // only while `checking`
  };
  // Finds or adds the address's entry (the lock is held).
  std::map<std::string, Entry, std::less<>>::iterator entry(const std::string& address);
  // Bounded: beyond this many addresses the idle ones are forgotten.
  static constexpr std::size_t kMaxAddresses = 4096;
  mutable std::mutex mutex_;
  std::uint64_t next_waiter_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

class WebState {
 public:
  static std::shared_ptr<WebState> create(std::string version, std::filesystem::path config_file,
                                          ServiceLink link, SiteOptions options = {});
  ~WebState();
  WebState(const WebState&) = delete;
  WebState& operator=(const WebState&) = delete;

  const std::string version;
  const std::filesystem::path config_file;
  const ServiceLink link;
  const SiteOptions options;

  // Failed authentications of a client address since its last success.
  std::uint32_t failed_logins(const std::string& address) const {
    return login_gate_.failures(address);
  }

  CredentialCache& credentials() { return credentials_; }
  LoginGate& login_gate() { return login_gate_; }
  // Argon2 verifications run so far (what the credential cache spares).
  std::uint64_t argon2_checks() const { return argon2_checks_.load(std::memory_order_relaxed); }
  void count_argon2_check() { argon2_checks_.fetch_add(1, std::memory_order_relaxed); }

  // Why config.json could not be read when it was last read (its field, rule and place, no
  // value), so that the locked page names it without reading the file on a request thread.
  void note_unreadable(std::string reason) {
    std::lock_guard lock(unreadable_mutex_);
    unreadable_reason_ = std::move(reason);
  }
  std::string unreadable_reason() const {
    std::lock_guard lock(unreadable_mutex_);
    return unreadable_reason_;
  }

  // The thread pools behind `run_blocking` and `run_argon2` (async.hpp).
  struct Pools;
  Pools& pools() { return *pools_; }

 private:
  WebState(std::string version, std::filesystem::path config_file, ServiceLink link,
           SiteOptions options);
  std::atomic<std::uint64_t> argon2_checks_{0};
  CredentialCache credentials_;
  LoginGate login_gate_;
  std::unique_ptr<Pools> pools_;
  mutable std::mutex unreadable_mutex_;
  std::string unreadable_reason_;
};

}  // namespace korvendal::httpd

template <>
struct korvendal::json::Record<korvendal::httpd::LogLine> {
  using T = korvendal::httpd::LogLine;
  static constexpr std::string_view name = "LogEntry";
  static constexpr auto fields = std::make_tuple(field("ts", &T::ts), field("level", &T::level),
                                                 field("message", &T::message));
};

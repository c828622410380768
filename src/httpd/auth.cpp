#include "httpd/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "config/config.hpp"
#include "httpd/text.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

StoredHash load_https_hash(const WebState& state) {
  auto config = config::load_config(state.config_file);
  if (!config) return {StoredHash::Kind::Unreadable, {}};
  if (!config->passwords.https_hash) return {StoredHash::Kind::None, {}};
  return {StoredHash::Kind::Present, *config->passwords.https_hash};
}

namespace {

// Waits the delay after `n` earlier failures.
Task<void> login_delay(const WebState& state, std::uint32_t n) {
  const auto scheduled =
      failed_login_delay_for(n, state.options.login_delay_unit, state.options.login_delay_cap);
  co_await sleep_for(state.options.login_delay_wait ? state.options.login_delay_wait(scheduled)
                                                    : scheduled);
}

// The address's turn at the password check, given back however the check ends.
class GateTurn {
 public:
  GateTurn(LoginGate& gate, std::string address) : gate_(gate), address_(std::move(address)) {}
  ~GateTurn() { gate_.leave(address_, failed_); }
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;
  void succeeded() { failed_ = false; }

 private:
  LoginGate& gate_;
  std::string address_;
  bool failed_ = true;
};

}  // namespace

Task<void> failed_login_delay(WebState& state) {
  co_await login_delay(state, state.count_failed_login());
}

Task<AuthResult> check_credentials(std::shared_ptr<WebState> state, const Request& request) {
  // A small file read; cheaper inline than a hop to the blocking pool.
  const StoredHash stored = load_https_hash(*state);
  if (stored.kind == StoredHash::Kind::None) co_return AuthResult::NoHash;
  if (stored.kind == StoredHash::Kind::Unreadable) co_return AuthResult::Unreadable;

  const auto value = usable_authorization(request);
  const bool cache = state->options.credential_cache && value.has_value();
  if (cache && state->credentials().contains(stored.hash, *value)) {
    state->reset_failed_logins();
    co_return AuthResult::Passed;
  }
  if (!value) {
    co_await failed_login_delay(*state);
    co_return AuthResult::Failed;
  }
  LoginGate& gate = state->login_gate();
  if (!gate.try_enter(request.remote)) {
    // Another guess from this address is being checked or waits out its delay: this one
    // is refused after the same delay, without a check of its own.
    co_await login_delay(*state, std::max(state->failed_logins(), gate.failures(request.remote)));
    co_return AuthResult::Failed;
  }
  GateTurn turn(gate, request.remote);
  state->count_argon2_check();
  auto verify = [v = std::string(*value), h = stored.hash] { return verify_basic_auth(v, h); };
  const bool ok = co_await run_argon2(*state, std::move(verify));
  if (ok) {
    if (cache) state->credentials().insert(stored.hash, *value);
    state->reset_failed_logins();
    turn.succeeded();  // clears the address's failures
    co_return AuthResult::Passed;
  }
  // The site-wide count as specified, or the address's own when that is higher (a
  // success elsewhere does not shorten a flood's delay); the turn is held until it ends.
  const std::uint32_t global = state->count_failed_login();
  co_await login_delay(*state, std::max(global, gate.failures(request.remote)));
  co_return AuthResult::Failed;
}

Response unauthorized_response() {
  Response r = Response::text(401, "Anmeldung erforderlich");
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Korvendal\"");
  return r;
}

Response config_unreadable_response() {
  return Response::text(500, "Konfiguration nicht lesbar.");
}

Task<std::optional<Response>> require_basic_auth(std::shared_ptr<WebState> state,
                                                 const Request& request) {
  // GCC 12 miscompiles co_await inside a switch condition.
  const AuthResult auth = co_await check_credentials(state, request);
  switch (auth) {
    case AuthResult::Passed:
      co_return std::nullopt;
    case AuthResult::NoHash:
      co_return Response::see_other("/");
    case AuthResult::Unreadable:
      co_return config_unreadable_response();
    case AuthResult::Failed:
      break;
  }
  co_return unauthorized_response();
}

// ---------------------------------------------------------------------------
// WebState and the credential cache

struct CredentialCache::Impl {
  using Digest = std::array<unsigned char, 32>;
  std::chrono::seconds ttl;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::array<unsigned char, 32> key{};
  std::mutex mutex;
  std::map<Digest, std::chrono::steady_clock::time_point> entries;  // digest → expiry

  // Bounded: the cache only spares Argon2 runs; losing an entry costs one run.
  static constexpr std::size_t kMaxEntries = 1024;

  Digest digest(std::string_view stored_hash, std::string_view header_value) const {
    // Length-prefixed so that no two (hash, header) pairs share a message.
    std::string message;
    const std::uint64_t n = stored_hash.size();
    message.append(reinterpret_cast<const char*>(&n), sizeof n);
    message.append(stored_hash);
    message.append(header_value);
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    OPENSSL_cleanse(message.data(), message.size());
    return out;
  }
};

CredentialCache::CredentialCache(std::chrono::seconds ttl,
                                 std::function<std::chrono::steady_clock::time_point()> now)
    : impl_(std::make_unique<Impl>()) {
  impl_->ttl = ttl;
  impl_->now = std::move(now);
  if (RAND_bytes(impl_->key.data(), static_cast<int>(impl_->key.size())) != 1) {
    // Without a key nothing may be remembered: a zero TTL makes every entry stale.
    impl_->ttl = std::chrono::seconds(0);
  }
}

CredentialCache::~CredentialCache() {
  if (impl_) OPENSSL_cleanse(impl_->key.data(), impl_->key.size());
}

bool CredentialCache::contains(std::string_view stored_hash, std::string_view header_value) {
  const auto d = impl_->digest(stored_hash, header_value);
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(d);
  if (it == impl_->entries.end()) return false;
  if (impl_->now() >= it->second) {
    impl_->entries.erase(it);
    return false;
  }
  return true;
}

void CredentialCache::insert(std::string_view stored_hash, std::string_view header_value) {
  if (impl_->ttl.count() <= 0) return;
  const auto d = impl_->digest(stored_hash, header_value);
  const auto now = impl_->now();
  std::lock_guard lock(impl_->mutex);
  if (impl_->entries.size() >= Impl::kMaxEntries) {
    std::erase_if(impl_->entries, [&](const auto& e) { return now >= e.second; });
    if (impl_->entries.size() >= Impl::kMaxEntries) impl_->entries.clear();
  }
  impl_->entries.insert_or_assign(d, now + impl_->ttl);
}

void CredentialCache::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.clear();
}

WebState::WebState(std::string version, std::filesystem::path config_file, ServiceLink link,
                   SiteOptions options)
    : version(std::move(version)),
      config_file(std::move(config_file)),
      link(std::move(link)),
      options(std::move(options)),
      credentials_(this->options.credential_ttl, this->options.now),
      pools_(
          std::make_unique<Pools>(this->options.argon2_threads, this->options.blocking_threads)) {}

WebState::~WebState() {
  pools_->argon2.join();
  pools_->blocking.join();
}

std::shared_ptr<WebState> WebState::create(std::string version, std::filesystem::path config_file,
                                           ServiceLink link, SiteOptions options) {
  return std::shared_ptr<WebState>(new WebState(std::move(version), std::move(config_file),
                                                std::move(link), std::move(options)));
}

bool LoginGate::try_enter(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxAddresses) {
      std::erase_if(entries_, [](const auto& e) { return !e.second.checking; });
    }
    it = entries_.emplace(address, Entry{}).first;
  }
  if (it->second.checking) return false;
  it->second.checking = true;
  return true;
}

void LoginGate::leave(const std::string& address, bool failed) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  it->second.checking = false;
  if (!failed) {
    entries_.erase(it);
  } else if (it->second.failures != std::numeric_limits<std::uint32_t>::max()) {
    ++it->second.failures;
  }
}

std::uint32_t LoginGate::failures(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.failures;
}

std::uint32_t WebState::failed_logins() const {
  std::lock_guard lock(failed_mutex_);
  return failed_logins_;
}

std::uint32_t WebState::count_failed_login() {
  std::lock_guard lock(failed_mutex_);
  const std::uint32_t n = failed_logins_;
  if (failed_logins_ != std::numeric_limits<std::uint32_t>::max()) ++failed_logins_;
  return n;
}

void WebState::reset_failed_logins() {
  std::lock_guard lock(failed_mutex_);
  failed_logins_ = 0;
}

}  // namespace korvendal::httpd

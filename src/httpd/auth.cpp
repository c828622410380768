#include "httpd/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>

#include "config/config.hpp"
#include "httpd/pages.hpp"
#include "httpd/text.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

StoredHash load_https_hash(WebState& state) {
  auto config = config::load_config_with_fault(state.config_file);
  if (!config) {
    state.note_unreadable(config::load_failure_text(config.error(), false));
    return {StoredHash::Kind::Unreadable, {}};
  }
  if (!config->passwords.https_hash) return {StoredHash::Kind::None, {}};
  if (*config->passwords.https_hash == config::kHttpsLockedAfterRepair) {
    return {StoredHash::Kind::Locked, {}};
  }
  return {StoredHash::Kind::Present, *config->passwords.https_hash};
}

Task<StoredHash> read_https_hash(WebState& state) {
  auto load = [&state] { return load_https_hash(state); };
  co_return co_await run_read(state, std::move(load));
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
  ~GateTurn() { gate_.leave(address_, succeeded_); }
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;
  void succeeded() { succeeded_ = true; }

 private:
  LoginGate& gate_;
  std::string address_;
  bool succeeded_ = false;
};

// While a request only waits, its connection is not busy: the server may close it to
// make room for another client.
class WaitingScope {
 public:
  explicit WaitingScope(const Request& request) : link_(request.connection) {
    if (link_) link_->waiting(true);
  }
  ~WaitingScope() {
    if (link_) link_->waiting(false);
  }
  WaitingScope(const WaitingScope&) = delete;
  WaitingScope& operator=(const WaitingScope&) = delete;

 private:
  std::shared_ptr<ConnectionLink> link_;
};

// One request waiting for its address's turn. The line keeps only a weak reference: the
// waiting request itself owns the timer it sleeps on, so a service that stops destroys it
// with its other pending work.
struct TurnWait {
  explicit TurnWait(asio::any_io_executor executor)
      : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<bool> turn;  // set on the request's executor
};

// Waits for the address's turn at the password check; false when the connection was
// closed meanwhile (the turn is not held then). A closed connection calls its wait off at
// once, so that requests the server has dropped never linger in the line.
Task<bool> wait_for_turn(const std::shared_ptr<WebState>& state, const Request& request) {
  auto wait = std::make_shared<TurnWait>(co_await asio::this_coro::executor);
  LoginGate::Wake wake = [weak = std::weak_ptr<TurnWait>(wait)](bool turn) {
    auto w = weak.lock();
    if (!w) return;  // the request is gone with its service
    auto executor = w->timer.get_executor();
    asio::post(executor, [w = std::move(w), turn] {
      w->turn = turn;
      w->timer.cancel();
    });
  };
  const std::optional<std::uint64_t> waiter =
      state->login_gate().enter(request.remote, std::move(wake));
  if (!waiter) co_return true;
  const auto& link = request.connection;
  if (link) {
    link->on_close([weak = std::weak_ptr<WebState>(state), address = request.remote, id = *waiter] {
      if (auto s = weak.lock()) s->login_gate().cancel(address, id);
    });
  }
  while (!wait->turn) {
    co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (link) link->on_close({});
  co_return *wait->turn;
}

// Verifies on the Argon2 threads in the check queue's order; none when the connection was
// closed before the check's turn came.
Task<std::optional<bool>> queued_check(std::shared_ptr<WebState> state, const Request& request,
                                       std::uint32_t failures, std::string header,
                                       std::string hash) {
  auto initiate = [&](auto handler) {
    std::function<bool()> wanted = [link = request.connection] { return !link || link->open(); };
    auto job = [handler = std::move(handler), state, header = std::move(header),
                hash = std::move(hash)](bool run) mutable {
      std::optional<bool> result;
      if (run) {
        state->count_argon2_check();
        result = verify_basic_auth(header, hash);
      }
      OPENSSL_cleanse(header.data(), header.size());
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), result]() mutable { std::move(h)(result); });
    };
    state->pools().checks.push(request.remote, failures, std::move(wanted), std::move(job));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<bool>)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace

Task<void> failed_login_delay(WebState& state, const std::string& address) {
  co_await login_delay(state, state.login_gate().count_failure(address));
}

Task<AuthResult> check_credentials(std::shared_ptr<WebState> state, const Request& request) {
  if (request.authenticated) co_return AuthResult::Passed;
  const StoredHash stored = co_await read_https_hash(*state);
  if (stored.kind == StoredHash::Kind::None) co_return AuthResult::NoHash;
  if (stored.kind == StoredHash::Kind::Unreadable) co_return AuthResult::Unreadable;
  if (stored.kind == StoredHash::Kind::Locked) co_return AuthResult::Locked;

  LoginGate& gate = state->login_gate();
  const auto value = usable_authorization(request);
  const bool cache = state->options.credential_cache && value.has_value();
  const auto& link = request.connection;
  if (cache && state->credentials().contains(stored.hash, *value)) {
    if (link) link->known_credentials();
    gate.clear(request.remote);
    co_return AuthResult::Passed;
  }
  // Credentials that were right before (the administrator behind the same NAT as a
  // guesser) are checked at once instead of waiting behind the address's guesses and their
  // delays; they still pass only through Argon2. Their connection counts as working, so
  // that the guesses of the address never push it out.
  if (cache && value && state->credentials().verified_before(stored.hash, *value)) {
    if (link) link->known_credentials();
    const std::optional<bool> ok =
        co_await queued_check(state, request, 0, std::string(*value), stored.hash);
    if (!ok) co_return AuthResult::Failed;  // the client is gone
    if (*ok) {
      state->credentials().insert(stored.hash, *value);
      gate.clear(request.remote);
      co_return AuthResult::Passed;
    }
    WaitingScope waiting(request);
    co_await failed_login_delay(*state, request.remote);
    co_return AuthResult::Failed;
  }
  // Until its password is verified the request only waits.
  WaitingScope waiting(request);
  if (!value) {
    co_await failed_login_delay(*state, request.remote);
    co_return AuthResult::Failed;
  }
  // Another guess from this address may be checked or wait out its delay: this one waits
  // its turn.
  if (!co_await wait_for_turn(state, request)) co_return AuthResult::Failed;
  GateTurn turn(gate, request.remote);
  // The client is gone: nothing to check, nothing counted, nobody to answer.
  if (link && !link->open()) co_return AuthResult::Failed;
  // While it waited, the same credentials may have been verified for another request.
  if (cache && state->credentials().contains(stored.hash, *value)) {
    turn.succeeded();
    co_return AuthResult::Passed;
  }
  const std::uint32_t failures = gate.failures(request.remote);
  const std::optional<bool> ok =
      co_await queued_check(state, request, failures, std::string(*value), stored.hash);
  if (!ok) co_return AuthResult::Failed;  // the client is gone: nothing counted, nothing to answer
  if (*ok) {
    if (cache) state->credentials().insert(stored.hash, *value);
    if (link) link->known_credentials();
    turn.succeeded();
    co_return AuthResult::Passed;
  }
  // The address's own count; the turn is held until the delay ends, so that the
  // address's next guess is checked only then.
  co_await login_delay(*state, gate.count_failure(request.remote));
  co_return AuthResult::Failed;
}

std::optional<Response> guard_refusal(AuthResult auth, const WebState& state) {
  switch (auth) {
    case AuthResult::Passed:
      return std::nullopt;
    case AuthResult::NoHash:
      return Response::see_other("/");
    case AuthResult::Unreadable:
      return config_unreadable_response(state);
    case AuthResult::Locked:
      return password_locked_response(state);
    case AuthResult::Failed:
      break;
  }
  return unauthorized_response();
}

Response unauthorized_response() {
  Response r = error_page(401, "Anmeldung erforderlich");
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Korvendal\"");
  return r;
}

Response config_unreadable_response(const WebState& state) {
  const std::string path = state.config_file.string();
  std::string why = state.unreadable_reason();
  if (why.empty()) why = "Die Datei kann nicht gelesen werden";
  const std::string body = fmt::format(
      "<h1>Konfiguration nicht lesbar</h1>"
      "<p>Die Datei <code>{0}</code> kann nicht gelesen werden: {1}.</p>"
      "<p>Der Dienst läuft bis dahin mit den Standardwerten. Diese Seite bleibt gesperrt, weil "
      "sie ihr Passwort nicht prüfen kann.</p>"
      "<h2>So repariert root die Datei</h2><ul>"
      "<li>die genannte Stelle in <code>{0}</code> von Hand korrigieren, oder</li>"
      "<li>über den Socket des Dienstes eine ganze Konfiguration mit <code>SetConfig</code> "
      "senden: Der Dienst bewahrt die nicht lesbare Datei als <code>{0}.unlesbar</code> auf "
      "(nur für root lesbar) und ersetzt sie. Die Passwort-Hashes, die sich aus ihr noch lesen "
      "lassen, bleiben; ist das HTTPS-Passwort darin nicht lesbar, bleibt diese Seite gesperrt, "
      "bis root es mit <code>SetPassword</code> setzt.</li></ul>"
      "<p><a style=\"color:#7fa6ff\" href=\"/\">Erneut versuchen</a></p>",
      html_escape(path), html_escape(why));
  Response r = Response::html(page_html(page_title("Konfiguration nicht lesbar"), body));
  r.status = 500;
  return r;
}

Response password_locked_response(const WebState& state) {
  const std::string body = fmt::format(
      "<h1>Einstellungsseite gesperrt</h1>"
      "<p>Die Konfiguration <code>{0}</code> war nicht lesbar und wurde von root ersetzt; ihr "
      "HTTPS-Passwort ließ sich daraus nicht übernehmen. Ein erstes Passwort wird hier deshalb "
      "nicht festgelegt.</p>"
      "<p>Diese Seite bleibt gesperrt, bis root ein neues Passwort setzt: über den Socket des "
      "Dienstes mit der Anfrage <code>SetPassword</code>, zum Beispiel "
      "<code>{{&quot;SetPassword&quot;:{{&quot;gui&quot;:false,&quot;password&quot;:&quot;"
      "…&quot;}}}}</code>.</p>"
      "<p><a style=\"color:#7fa6ff\" href=\"/\">Erneut versuchen</a></p>",
      html_escape(state.config_file.string()));
  Response r = Response::html(page_html(page_title("Einstellungsseite gesperrt"), body));
  r.status = 403;
  return r;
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
  bool keyed = false;
  // Pairs verified since the start, newest last; a few clients at most.
  std::deque<Digest> verified;

  // Bounded: the cache only spares Argon2 runs; losing an entry costs one run.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxVerified = 32;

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
  } else {
    impl_->keyed = true;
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
  if (!impl_->keyed) return;
  const auto d = impl_->digest(stored_hash, header_value);
  const auto now = impl_->now();
  std::lock_guard lock(impl_->mutex);
  auto& verified = impl_->verified;
  if (std::find(verified.begin(), verified.end(), d) == verified.end()) {
    if (verified.size() >= Impl::kMaxVerified) verified.pop_front();
    verified.push_back(d);
  }
  if (impl_->ttl.count() <= 0) return;
  if (impl_->entries.size() >= Impl::kMaxEntries) {
    std::erase_if(impl_->entries, [&](const auto& e) { return now >= e.second; });
    if (impl_->entries.size() >= Impl::kMaxEntries) impl_->entries.clear();
  }
  impl_->entries.insert_or_assign(d, now + impl_->ttl);
}

bool CredentialCache::verified_before(std::string_view stored_hash, std::string_view header_value) {
  if (!impl_->keyed) return false;
  const auto d = impl_->digest(stored_hash, header_value);
  std::lock_guard lock(impl_->mutex);
  return std::find(impl_->verified.begin(), impl_->verified.end(), d) != impl_->verified.end();
}

void CredentialCache::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.clear();
  impl_->verified.clear();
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
  pools_->reads.join();
}

std::shared_ptr<WebState> WebState::create(std::string version, std::filesystem::path config_file,
                                           ServiceLink link, SiteOptions options) {
  return std::shared_ptr<WebState>(new WebState(std::move(version), std::move(config_file),
                                                std::move(link), std::move(options)));
}

std::map<std::string, LoginGate::Entry, std::less<>>::iterator LoginGate::entry(
    const std::string& address) {
  auto it = entries_.find(address);
  if (it != entries_.end()) return it;
  if (entries_.size() >= kMaxAddresses) {
    std::erase_if(entries_, [](const auto& e) { return !e.second.checking; });
  }
  return entries_.emplace(address, Entry{}).first;
}

std::optional<std::uint64_t> LoginGate::enter(const std::string& address, Wake wake) {
  std::lock_guard lock(mutex_);
  auto it = entry(address);
  if (it->second.checking) {
    const std::uint64_t id = next_waiter_++;
    it->second.waiting.emplace_back(id, std::move(wake));
    return id;
  }
  it->second.checking = true;
  return std::nullopt;
}

void LoginGate::cancel(const std::string& address, std::uint64_t waiter) {
  Wake wake;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    auto& line = it->second.waiting;
    auto w =
        std::find_if(line.begin(), line.end(), [&](const auto& e) { return e.first == waiter; });
    if (w == line.end()) return;  // already handed the turn
    wake = std::move(w->second);
    line.erase(w);
  }
  wake(false);
}

void LoginGate::leave(const std::string& address, bool succeeded) {
  Wake next;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    if (succeeded) it->second.failures = 0;
    if (!it->second.waiting.empty()) {
      // The turn passes straight on: nobody else can take it in between.
      next = std::move(it->second.waiting.front().second);
      it->second.waiting.pop_front();
    } else {
      it->second.checking = false;
      if (succeeded) entries_.erase(it);
    }
  }
  if (next) next(true);
}

std::size_t LoginGate::waiting(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.waiting.size();
}

std::uint32_t LoginGate::count_failure(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = entry(address);
  const std::uint32_t n = it->second.failures;
  if (n != std::numeric_limits<std::uint32_t>::max()) ++it->second.failures;
  return n;
}

void LoginGate::clear(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (it->second.checking) {
    it->second.failures = 0;
  } else {
    entries_.erase(it);
  }
}

std::uint32_t LoginGate::failures(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.failures;
}

}  // namespace korvendal::httpd

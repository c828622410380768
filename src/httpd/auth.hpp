#pragma once
// HTTP Basic authentication of the site against `passwords.https_hash`, with the
// site-wide failed-login delay.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/async.hpp"
#include "httpd/http.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

// The stored web password as the site sees it.
struct StoredHash {
  enum class Kind {
    None,        // no hash stored, or no config.json at all: first run
    Present,     // `hash` holds the PHC text
    Unreadable,  // config.json exists but cannot be read or parsed
  };
  Kind kind = Kind::None;
  std::string hash;
};

// Loads config.json afresh and takes `passwords.https_hash`.
StoredHash load_https_hash(const WebState& state);

// The Authorization value as the guard takes it: a value holding any byte other
// than TAB or 32 to 126 counts as absent.
std::optional<std::string_view> usable_authorization(const Request& request);

// "Basic " + Base64 of "user:password"; the user is ignored, the password is
// checked with Argon2 against `stored_hash`.
bool verify_basic_auth(std::optional<std::string_view> header_value, std::string_view stored_hash);

// min(unit × 2^min(n, 20), cap) for the (n+1)-th failure in a row.
std::chrono::milliseconds failed_login_delay_for(std::uint32_t n, std::chrono::milliseconds unit,
                                                 std::chrono::milliseconds cap);
// Counts one failure and sleeps; only the failing request waits.
Task<void> failed_login_delay(WebState& state);

enum class AuthResult { NoHash, Unreadable, Passed, Failed };

// The check shared by the guard, `/` and `/status`: load the hash; without one
// answer at once; else verify (cached, Argon2 on its own pool); a failure has
// already waited its delay when this returns.
Task<AuthResult> check_credentials(std::shared_ptr<WebState> state, const Request& request);

// The guard of every page except `/`, `/setup`, `/healthz` and `/status`: none
// when the handler may run, else the answer (303 to "/", 401, or 500).
Task<std::optional<Response>> require_basic_auth(std::shared_ptr<WebState> state,
                                                 const Request& request);

// 401 with `WWW-Authenticate: Basic realm="Korvendal"` and "Anmeldung erforderlich".
Response unauthorized_response();
// 500 "Konfiguration nicht lesbar."
Response config_unreadable_response();

}  // namespace korvendal::httpd

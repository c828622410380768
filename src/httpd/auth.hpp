#pragma once
// HTTP Basic authentication of the site against `passwords.https_hash`, with the
// failed-login delay of each client address.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/async.hpp"
#include "httpd/basic_auth.hpp"
#include "httpd/http.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

// The stored web password as the site sees it.
struct StoredHash {
  enum class Kind {
    None,        // no hash stored, or no config.json at all: first run
    Present,     // `hash` holds the PHC text
    Unreadable,  // config.json exists but cannot be read or parsed
    Locked,      // root replaced an unreadable config.json whose hash could not be kept
  };
  Kind kind = Kind::None;
  std::string hash;
};

// Loads config.json afresh and takes `passwords.https_hash`.
StoredHash load_https_hash(WebState& state);
// The same on the site's pool for reads: a disk that is slow to answer holds up no request
// thread.
Task<StoredHash> read_https_hash(WebState& state);

// Counts one failure of the client address and sleeps its delay; only the failing
// request waits.
Task<void> failed_login_delay(WebState& state, const std::string& address);

enum class AuthResult { NoHash, Unreadable, Locked, Passed, Failed };

// The check shared by the guard, `/` and `/status`: load the hash; without one
// answer at once; else verify (cached, Argon2 on its own threads in the check
// queue's order, one check of an address at a time); a failure has already waited its
// address's delay when this returns. A request whose credentials the server checked
// before its body passes at once; credentials verified before are checked without waiting
// for the address's turn.
Task<AuthResult> check_credentials(std::shared_ptr<WebState> state, const Request& request);

// The guard's answer to the outcome of the check: none when it passed, else 303 to "/",
// 500, 403 or 401.
std::optional<Response> guard_refusal(AuthResult auth, const WebState& state);

// 401 with `WWW-Authenticate: Basic realm="Korvendal"`, the page "Anmeldung erforderlich".
Response unauthorized_response();
// 500, the page "Konfiguration nicht lesbar": what is wrong with config.json (its field, rule
// and place, not the value found, since anyone may see the page), that the service runs on
// the defaults and the site stays locked, and how root repairs the file.
Response config_unreadable_response(const WebState& state);
// 403, the page "Einstellungsseite gesperrt": root replaced a config.json that could not be
// read, its web password could not be kept, and root sets one with SetPassword; until then the
// site neither lets anyone in nor offers a first password.
Response password_locked_response(const WebState& state);

}  // namespace korvendal::httpd

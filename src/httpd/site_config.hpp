#pragma once
// How the site's handlers read and change config.json: read afresh for every
// request; every change is load → change → save under the service's one lock, and
// an existing file that cannot be read is never replaced.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "actions/actions.hpp"
#include "config/config.hpp"
#include "httpd/async.hpp"
#include "httpd/http.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

// The stored configuration, or the built-in defaults when it cannot be loaded.
config::Config load_or_defaults(const WebState& state);

// config.json of the site's state, read and written directly.
actions::ConfigStore config_store(const WebState& state);

// A change of the loaded configuration; it may refuse by returning the answer, and
// then nothing is saved.
using ConfigChange = std::function<std::optional<Response>(config::Config&)>;

// Blocking: takes the lock, loads, changes and saves. The error is the text of the
// failed load or save; the value is the change's own refusal, if any.
std::expected<std::optional<Response>, std::string> edit_config(WebState& state,
                                                                const ConfigChange& change);

// `edit_config` on the blocking pool with the answers of the site's forms: the
// refusal, a refused value (422, in the page frame, with its reason), 500 "Speichern: {}",
// or 303 to "/settings".
Task<Response> change_config(std::shared_ptr<WebState> state, ConfigChange change);

// A line in the service log.
void log_info(const WebState& state, std::string message);

}  // namespace korvendal::httpd

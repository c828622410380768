// Handlers of the frame: the status page and `/status`, the first-run password,
// the health check, and the two maintenance buttons.
#include <fmt/format.h>

#include <cerrno>

#include "actions/actions.hpp"
#include "config/config.hpp"
#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"
#include "httpd/site_config.hpp"
#include "util/failure.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

namespace {
// Both the status page and its JSON form get their lines through recent_log, so this one limit
// governs both.
constexpr std::size_t kLogLines = 50;

// The hooks in state.link may be empty, and calling an empty std::function throws. A default
// CopyStatus stands in then. The result is a copy of one moment and does not follow a running
// copy.
records::CopyStatus copy_snapshot(const WebState& state) {
  return state.link.copy_status ? state.link.copy_status() : records::CopyStatus{};
}

// The limit is handed to the hook, and its answer is used as it comes, without cutting it here.
std::vector<LogLine> recent_log(const WebState& state) {
  return state.link.recent_log ? state.link.recent_log(kLogLines) : std::vector<LogLine>{};
}

// Without a log hook the message is dropped silently.
void log_line(const WebState& state, LogLevel level, std::string message) {
  if (state.link.log) state.link.log(level, std::move(message));
}

}  // namespace

Task<Response> status_page(std::shared_ptr<WebState> state, Request) {
  const records::CopyStatus copy = copy_snapshot(*state);
  const std::vector<LogLine> entries = recent_log(*state);
  // The configuration and the judgement read the disk, which may hang: keep them off the
  // request threads.
  auto probe = [&s = *state] {
    // `s` refers into the state that the coroutine's own shared_ptr holds, so it stays valid while
    // the coroutine waits for this job.
    const config::Config cfg = load_or_defaults(s);
    return storage_status_html(cfg.cache.path, report_cache_folder(s.link, cfg.cache.path));
  };
  std::string storage = co_await run_blocking(*state, std::move(probe));
  co_return Response::html(status_page_html(state->version, copy, entries, storage));
}

Task<Response> status_json(std::shared_ptr<WebState> state, Request) {
  const records::CopyStatus copy = copy_snapshot(*state);
  const std::vector<LogLine> entries = recent_log(*state);
  co_return Response::json(status_json_serialize(state->version, copy, entries));
}

Task<Response> healthz(std::shared_ptr<WebState>, Request) {
  co_return Response::text(200, "ok");
}

// Each stored state that forbids a first password gets its own answer, and none means setup may go
// on. An unreadable file is refused rather than taken for "no password", which would open setup to
// anyone.
Task<std::optional<Response>> setup_refusal(WebState& state) {
  const StoredHash stored = co_await read_https_hash(state);
  if (stored.kind == StoredHash::Kind::Unreadable) co_return config_unreadable_response(state);
  // After a repair that could not keep the web password the first password is root's to set.
  if (stored.kind == StoredHash::Kind::Locked) co_return password_locked_response(state);
  if (stored.kind == StoredHash::Kind::Present) {
    co_return error_page(403, "Passwort ist bereits gesetzt.");
  }
  co_return std::nullopt;
}

// Checks twice on purpose: the early check spares the costly hash when a password exists, but
// other requests may run during the awaits, so the check inside the configuration edit is the one
// that decides.
Task<Response> setup_password(std::shared_ptr<WebState> state, Request, SetupForm form) {
  std::optional<Response> refused = co_await setup_refusal(*state);
  if (refused) co_return std::move(*refused);
  // Trimming serves this test only; the password is hashed as typed, with outer spaces included.
  if (util::trim(form.password).empty()) co_return error_page(400, "Leeres Passwort.");

  // The job owns the password, moved out of the form, so form.password must not be used after
  // this.
  auto make_hash = [pw = std::move(form.password)] { return config::hash_password(pw); };
  auto hash = co_await run_argon2(*state, std::move(make_hash));
  if (!hash) co_return error_page(500, "Hash: " + hash.error());

  // Of two setups at once only the first sets the password, and no other change is lost.
  auto store = [&s = *state, &hash]() -> Response {
    std::function<std::optional<Response>(config::Config&)> change =
        [&hash](config::Config& config) -> std::optional<Response> {
      // Two requests can both pass setup_refusal before either stores. The later one finds the
      // hash of the first here and gets 403 instead of replacing it.
      if (config.passwords.https_hash) return error_page(403, "Passwort ist bereits gesetzt.");
      config.passwords.https_hash = std::move(*hash);
      return std::nullopt;
    };
    // The result has two layers: the outer one holds an error of reading or saving, the inner one
    // a refusal returned by `change`. They must be opened in that order.
    auto edited = actions::edit_config(*s.link.config_lock, config_store(s), change);
    // An existing file that cannot be read is never replaced by the defaults.
    if (!edited && edited.error().stage == actions::ConfigStage::Read) {
      return config_unreadable_response(s);
    }
    if (!edited) return error_page(500, "Speichern: " + edited.error().text);
    if (*edited) return std::move(**edited);
    return Response::see_other("/");
  };
  co_return co_await run_blocking(*state, std::move(store));
}

Task<Response> update_now(std::shared_ptr<WebState> state, Request) {
  auto start = [&s = *state] {
    actions::RunProgram run = [&s](std::string_view program, const std::vector<std::string>& args)
        -> std::expected<util::ProcessResult, std::string> {
      // An unset hook is reported like a program that does not exist, so start_update meets an
      // ordinary failure and not an exception.
      if (!s.link.run_program) return std::unexpected(util::os_failure_text(ENOENT));
      return s.link.run_program(program, args);
    };
    // The copy status is read inside the job, just before the start, so that it is as fresh as
    // possible when it is judged.
    return actions::start_update(
        copy_snapshot(s).active, "Aktualisierung über WebUI angefordert",
        [&s](std::string line) { log_line(s, LogLevel::Info, std::move(line)); }, run);
  };
  const actions::UpdateStart started = co_await run_blocking(*state, std::move(start));
  // None means the update was started; otherwise the text is worded for the site and shown as it
  // is.
  const auto refused = actions::update_refusal(started, actions::Door::Site);
  co_return Response::html(message_page_html(
      refused ? *refused : "Aktualisierung gestartet. Der Dienst startet ggf. neu."));
}

Task<Response> fill_cache_now(std::shared_ptr<WebState> state, Request) {
  // Runs directly on the request's thread, without run_blocking, so the start hook should only set
  // the work going and return.
  const actions::FillStart started =
      actions::start_cache_fill(copy_snapshot(*state).active, [&s = *state] {
        if (s.link.start_cache_fill) s.link.start_cache_fill(s.config_file);
        return std::optional<std::string>{};
      });
  if (started.step == actions::FillStep::CopyRunning) {
    co_return Response::html(message_page_html("Cache-Füllung verschoben: Kopiervorgang läuft."));
  }
  co_return Response::html(message_page_html("Cache-Füllung gestartet. Fortschritt im Protokoll."));
}

}  // namespace korvendal::httpd

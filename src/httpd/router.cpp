/*
 * Matches requests to routes by exact path and method, and runs the checks that come before a
 * handler. A request with a body passes through twice: before_body decides from the head whether
 * the body is read, and handle later matches the route again and runs it. Both use the same match
 * and access_answer, so the two steps apply the same rules. The first check that fails supplies
 * the answer, and the later ones are not reached. build_router fills the table once, and the
 * router's own functions only read it afterwards.
 */
#include "httpd/router.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"

namespace korvendal::httpd {

// Duplicates are not looked for: with two entries of the same path and method, match takes the
// later one and lists the method twice in `Allow`.
void Router::add(std::string path, std::string method, Access access, Action action, BodyUse body) {
  routes_.push_back(Route{std::move(path), std::move(method), access, std::move(action), body});
}

// Returns null exactly when `refusal` has been set, so callers may dereference it then. The
// pointer leads into `routes_` and is good only until the next add.
const Route* Router::match(const Request& request, std::optional<Response>& refusal) const {
  const std::string_view path = request.path();
  const Route* match = nullptr;
  std::string allow;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    // One pass finds the route and gathers the path's methods: DELETE on "/settings" gets `Allow:
    // GET,POST`. An `allow` that stays empty means that no route has this path.
    if (!allow.empty()) allow += ',';
    allow += r.method;
    if (r.method == request.method) match = &r;
  }
  if (allow.empty()) {
    refusal = error_page(404, fmt::format("Unter der Adresse „{}“ gibt es keine Seite.", path));
  } else if (match == nullptr) {
    refusal = error_page(
        405, fmt::format("Die Adresse „{}“ nimmt keine Anfrage mit {} an.", path, request.method));
    refusal->headers.emplace_back("Allow", allow);
  } else if (request.method == "POST" && is_cross_site_post(request)) {
    refusal = error_page(403, "Anfrage von fremder Seite abgelehnt.");
    // Cleared so that the caller sees the refusal instead of the route that was found.
    match = nullptr;
  }
  return match;
}

// Only a missing password hash is treated differently from route to route. Other outcomes, and a
// missing hash on a plain Password route, go to guard_refusal.
std::optional<Response> access_answer(Access access, AuthResult auth, const WebState& state) {
  if (access == Access::Open) return std::nullopt;
  if (auth == AuthResult::NoHash) {
    switch (access) {
      case Access::PasswordOrSetup:
        return Response::html(first_run_page_html());
      case Access::PasswordOrRefuse:
        return unauthorized_response();
      case Access::Open:
      case Access::Password:
        break;
    }
  }
  return guard_refusal(auth, state);
}

// A coroutine that uses `this` and a pointer into `routes_` after its co_awaits, so the router
// must outlive the returned task.
Task<Response> Router::handle(Request request) const {
  std::optional<Response> refusal;
  const Route* route = match(request, refusal);
  if (route == nullptr) co_return std::move(*refusal);
  // What cannot be read is refused whoever sends it: no password is checked for it.
  if (route->action.refuse_input) {
    // This reading only looks for a refusal and drops the record; the handler made by read_then
    // reads the same input a second time.
    if (auto refused = route->action.refuse_input(request)) co_return std::move(*refused);
  }
  if (route->access != Access::Open) {
    const AuthResult auth = co_await check_credentials(state_, request);
    if (auto answer = access_answer(route->access, auth, *state_)) co_return std::move(*answer);
  }
  co_return co_await route->action.handler(state_, std::move(request));
}

// Nothing here runs a handler. An answer in the plan ends the request; without one, the body is
// read as `use` says and handle follows.
Task<BodyPlan> Router::before_body(Request& head) const {
  std::optional<Response> refusal;
  const Route* route = match(head, refusal);
  if (route == nullptr) co_return BodyPlan{BodyUse::None, std::move(refusal)};
  // Access is not checked here for these routes, as no body is kept for them; handle does it.
  if (route->body == BodyUse::None) co_return BodyPlan{};
  // What the head shows of an unreadable form is still answered before the guard.
  if (!is_form_content_type(head)) co_return BodyPlan{route->body, form_content_type_response()};
  // The route is open, so there are no credentials to ask for; setup_refusal decides whether the
  // body may be read.
  if (route->body == BodyUse::FirstRun) {
    std::optional<Response> refusal = co_await setup_refusal(*state_);
    co_return BodyPlan{route->body, std::move(refusal)};
  }
  const AuthResult auth = co_await check_credentials(state_, head);
  head.authenticated = auth == AuthResult::Passed;
  co_return BodyPlan{route->body, access_answer(route->access, auth, *state_)};
}

namespace {
// An empty refuse_input makes handle skip the reading step, so the handler gets the request with
// nothing checked in its query or body.
template <class F>
Action plain(F fn) {
  return Action{{}, Handler(fn)};
}
}  // namespace

// Each with_form route must name a body use. With the default None the body would be dropped, and
// the form reader would find no fields.
Router build_router(std::shared_ptr<WebState> state) {
  Router r(std::move(state));
  // Open to everyone: the health check, and the first-run password while none is stored.
  r.add("/healthz", "GET", Access::Open, plain(healthz));
  r.add("/setup", "POST", Access::Open, with_form<SetupForm>(setup_password), BodyUse::FirstRun);
  // Everything else asks for the web password.
  constexpr Access pw = Access::Password;
  r.add("/", "GET", Access::PasswordOrSetup, plain(status_page));
  r.add("/status", "GET", Access::PasswordOrRefuse, plain(status_json));
  r.add("/settings", "GET", pw, plain(settings_page));
  r.add("/settings", "POST", pw, with_form<SettingsForm>(settings_save), BodyUse::Form);
  r.add("/ha-dashboards", "GET", pw, plain(ha_dashboards_page));
  r.add("/ha-set-dashboard", "POST", pw, with_form<DashboardForm>(ha_set_dashboard), BodyUse::Form);
  r.add("/et-add", "POST", pw, with_form<EventTypeForm>(event_type_add), BodyUse::Form);
  r.add("/et-edit", "GET", pw, with_query<IndexForm>(event_type_edit_page));
  r.add("/et-edit", "POST", pw, with_form<EventTypeEditForm>(event_type_edit_save), BodyUse::Form);
  r.add("/et-remove", "POST", pw, with_form<IndexForm>(event_type_remove), BodyUse::Form);
  r.add("/hol-add", "POST", pw, with_form<HolidayForm>(holiday_add), BodyUse::Form);
  r.add("/hol-remove", "POST", pw, with_form<IndexForm>(holiday_remove), BodyUse::Form);
  r.add("/hol-toggle", "POST", pw, with_form<IndexForm>(holiday_toggle), BodyUse::Form);
  r.add("/hol-fill", "POST", pw, with_form<YearForm>(holiday_fill_year), BodyUse::Form);
  r.add("/nc-login", "GET", pw, plain(nc_login_start));
  r.add("/nc-poll", "POST", pw, with_form<PollForm>(nc_poll), BodyUse::Form);
  // No form is read, so None stays. They are POSTs all the same, because match tests only POSTs
  // for a foreign origin.
  r.add("/nc-backup", "POST", pw, plain(nc_backup));
  r.add("/nc-restore", "POST", pw, plain(nc_restore));
  r.add("/nc-browse", "GET", pw, with_query<BrowseQuery>(nc_browse));
  r.add("/nc-mktrigger", "POST", pw, with_form<TriggerForm>(nc_make_trigger), BodyUse::Form);
  r.add("/nc-bulktrigger", "POST", pw, with_form<TriggerForm>(nc_bulk_trigger), BodyUse::Form);
  r.add("/nc-bulkrename", "POST", pw, with_form<PathForm>(nc_bulk_rename), BodyUse::Form);
  r.add("/nc-rmtrigger", "POST", pw, with_form<PathForm>(nc_remove_triggers), BodyUse::Form);
  r.add("/files", "GET", pw, with_query<FilesQuery>(file_browser));
  r.add("/update", "POST", pw, plain(update_now));
  r.add("/fill-cache", "POST", pw, plain(fill_cache_now));
  return r;
}

}  // namespace korvendal::httpd

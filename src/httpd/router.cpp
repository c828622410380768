#include "httpd/router.hpp"

#include <algorithm>
#include <cctype>

#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"

namespace korvendal::httpd {

void Router::add(std::string path, std::string method, Handler handler, BodyUse body) {
  routes_.push_back(Route{std::move(path), std::move(method), std::move(handler), body});
}

const Route* Router::match(const Request& request, std::optional<Response>& refusal) const {
  const std::string_view path = request.path();
  const Route* match = nullptr;
  std::string allow;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (!allow.empty()) allow += ',';
    allow += r.method;
    if (r.method == request.method) match = &r;
  }
  if (allow.empty()) {
    refusal = Response{404, {}, {}};
  } else if (match == nullptr) {
    refusal = Response{405, {}, {}};
    refusal->headers.emplace_back("Allow", allow);
  } else if (request.method == "POST" && is_cross_site_post(request)) {
    refusal = Response::text(403, "Anfrage von fremder Seite abgelehnt.");
    match = nullptr;
  }
  return match;
}

Task<Response> Router::handle(Request request) const {
  std::optional<Response> refusal;
  const Route* route = match(request, refusal);
  if (route == nullptr) co_return std::move(*refusal);
  co_return co_await route->handler(state_, std::move(request));
}

Task<BodyPlan> Router::before_body(Request& head) const {
  std::optional<Response> refusal;
  const Route* route = match(head, refusal);
  if (route == nullptr) co_return BodyPlan{BodyUse::None, std::move(refusal)};
  if (route->body == BodyUse::None) co_return BodyPlan{};
  // What the head shows of an unreadable form is still answered before the guard.
  if (!is_form_content_type(head)) co_return BodyPlan{route->body, form_content_type_response()};
  if (route->body == BodyUse::FirstRun) co_return BodyPlan{route->body, setup_refusal(*state_)};
  const AuthResult auth = co_await check_credentials(state_, head);
  head.authenticated = auth == AuthResult::Passed;
  co_return BodyPlan{route->body, guard_refusal(auth)};
}

namespace {
template <class F>
Handler plain(F fn) {
  return Handler(fn);
}
}  // namespace

Router build_router(std::shared_ptr<WebState> state) {
  Router r(std::move(state));
  r.add("/", "GET", plain(status_page));
  r.add("/setup", "POST", with_form<SetupForm>(setup_password), BodyUse::FirstRun);
  r.add("/settings", "GET", plain(settings_page));
  r.add("/settings", "POST", with_form<SettingsForm>(settings_save), BodyUse::Form);
  r.add("/ha-dashboards", "GET", plain(ha_dashboards_page));
  r.add("/ha-set-dashboard", "POST", with_form<DashboardForm>(ha_set_dashboard), BodyUse::Form);
  r.add("/et-add", "POST", with_form<EventTypeForm>(event_type_add), BodyUse::Form);
  r.add("/et-edit", "GET", with_query<IndexForm>(event_type_edit_page));
  r.add("/et-edit", "POST", with_form<EventTypeEditForm>(event_type_edit_save), BodyUse::Form);
  r.add("/et-remove", "POST", with_form<IndexForm>(event_type_remove), BodyUse::Form);
  r.add("/hol-add", "POST", with_form<HolidayForm>(holiday_add), BodyUse::Form);
  r.add("/hol-remove", "POST", with_form<IndexForm>(holiday_remove), BodyUse::Form);
  r.add("/hol-toggle", "POST", with_form<IndexForm>(holiday_toggle), BodyUse::Form);
  r.add("/hol-fill", "POST", with_form<YearForm>(holiday_fill_year), BodyUse::Form);
  r.add("/nc-login", "GET", plain(nc_login_start));
  r.add("/nc-poll", "POST", with_form<PollForm>(nc_poll), BodyUse::Form);
  r.add("/nc-backup", "POST", plain(nc_backup));
  r.add("/nc-restore", "POST", plain(nc_restore));
  r.add("/nc-browse", "GET", with_query<BrowseQuery>(nc_browse));
  r.add("/nc-mktrigger", "POST", with_form<TriggerForm>(nc_make_trigger), BodyUse::Form);
  r.add("/nc-bulktrigger", "POST", with_form<TriggerForm>(nc_bulk_trigger), BodyUse::Form);
  r.add("/nc-bulkrename", "POST", with_form<PathForm>(nc_bulk_rename), BodyUse::Form);
  r.add("/nc-rmtrigger", "POST", with_form<PathForm>(nc_remove_triggers), BodyUse::Form);
  r.add("/files", "GET", with_query<FilesQuery>(file_browser));
  r.add("/healthz", "GET", plain(healthz));
  r.add("/status", "GET", plain(status_json));
  r.add("/update", "POST", plain(update_now));
  r.add("/fill-cache", "POST", plain(fill_cache_now));
  return r;
}

}  // namespace korvendal::httpd

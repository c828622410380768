#include "httpd/router.hpp"

#include <algorithm>
#include <cctype>

#include "httpd/handlers.hpp"

namespace korvendal::httpd {

void Router::add(std::string path, std::string method, Handler handler) {
  routes_.push_back(Route{std::move(path), std::move(method), std::move(handler)});
}

Task<Response> Router::handle(Request request) const {
  const std::string_view path = request.path();
  const Route* match = nullptr;
  std::string allow;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (!allow.empty()) allow += ',';
    allow += r.method;
    if (r.method == request.method) match = &r;
  }
  if (allow.empty()) co_return Response{404, {}, {}};
  if (match == nullptr) {
    Response r{405, {}, {}};
    r.headers.emplace_back("Allow", allow);
    co_return r;
  }
  if (request.method == "POST" && is_cross_site_post(request)) {
    co_return Response::text(403, "Anfrage von fremder Seite abgelehnt.");
  }
  co_return co_await match->handler(state_, std::move(request));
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
  r.add("/setup", "POST", with_form<SetupForm>(setup_password));
  r.add("/settings", "GET", plain(settings_page));
  r.add("/settings", "POST", with_form<SettingsForm>(settings_save));
  r.add("/ha-dashboards", "GET", plain(ha_dashboards_page));
  r.add("/ha-set-dashboard", "POST", with_form<DashboardForm>(ha_set_dashboard));
  r.add("/et-add", "POST", with_form<EventTypeForm>(event_type_add));
  r.add("/et-edit", "GET", with_query<IndexForm>(event_type_edit_page));
  r.add("/et-edit", "POST", with_form<EventTypeEditForm>(event_type_edit_save));
  r.add("/et-remove", "POST", with_form<IndexForm>(event_type_remove));
  r.add("/hol-add", "POST", with_form<HolidayForm>(holiday_add));
  r.add("/hol-remove", "POST", with_form<IndexForm>(holiday_remove));
  r.add("/hol-toggle", "POST", with_form<IndexForm>(holiday_toggle));
  r.add("/hol-fill", "POST", with_form<YearForm>(holiday_fill_year));
  r.add("/nc-login", "GET", plain(nc_login_start));
  r.add("/nc-poll", "POST", with_form<PollForm>(nc_poll));
  r.add("/nc-backup", "POST", plain(nc_backup));
  r.add("/nc-restore", "POST", plain(nc_restore));
  r.add("/nc-browse", "GET", with_query<BrowseQuery>(nc_browse));
  r.add("/nc-mktrigger", "POST", with_form<TriggerForm>(nc_make_trigger));
  r.add("/nc-bulktrigger", "POST", with_form<TriggerForm>(nc_bulk_trigger));
  r.add("/nc-bulkrename", "POST", with_form<PathForm>(nc_bulk_rename));
  r.add("/nc-rmtrigger", "POST", with_form<PathForm>(nc_remove_triggers));
  r.add("/files", "GET", with_query<FilesQuery>(file_browser));
  r.add("/healthz", "GET", plain(healthz));
  r.add("/status", "GET", plain(status_json));
  r.add("/update", "POST", plain(update_now));
  r.add("/fill-cache", "POST", plain(fill_cache_now));
  return r;
}

}  // namespace korvendal::httpd

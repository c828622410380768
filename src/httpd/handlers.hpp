/*
 * Declares one coroutine per route action, each ending in a Response. State, request and form are
 * passed by value because a coroutine keeps its parameters in its own frame: they stay valid
 * across every co_await, where a reference could outlive its object. The exception is
 * setup_refusal, a shared step rather than a route handler, whose caller must keep the state alive
 * until it has finished.
 */
#pragma once
// The handlers of the site's routes. Each takes the shared state and the request,
// and, where its route reads one, the form or query record.
#include <memory>
#include <optional>

#include "httpd/async.hpp"
#include "httpd/forms.hpp"
#include "httpd/http.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

// Frame, status and maintenance.
Task<Response> status_page(std::shared_ptr<WebState> state, Request request);
// Asks setup_refusal first, then hashes the password and checks once more while storing it;
// success redirects to "/".
Task<Response> setup_password(std::shared_ptr<WebState> state, Request request, SetupForm form);
// `/setup`'s answer when no first-run password may be set (one is stored: 403; config.json
// cannot be read: 500), else none.
Task<std::optional<Response>> setup_refusal(WebState& state);
// Uses neither the state nor the disk, so it answers even while storage hangs.
Task<Response> healthz(std::shared_ptr<WebState> state, Request request);
// Carries the copy status and log lines of the status page, but not its storage section, and so
// needs no blocking work.
Task<Response> status_json(std::shared_ptr<WebState> state, Request request);
// A refused start is also answered with status 200; only the text of the page tells the outcome.
Task<Response> update_now(std::shared_ptr<WebState> state, Request request);
Task<Response> fill_cache_now(std::shared_ptr<WebState> state, Request request);

// Settings, event types, holidays, Nextcloud, files and dashboards.
Task<Response> settings_page(std::shared_ptr<WebState> state, Request request);
Task<Response> settings_save(std::shared_ptr<WebState> state, Request request, SettingsForm form);
Task<Response> ha_dashboards_page(std::shared_ptr<WebState> state, Request request);
Task<Response> ha_set_dashboard(std::shared_ptr<WebState> state, Request request,
                                DashboardForm form);
Task<Response> event_type_add(std::shared_ptr<WebState> state, Request request, EventTypeForm form);
Task<Response> event_type_edit_page(std::shared_ptr<WebState> state, Request request,
                                    IndexForm form);
Task<Response> event_type_edit_save(std::shared_ptr<WebState> state, Request request,
                                    EventTypeEditForm form);
// IndexForm is shared by four handlers (edit page, both removals, holiday toggle), so a change to
// it reaches all of them.
Task<Response> event_type_remove(std::shared_ptr<WebState> state, Request request, IndexForm form);
Task<Response> holiday_add(std::shared_ptr<WebState> state, Request request, HolidayForm form);
Task<Response> holiday_remove(std::shared_ptr<WebState> state, Request request, IndexForm form);
Task<Response> holiday_toggle(std::shared_ptr<WebState> state, Request request, IndexForm form);
Task<Response> holiday_fill_year(std::shared_ptr<WebState> state, Request request, YearForm form);
Task<Response> nc_login_start(std::shared_ptr<WebState> state, Request request);
Task<Response> nc_poll(std::shared_ptr<WebState> state, Request request, PollForm form);
Task<Response> nc_backup(std::shared_ptr<WebState> state, Request request);
Task<Response> nc_restore(std::shared_ptr<WebState> state, Request request);
Task<Response> nc_browse(std::shared_ptr<WebState> state, Request request, BrowseQuery query);
Task<Response> nc_make_trigger(std::shared_ptr<WebState> state, Request request, TriggerForm form);
// Reads the same TriggerForm as nc_make_trigger, so both routes require path and ext.
Task<Response> nc_bulk_trigger(std::shared_ptr<WebState> state, Request request, TriggerForm form);
Task<Response> nc_bulk_rename(std::shared_ptr<WebState> state, Request request, PathForm form);
Task<Response> nc_remove_triggers(std::shared_ptr<WebState> state, Request request, PathForm form);
Task<Response> file_browser(std::shared_ptr<WebState> state, Request request, FilesQuery query);

}  // namespace korvendal::httpd

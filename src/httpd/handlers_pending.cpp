// Pages still to come: each route already reads its record and passes the guard,
// then answers 501 until its page is built.
#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"

namespace korvendal::httpd {

namespace {
Task<Response> not_yet(std::shared_ptr<WebState> state, const Request& request) {
  if (auto refused = co_await require_basic_auth(state, request)) co_return std::move(*refused);
  co_return Response::text(501, "Diese Seite ist noch nicht verfügbar.");
}
}  // namespace

#define KV_PENDING(name)                                        \
  Task<Response> name(std::shared_ptr<WebState> s, Request r) { \
    co_return co_await not_yet(s, r);                           \
  }
#define KV_PENDING_FORM(name, Form)                                   \
  Task<Response> name(std::shared_ptr<WebState> s, Request r, Form) { \
    co_return co_await not_yet(s, r);                                 \
  }

KV_PENDING(ha_dashboards_page)
KV_PENDING_FORM(ha_set_dashboard, DashboardForm)

#undef KV_PENDING
#undef KV_PENDING_FORM

}  // namespace korvendal::httpd

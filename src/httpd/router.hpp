#pragma once
// The site's router: exact paths and methods, the form and query records read
// before a handler runs, the foreign-origin check of POSTs, and the plain 404/405.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/async.hpp"
#include "httpd/form_reader.hpp"
#include "httpd/http.hpp"
#include "httpd/request_checks.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

using Handler = std::function<Task<Response>(std::shared_ptr<WebState>, Request)>;

// What a route does with a request body. Bodies are kept in memory only where a handler
// reads them, and only once the request may send one.
enum class BodyUse {
  None,      // takes none: a body sent anyway is read past and dropped
  Form,      // a form, read only once the credentials in the head have passed
  FirstRun,  // the first-run password: read without credentials while none is stored
};

struct Route {
  std::string path;
  std::string method;  // "GET" or "POST"
  Handler handler;
  BodyUse body = BodyUse::None;
};

// The server's step between a request's head and its body.
struct BodyPlan {
  BodyUse use = BodyUse::None;
  std::optional<Response> answer;  // answered from the head alone: the body is never read
};

class Router {
 public:
  explicit Router(std::shared_ptr<WebState> state) : state_(std::move(state)) {}
  void add(std::string path, std::string method, Handler handler, BodyUse body = BodyUse::None);
  // Unknown path: 404; known path, other method: 405 with `Allow`; a POST from a
  // foreign origin: 403; else the route's handler.
  Task<Response> handle(Request request) const;
  // For a request whose head announces a body (`head.body` is empty): the refusals of
  // `handle` that the head shows, and a form's content type (415); then, for a form, the
  // guard (its credentials checked now, `head.authenticated` set when they pass), and for
  // the first-run password, whether one may still be set.
  Task<BodyPlan> before_body(Request& head) const;
  const std::vector<Route>& routes() const { return routes_; }
  const std::shared_ptr<WebState>& state() const { return state_; }

 private:
  // The route of the request, or the answer when there is none.
  const Route* match(const Request& request, std::optional<Response>& refusal) const;
  std::shared_ptr<WebState> state_;
  std::vector<Route> routes_;
};

// The table of the site's 28 path/method pairs in their order.
Router build_router(std::shared_ptr<WebState> state);

// Handlers that take a record: the body (POST) or the query (GET) is read into it
// before the handler runs; a read failure answers 415, 422 or 400.
template <class Form>
using FormHandler = Task<Response> (*)(std::shared_ptr<WebState>, Request, Form);

template <class Form>
Task<Response> run_with_form(FormHandler<Form> fn, std::shared_ptr<WebState> state,
                             Request request) {
  if (!is_form_content_type(request)) co_return form_content_type_response();
  auto form = read_form<Form>(request.body);
  if (!form) co_return form_error_response(request, form.error());
  co_return co_await fn(std::move(state), std::move(request), std::move(*form));
}

template <class Form>
Task<Response> run_with_query(FormHandler<Form> fn, std::shared_ptr<WebState> state,
                              Request request) {
  auto form = read_form<Form>(request.query().value_or(std::string_view{}));
  if (!form) co_return query_error_response(request, form.error());
  co_return co_await fn(std::move(state), std::move(request), std::move(*form));
}

template <class Form>
Handler with_form(FormHandler<Form> fn) {
  return [fn](std::shared_ptr<WebState> state, Request request) {
    return run_with_form<Form>(fn, std::move(state), std::move(request));
  };
}

template <class Form>
Handler with_query(FormHandler<Form> fn) {
  return [fn](std::shared_ptr<WebState> state, Request request) {
    return run_with_query<Form>(fn, std::move(state), std::move(request));
  };
}

}  // namespace korvendal::httpd

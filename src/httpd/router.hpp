#pragma once
// The site's router: exact paths and methods, the form and query records read
// before a handler runs, the foreign-origin check of POSTs, and the plain 404/405.
#include <functional>
#include <memory>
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

struct Route {
  std::string path;
  std::string method;  // "GET" or "POST"
  Handler handler;
};

class Router {
 public:
  explicit Router(std::shared_ptr<WebState> state) : state_(std::move(state)) {}
  void add(std::string path, std::string method, Handler handler);
  // Unknown path: 404; known path, other method: 405 with `Allow`; a POST from a
  // foreign origin: 403; else the route's handler.
  Task<Response> handle(Request request) const;
  const std::vector<Route>& routes() const { return routes_; }
  const std::shared_ptr<WebState>& state() const { return state_; }

 private:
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
  if (!form) co_return form_error_response(form.error());
  co_return co_await fn(std::move(state), std::move(request), std::move(*form));
}

template <class Form>
Task<Response> run_with_query(FormHandler<Form> fn, std::shared_ptr<WebState> state,
                              Request request) {
  auto form = read_form<Form>(request.query().value_or(std::string_view{}));
  if (!form) co_return query_error_response(form.error());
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

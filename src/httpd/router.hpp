#pragma once
// The site's router: exact paths and methods, who may use each, the form and query records
// read before a handler runs, the foreign-origin check of POSTs, and the 404/405 pages.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/async.hpp"
#include "httpd/auth.hpp"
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

// Who may use a route: the router checks it before the handler runs (and, for a form,
// before its body is read).
enum class Access {
  Open,              // no credentials asked: the health check and the first-run password
  Password,          // the stored web password; while none is stored, 303 to "/"
  PasswordOrSetup,   // the same, but while none is stored the first-run form itself
  PasswordOrRefuse,  // the same, but while none is stored 401 at once (a program's view)
};

// What a route runs: the reading of its form or query, whose refusal comes before the
// route's access is checked (empty: nothing is read), then the handler.
struct Action {
  std::function<std::optional<Response>(const Request&)> refuse_input;
  Handler handler;
};

struct Route {
  std::string path;
  std::string method;  // "GET" or "POST"
  Access access = Access::Password;
  Action action;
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
  void add(std::string path, std::string method, Access access, Action action,
           BodyUse body = BodyUse::None);
  // Unknown path: 404; known path, other method: 405 with `Allow`; a POST from a
  // foreign origin: 403; an unreadable form or query; then the route's access; else the
  // route's handler.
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

// The answer of a route's access to the outcome of the credential check: none when the
// handler may run.
std::optional<Response> access_answer(Access access, AuthResult auth, const WebState& state);

// The table of the site's 28 path/method pairs in their order.
Router build_router(std::shared_ptr<WebState> state);

// Handlers that take a record: the body (POST) or the query (GET) is read into it
// before the handler runs; a read failure answers 415, 422 or 400.
template <class Form>
using FormHandler = Task<Response> (*)(std::shared_ptr<WebState>, Request, Form);

template <class Form>
std::expected<Form, Response> read_body_form(const Request& request) {
  if (!is_form_content_type(request)) return std::unexpected(form_content_type_response());
  auto form = read_form<Form>(request.body);
  if (!form) {
    if constexpr (requires { FormRecord<Form>::value_refusal(request.body, form.error()); }) {
      if (auto why = FormRecord<Form>::value_refusal(request.body, form.error())) {
        return std::unexpected(form_refusal(request, 422, *why));
      }
    }
    return std::unexpected(form_error_response(request, form.error()));
  }
  return std::move(*form);
}

template <class Form>
std::expected<Form, Response> read_query_form(const Request& request) {
  auto form = read_form<Form>(request.query().value_or(std::string_view{}));
  if (!form) return std::unexpected(query_error_response(request, form.error()));
  return std::move(*form);
}

template <class Form, auto Read>
Action read_then(FormHandler<Form> fn) {
  Action a;
  a.refuse_input = [](const Request& request) -> std::optional<Response> {
    auto form = Read(request);
    if (!form) return std::move(form.error());
    return std::nullopt;
  };
  a.handler = [fn](std::shared_ptr<WebState> state, Request request) -> Task<Response> {
    auto form = Read(request);
    if (!form) co_return std::move(form.error());
    co_return co_await fn(std::move(state), std::move(request), std::move(*form));
  };
  return a;
}

template <class Form>
Action with_form(FormHandler<Form> fn) {
  return read_then<Form, &read_body_form<Form>>(fn);
}

template <class Form>
Action with_query(FormHandler<Form> fn) {
  return read_then<Form, &read_query_form<Form>>(fn);
}

}  // namespace korvendal::httpd

#pragma once
// The site's own request and response values. The server turns the wire format
// into these, so the router, the guard and the pages never see the HTTP library.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvendal::httpd {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without case), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The connection a request came on, as far as a handler deals with it.
class ConnectionLink {
 public:
  virtual ~ConnectionLink() = default;
  // While a request only waits (its turn at the password check, a failed login's
  // delay) the server may close its connection to make room for another client.
  virtual void waiting(bool yes) = 0;
  // The request carried credentials that passed before: the guesses of its address never
  // push this connection out.
  virtual void known_credentials() = 0;
  // False once the server has closed the connection or the client has hung up.
  virtual bool open() const = 0;
  // `fn` runs once, on the request's own executor, when the server closes the connection
  // (at once when it is closed already); an empty `fn` takes the last one back.
  virtual void on_close(std::function<void()> fn) = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent, e.g. "/files?root=cache"
  Headers headers;
  std::string body;
  // The client's address as the connection shows it ("" when not known).
  std::string remote;
  // None outside the server (tests that call handlers directly).
  std::shared_ptr<ConnectionLink> connection;
  // Set by the server when the credentials in the head passed before it read the body.
  bool authenticated = false;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // The part of the target before "?".
  std::string_view path() const;
  // The part after the first "?", or none when the target has no "?".
  std::optional<std::string_view> query() const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }

  // 200 with a whole HTML page.
  static Response html(std::string page);
  // A plain-text answer ("text/plain; charset=utf-8").
  static Response text(unsigned status, std::string body);
  // 303 See Other to `location`, empty body.
  static Response see_other(std::string location);
  // 200 with JSON text.
  static Response json(std::string body);
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

}  // namespace korvendal::httpd

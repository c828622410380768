/*
 * Looks up headers, splits a request target at its first "?" and builds the common responses; the
 * views it returns point into the request or header list and must not outlive it.
 */
#include "httpd/http.hpp"

#include <strings.h>

namespace korvendal::httpd {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Equal sizes are checked first, which keeps strncasecmp inside both buffers.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?" find gives npos, and substr then takes the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/files?" gives an empty query, not none.
  return t.substr(q + 1);
}

Response Response::html(std::string page) {
  return Response{200, {{"Content-Type", std::string(kTextHtml)}}, std::move(page)};
}

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"Content-Type", std::string(kTextPlain)}}, std::move(body)};
}

Response Response::see_other(std::string location) {
  return Response{303, {{"Location", std::move(location)}}, {}};
}

Response Response::json(std::string body) {
  return Response{200, {{"Content-Type", "application/json"}}, std::move(body)};
}

}  // namespace korvendal::httpd

/*
 * Decides from a request's headers whether a POST comes from this site and whether its body is
 * declared as a form, and builds the pages that answer unreadable input. Header values are trimmed
 * and lower-cased before they are compared, and hosts are brought to one spelling first. For a
 * refusal, the reader's error text is turned into German and joined with a link back, taken from
 * the Referer or else from the request's path. The functions keep no state and depend only on
 * their arguments.
 */
#include "httpd/request_checks.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "httpd/pages.hpp"

namespace korvendal::httpd {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a byte above 127 can have.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the argument, so the text behind it must outlive the result. Text of nothing
// but blanks becomes empty.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host[:port]" with the default port of https left out, lower case.
std::string normal_authority(std::string_view authority) {
  // " Host:443" becomes "host", while "host:8443" keeps its port, since its last four characters
  // are "8443" and not ":443".
  std::string a = ascii_lower(trim_ows(authority));
  if (a.ends_with(":443")) a.resize(a.size() - 4);
  return a;
}

}  // namespace

bool is_cross_site_post(const Request& request) {
  // Only "cross-site" decides here. Any other value, "same-site" included, still has to pass the
  // Origin comparison below.
  if (auto site = request.header("Sec-Fetch-Site");
      site && ascii_lower(trim_ows(*site)) == "cross-site") {
    return true;
  }
  auto origin = request.header("Origin");
  if (!origin) return false;  // scripts and curl send none; browsers always do on POST
  const std::string o = ascii_lower(trim_ows(*origin));
  constexpr std::string_view kScheme = "https://";
  if (!o.starts_with(kScheme)) return true;  // "null", plain http, anything else
  auto host = request.header("Host");
  // An Origin without a Host to compare it with counts as foreign.
  if (!host) return true;
  return normal_authority(std::string_view(o).substr(kScheme.size())) != normal_authority(*host);
}

bool is_form_content_type(const Request& request) {
  auto ct = request.header("Content-Type");
  if (!ct) return false;
  std::string_view essence = *ct;
  // Parameters are cut off first: "application/x-www-form-urlencoded; charset=UTF-8" is accepted.
  if (auto semi = essence.find(';'); semi != std::string_view::npos) {
    essence = essence.substr(0, semi);
  }
  return ascii_lower(trim_ows(essence)) == "application/x-www-form-urlencoded";
}

Response form_content_type_response() {
  return error_page(415,
                    "Formulare müssen als „application/x-www-form-urlencoded“ gesendet werden.");
}

// Knows three shapes of reader text: missing field, duplicate field and "field: message". Text of
// another shape is returned unchanged.
std::string german_form_error(std::string_view error) {
  // The caller must have checked the prefix, as remove_prefix must not go past the end. "missing
  // field `index`" gives "index".
  auto quoted = [](std::string_view text, std::string_view prefix) {
    text.remove_prefix(prefix.size());
    if (text.ends_with('`')) text.remove_suffix(1);
    return std::string(text);
  };
  if (error.starts_with("missing field `")) {
    return fmt::format("Das Feld „{}“ fehlt.", quoted(error, "missing field `"));
  }
  if (error.starts_with("duplicate field `")) {
    return fmt::format("Das Feld „{}“ wurde mehrfach gesendet.",
                       quoted(error, "duplicate field `"));
  }
  // "{field}: {parse message}"
  const auto colon = error.find(": ");
  // The first ": " separates the two parts: "year: invalid digit found in string" names the field
  // "year" and gives "keine ganze Zahl".
  if (colon == std::string_view::npos) return std::string(error);
  const std::string_view field = error.substr(0, colon);
  const std::string_view why = error.substr(colon + 2);
  struct Text {
    std::string_view reader, german;
  };
  static constexpr Text kTexts[] = {
      {"cannot parse integer from empty string", "leer – erwartet wird eine ganze Zahl"},
      {"invalid digit found in string", "keine ganze Zahl"},
      {"number too large to fit in target type", "Zahl zu groß"},
      {"number too small to fit in target type", "Zahl zu klein"},
      {"cannot parse float from empty string", "leer – erwartet wird eine Zahl"},
      {"invalid float literal", "keine Zahl"},
  };
  // Starts as the reader's own message, so one that is not in the table is shown untranslated
  // rather than lost.
  std::string_view german = why;
  for (const auto& t : kTexts) {
    if (why == t.reader) german = t.german;
  }
  return fmt::format("Ungültiger Wert im Feld „{}“: {}.", field, german);
}

std::string form_page_of(const Request& request) {
  // Same site only, and a path of it ("/…" but never "//…", another host).
  if (auto referer = request.header("Referer"), host = request.header("Host"); referer && host) {
    const std::string prefix = "https://" + normal_authority(*host);
    const std::string r(trim_ows(*referer));
    if (ascii_lower(r.substr(0, prefix.size())) == prefix) {
      std::string rest = r.substr(prefix.size());
      if (rest.starts_with(":443")) rest.erase(0, 4);
      if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
      if (rest.starts_with('/') && !rest.starts_with("//") && !rest.starts_with("/\\")) {
        return rest;
      }
    }
  }
  // Without a usable Referer, the path sent to picks the page. "/nc-poll" is left out of the
  // "/nc-" group and falls through to "/settings".
  const std::string_view path = request.path();
  if (path == "/setup" || path == "/files") return "/";
  if (path.starts_with("/nc-") && path != "/nc-poll") return "/nc-browse";
  return "/settings";
}

Response form_refusal(const Request& request, unsigned status, std::string_view reason) {
  return refusal_page(status, reason, form_page_of(request));
}

Response form_error_response(const Request& request, std::string_view error) {
  return form_refusal(request, 422, german_form_error(error));
}

Response query_error_response(const Request& request, std::string_view error) {
  return form_refusal(request, 400, german_form_error(error));
}

}  // namespace korvendal::httpd

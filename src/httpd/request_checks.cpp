#include "httpd/request_checks.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvendal::httpd {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "host[:port]" with the default port of https left out, lower case.
std::string normal_authority(std::string_view authority) {
  std::string a = ascii_lower(trim_ows(authority));
  if (a.ends_with(":443")) a.resize(a.size() - 4);
  return a;
}

}  // namespace

bool is_cross_site_post(const Request& request) {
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
  if (!host) return true;
  return normal_authority(std::string_view(o).substr(kScheme.size())) != normal_authority(*host);
}

bool is_form_content_type(const Request& request) {
  auto ct = request.header("Content-Type");
  if (!ct) return false;
  std::string_view essence = *ct;
  if (auto semi = essence.find(';'); semi != std::string_view::npos) {
    essence = essence.substr(0, semi);
  }
  return ascii_lower(trim_ows(essence)) == "application/x-www-form-urlencoded";
}

Response form_content_type_response() {
  return Response::text(
      415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

Response form_error_response(std::string_view error) {
  return Response::text(422, "Failed to deserialize form body: " + std::string(error));
}

Response query_error_response(std::string_view error) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(error));
}

}  // namespace korvendal::httpd

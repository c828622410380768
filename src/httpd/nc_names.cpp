/*
 * Brings addresses, folder paths and trigger names from outside into one fixed form, and builds
 * the text of a trigger file. folder_trigger_name feeds its result through sanitize_trigger_name,
 * so names taken from folders keep the same rules as typed ones.
 */
#include "httpd/nc_names.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "event/event.hpp"
#include "json/json.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> http_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // As written: a percent-encoded host is not taken for the plain one.
  const std::string host = ascii_lower(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  std::string port(parsed->port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return fmt::format("{}://{}:{}", scheme, host, port);
}

// "/a/b/" becomes "a/b", while "a//b" and "a/../b" give none. "/" gives an empty string, which is
// a valid result and not a refusal.
std::optional<std::string> nc_form_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return std::string(path);
}

// Works on code points, so the range 0x7F to 0x9F means control characters and not bytes inside a
// longer UTF-8 sequence. "../x" becomes "..-x" and then "-x".
std::string sanitize_trigger_name(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = util::next_code_point(text, pos);
    const bool bad = c == U'/' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    util::append_utf8(mapped, bad ? U'-' : c);
  }
  std::string_view name = util::trim(mapped);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // Removing the dots can bare a space, as in ". a", hence the second trim. A name with nothing
  // left gets the fixed fallback.
  name = util::trim(name);
  return name.empty() ? std::string("Veranstaltung") : std::string(name);
}

std::string folder_trigger_name(std::string_view folder_path) {
  const auto slash = folder_path.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? folder_path : folder_path.substr(slash + 1);
  return sanitize_trigger_name(event::derive_event_name(last));
}

// Returns a literal, never the argument, so the view cannot dangle; anything but exactly "txt"
// counts as "json".
std::string_view trigger_extension(std::string_view requested) {
  return requested == "txt" ? "txt" : "json";
}

std::string trigger_content(std::string_view name, std::string_view extension) {
  if (extension == "txt") return fmt::format("{}\n", name);
  std::string out = "{\"title\": ";
  // Escaping keeps a quote or backslash in the name from breaking the JSON.
  json::write_escaped_str(out, name);
  out += "}\n";
  return out;
}

}  // namespace korvendal::httpd

#include "util/redact.hpp"

namespace korvendal::util {

namespace {

constexpr std::string_view kHidden = "***";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

std::string redact_url_passwords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const std::size_t authority = pos + 3;
    pos = authority;
    // "://" counts only after a scheme.
    if (authority < 4 || !is_scheme_char(text[authority - 4])) continue;
    // The authority ends at the path, query or fragment, or at white space.
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') {
      ++end;
    }
    // The user information ends at its last "@" (an "@" in a password is often left raw).
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = text.substr(authority, at).find(':');
    if (colon == std::string_view::npos) continue;
    const std::size_t secret = authority + colon + 1;
    out.append(text.substr(copied, secret - copied));
    out.append(kHidden);
    copied = authority + at;
    pos = copied;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace korvendal::util

#include "util/web_address.hpp"

#include <fmt/format.h>

namespace korvendal::util {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of a leading "scheme://", 0 when the text has none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return 0;
  std::size_t n = 1;
  while (n < text.size() && is_scheme_char(text[n])) ++n;
  return text.substr(n).starts_with("://") ? n : 0;
}

std::string lower(std::string_view ascii) {
  std::string out(ascii);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<WebAddress, std::string> web_address(std::string_view text) {
  const std::size_t n = scheme_length(text);
  if (n == 0) return WebAddress{fmt::format("http://{}", text), true};
  const std::string scheme = lower(text.substr(0, n));
  if (scheme != "http" && scheme != "https")
    return std::unexpected(fmt::format("Schema „{}“ ist nicht http oder https.", scheme));
  return WebAddress{scheme + std::string(text.substr(n)), false};
}

}  // namespace korvendal::util

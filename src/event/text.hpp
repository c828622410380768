#pragma once
// Plain text splitting and decimal reading shared by the event and Nextcloud functions.
#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvendal::event {

// The pieces between the separators, empty pieces included ("" gives one empty piece).
std::vector<std::string_view> collect_str_pieces(std::string_view text, char separator);

// The maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> collect_words(std::string_view text);

// A whole decimal number: ASCII digits with one optional leading "+" (and "-" for signed
// types); empty text, a lone sign, any other character or an overflow gives nothing.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  } else if (!text.empty() && text.front() == '-' && std::is_unsigned_v<T>) {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace korvendal::event

#pragma once
// Reading the settings site's forms and queries (application/x-www-form-urlencoded text)
// into records.
//
// A record lists its fields once:
//
//   template <> struct korvendal::httpd::FormRecord<IndexForm> {
//     static constexpr auto fields = std::make_tuple(form_required("index", &IndexForm::index));
//   };
//
// Field types: std::string, std::uint8_t/16/32/64, std::int32_t, double, and
// std::optional of those (an optional field that is not sent stays empty).
// Errors: "missing field `{}`", "duplicate field `{}`", and for a value that does
// not parse the field name, ": " and the parse message (a text with a NUL byte:
// "enthält ein NUL-Zeichen").
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvendal::httpd {

// Name/value pairs in their order, decoded as the URL Standard says ("+" is a
// space, "%XX" a byte, invalid UTF-8 becomes U+FFFD; empty pieces dropped).
std::vector<std::pair<std::string, std::string>> decode_urlencoded(std::string_view text);

// Value parsers with the site's error texts.
std::expected<std::uint64_t, std::string> parse_form_unsigned(std::string_view value,
                                                              std::uint64_t max);
std::expected<std::int64_t, std::string> parse_form_signed(std::string_view value, std::int64_t min,
                                                           std::int64_t max);
std::expected<double, std::string> parse_form_float(std::string_view value);

enum class FormPresence { Required, Defaulted, Optional };

template <class T, class M>
struct FormField {
  std::string_view name;
  M T::*member;
  FormPresence presence;
};

template <class T, class M>
constexpr FormField<T, M> form_required(std::string_view name, M T::*member) {
  return {name, member, FormPresence::Required};
}
// A field that is not sent keeps the empty text (or zero).
template <class T, class M>
constexpr FormField<T, M> form_defaulted(std::string_view name, M T::*member) {
  return {name, member, FormPresence::Defaulted};
}
template <class T, class M>
constexpr FormField<T, std::optional<M>> form_optional(std::string_view name,
                                                       std::optional<M> T::*member) {
  return {name, member, FormPresence::Optional};
}

template <class T>
struct FormRecord;  // specialise: fields

namespace form_detail {

template <class V>
std::expected<void, std::string> convert(std::string_view text, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    // Names and paths end at a NUL byte where the system reads them: another one
    // would be meant than the one shown.
    if (text.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("enthält ein NUL-Zeichen"));
    }
    out.assign(text);
    return {};
  } else if constexpr (std::is_same_v<V, double>) {
    auto v = parse_form_float(text);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    auto v = parse_form_unsigned(text, std::numeric_limits<V>::max());
    if (!v) return std::unexpected(v.error());
    out = static_cast<V>(*v);
    return {};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    auto v = parse_form_signed(text, std::numeric_limits<V>::min(), std::numeric_limits<V>::max());
    if (!v) return std::unexpected(v.error());
    out = static_cast<V>(*v);
    return {};
  } else {
    static_assert(sizeof(V) == 0, "unsupported form field type");
  }
}

template <class V>
std::expected<void, std::string> convert(std::string_view text, std::optional<V>& out) {
  V v{};
  if (auto r = convert(text, v); !r) return r;
  out = std::move(v);
  return {};
}

}  // namespace form_detail

// Reads a form record from url-encoded text (a body, or a query; no query is "").
template <class T>
std::expected<T, std::string> read_form(std::string_view text) {
  constexpr auto& fields = FormRecord<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T rec{};
  std::array<bool, n> seen{};
  for (const auto& [key, value] : decode_urlencoded(text)) {
    std::string error;
    bool handled = false;
    std::size_t index = 0;
    auto visit = [&](const auto& f) {
      if (!handled && f.name == key) {
        handled = true;
        if (seen[index]) {
          error = "duplicate field `" + key + "`";
        } else {
          seen[index] = true;
          if (auto r = form_detail::convert(value, rec.*(f.member)); !r) {
            error = key + ": " + r.error();
          }
        }
      }
      ++index;
    };
    std::apply([&](const auto&... f) { (visit(f), ...); }, fields);
    if (!error.empty()) return std::unexpected(std::move(error));
  }
  std::string missing;
  std::size_t index = 0;
  auto settle = [&](const auto& f) {
    if (missing.empty() && !seen[index] && f.presence == FormPresence::Required) {
      missing = "missing field `" + std::string(f.name) + "`";
    }
    ++index;
  };
  std::apply([&](const auto&... f) { (settle(f), ...); }, fields);
  if (!missing.empty()) return std::unexpected(std::move(missing));
  return rec;
}

}  // namespace korvendal::httpd

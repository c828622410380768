#pragma once
// The fields of the `Config` record as its JSON description lists them, for rules that must
// cover every field (a field added later is then covered, or a test names it).
#include <string>
#include <tuple>
#include <type_traits>

#include "config/config.hpp"

namespace korvendal::config {

// Calls `f(key, a_field, b_field)` for every field of the record `T` in record order, with
// its dotted key ("cache.path"); sections are entered, lists and optional values are fields
// of their own.
template <class T, class F>
void each_field(const std::string& prefix, T& a, const std::remove_const_t<T>& b, F& f) {
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& fd) {
          std::string key =
              prefix.empty() ? std::string(fd.name) : prefix + "." + std::string(fd.name);
          using M = std::remove_cvref_t<decltype(a.*(fd.member))>;
          if constexpr (json::IsRecord<M>) {
            each_field(key, a.*(fd.member), b.*(fd.member), f);
          } else {
            f(key, a.*(fd.member), b.*(fd.member));
          }
        };
        (one(field), ...);
      },
      json::Record<std::remove_const_t<T>>::fields);
}

}  // namespace korvendal::config

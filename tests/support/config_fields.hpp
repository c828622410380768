#pragma once
// The keys of every field of `Config`, for tests that go through all of them: a field added
// later is then covered, or the test names it.
#include <string>
#include <vector>

#include "config/fields.hpp"

namespace korvendal::testing {

// In record order, dotted ("cache.path").
inline std::vector<std::string> config_field_keys() {
  std::vector<std::string> keys;
  const config::Config c;
  auto collect = [&keys](const std::string& key, const auto&, const auto&) { keys.push_back(key); };
  config::each_field(std::string(), c, c, collect);
  return keys;
}

}  // namespace korvendal::testing

#pragma once
// Small text helpers of the update run.
#include <string_view>

namespace korvendal::update {

// True when both texts have the same length and are equal ignoring ASCII case.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvendal::update

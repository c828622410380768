#pragma once
// Small text helpers of the socket protocol.
#include <string_view>

namespace korvendal::ipc {

// Whether `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` without Unicode white space (the White_Space property) at either end.
// `s` must be valid UTF-8.
std::string_view trim_unicode_ws(std::string_view s);

}  // namespace korvendal::ipc

#pragma once
// Unicode helpers shared by fsops and the car-radio names (ICU underneath).
#include <string>
#include <string_view>

namespace korvendal::fsops {

// Bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Full Unicode lower-casing (locale-independent); invalid UTF-8 is taken lossily.
std::string to_lower(std::string_view text);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// `text` without Unicode white space at the start, at the end, or at both ends.
std::string_view trim_start_ws(std::string_view text);
std::string_view trim_end_ws(std::string_view text);
inline std::string_view trim_ws(std::string_view text) {
  return trim_end_ws(trim_start_ws(text));
}

}  // namespace korvendal::fsops

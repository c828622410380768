/*
 * Compares two texts byte by byte, folding just A–Z ('A', 65, becomes 'a', 97), so the UTF-8 bytes
 * of Ä and ä stay different.
 */
#include "update/text.hpp"

#include <cstddef>

namespace korvendal::update {

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace korvendal::update

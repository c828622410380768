/*
 * Splits text at a separator or into words.
 */
#include "event/text.hpp"

#include "util/unicode.hpp"

namespace korvendal::event {

// The pieces point into `text`, which must outlive them.
std::vector<std::string_view> collect_str_pieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    // After a final separator the next round adds an empty piece: "2." gives "2" and "".
    start = at + 1;
  }
}

std::vector<std::string_view> collect_words(std::string_view text) {
  return util::split_words(text);
}

}  // namespace korvendal::event

/*
 * Walks UTF-8 one code point at a time with ICU to repair, lower-case and trim text. Lower-casing
 * repairs its input first, while the trimmers change no bytes and return views into the caller's
 * buffer, which has to outlive them.
 */
#include "fsops/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace korvendal::fsops {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // U8_NEXT has already moved past the ill-formed bytes, so the loop always advances: "a\xFFb"
    // becomes a, U+FFFD, b, growing from 3 bytes to 5.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char ch : text) ascii = ascii && ch < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  std::string lossy = utf8_lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(lossy);
  // The root locale keeps language rules out; under Turkish ones "I" would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_start_ws(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // An invalid byte counts as text and ends the trimming; `start` still points before it, as `i`
    // has moved on.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
      return text.substr(static_cast<std::size_t>(start));
  }
  return text.substr(text.size());
}

std::string_view trim_end_ws(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(text.size());
  while (i > 0) {
    std::int32_t end = i;
    UChar32 c = 0;
    // Steps `i` back to the start of the character that finishes at `end`. For "a" plus U+00A0 (3
    // bytes), `i` goes from 3 to 1, then "a" stops the loop with `end` at 1.
    U8_PREV(s, 0, i, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c)))
      return text.substr(0, static_cast<std::size_t>(end));
  }
  return text.substr(0, 0);
}

}  // namespace korvendal::fsops

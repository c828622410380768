#include "util/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace korvendal::util {

namespace {

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Case mapping through ICU's UTF-8 case map of the root locale.
template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
  if (s.empty()) return {};
  // ICU wants well-formed input for a faithful result; repair first.
  std::string in = is_valid_utf8(s) ? std::string(s) : to_utf8_lossy(s);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return in;
  std::string out(in.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), in.data(),
                         static_cast<int32_t>(in.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return in;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return in;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  UChar32 c;
  auto i = static_cast<int32_t>(pos);
  U8_NEXT(bytes_of(s), i, static_cast<int32_t>(s.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? kReplacementChar : static_cast<char32_t>(c);
}

char32_t previous_code_point(std::string_view s, std::size_t& end) {
  UChar32 c;
  auto i = static_cast<int32_t>(end);
  U8_PREV(bytes_of(s), 0, i, c);
  end = static_cast<std::size_t>(i);
  return c < 0 ? kReplacementChar : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  std::uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = bytes_of(bytes);
  const auto len = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < len;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = bytes_of(bytes);
  const auto len = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      append_utf8(out, kReplacementChar);
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

namespace {

// Length of the leading part of `in` that is valid UTF-8 and ends on a whole sequence.
std::size_t valid_prefix(std::string_view in) {
  const auto* p = bytes_of(in);
  const auto len = static_cast<int32_t>(in.size());
  int32_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return static_cast<std::size_t>(start);
  }
  return static_cast<std::size_t>(len);
}

}  // namespace

void Utf8LossyStream::feed(std::string_view bytes, std::string& out) {
  std::string joined;
  std::string_view in = bytes;
  if (!pending_.empty()) {
    // Rare (a sequence cut at a piece boundary): decode the kept bytes with the new piece.
    joined = std::move(pending_);
    pending_.clear();
    joined.append(bytes);
    in = joined;
  }
  out.reserve(out.size() + in.size());
  while (!in.empty()) {
    const std::size_t good = valid_prefix(in);
    out.append(in.substr(0, good));
    in.remove_prefix(good);
    if (in.empty()) break;
    // An invalid sequence, or a valid beginning cut off by the end of the piece.
    const auto* p = bytes_of(in);
    const auto len = static_cast<int32_t>(in.size());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (i == len && len < 4) {
      pending_.assign(in);
      return;
    }
    append_utf8(out, kReplacementChar);
    in.remove_prefix(static_cast<std::size_t>(i));
  }
}

std::string_view Utf8LossyStream::decode(std::string_view bytes, std::string& scratch) {
  if (pending_.empty() && valid_prefix(bytes) == bytes.size()) return bytes;
  scratch.clear();
  feed(bytes, scratch);
  return scratch;
}

void Utf8LossyStream::finish(std::string& out) {
  if (!pending_.empty()) {
    out += to_utf8_lossy(pending_);
    pending_.clear();
  }
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::string to_lower(std::string_view s) {
  return map_case(s, [](UCaseMap* m, char* d, int32_t dn, const char* src, int32_t sn,
                        UErrorCode* st) { return ucasemap_utf8ToLower(m, d, dn, src, sn, st); });
}

std::string to_upper(std::string_view s) {
  return map_case(s, [](UCaseMap* m, char* d, int32_t dn, const char* src, int32_t sn,
                        UErrorCode* st) { return ucasemap_utf8ToUpper(m, d, dn, src, sn, st); });
}

namespace {

// Decodes for the white-space test only: an invalid subpart is never white space.
bool white_at(std::string_view s, std::size_t pos, std::size_t& next) {
  UChar32 c;
  auto i = static_cast<int32_t>(pos);
  U8_NEXT(bytes_of(s), i, static_cast<int32_t>(s.size()), c);
  next = static_cast<std::size_t>(i);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool white_before(std::string_view s, std::size_t end, std::size_t& start) {
  UChar32 c;
  auto i = static_cast<int32_t>(end);
  U8_PREV(bytes_of(s), 0, i, c);
  start = static_cast<std::size_t>(i);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = 0;
    if (!white_at(s, pos, next)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = 0;
    if (!white_before(s, end, start)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t next = 0;
    const bool white = white_at(s, pos, next);
    if (white && word_start != std::string_view::npos) {
      words.push_back(s.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!white && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos = next;
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size();) n += next_code_point(s, pos) > 0xFFFF ? 2 : 1;
  return n;
}

}  // namespace korvendal::util

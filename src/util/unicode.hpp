#pragma once
// Unicode text helpers over UTF-8 byte strings (ICU underneath): full case mapping, the
// White_Space and Alphabetic properties, trimming, words, and lossy decoding of raw bytes.
//
// Texts are std::string / std::string_view holding UTF-8. Where a function decodes, every
// maximal invalid subpart of a byte sequence counts as one U+FFFD (the Unicode Standard's
// recommended practice), so that no input makes these functions fail and the same bytes always
// give the same text, whoever decodes them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvendal::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at byte offset `pos`, advancing `pos` past it; an invalid sequence gives
// U+FFFD and advances past its maximal subpart. Requires pos < s.size().
char32_t next_code_point(std::string_view s, std::size_t& pos);
// The code point that ends at byte offset `end`, moving `end` back to its start; an invalid
// sequence gives U+FFFD. Requires end > 0.
char32_t previous_code_point(std::string_view s, std::size_t& end);
// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Lossy decoding of a byte stream that arrives in pieces: a sequence cut between two pieces
// is joined, not replaced.
class Utf8LossyStream {
 public:
  // Appends the decoded form of `bytes` to `out`, keeping back an incomplete sequence at the end.
  void feed(std::string_view bytes, std::string& out);
  // The same as a view: `bytes` itself when it needs no repair (the common case, no copy),
  // else the repaired text in `scratch`.
  std::string_view decode(std::string_view bytes, std::string& scratch);
  // End of the stream: a sequence still kept back becomes U+FFFD.
  void finish(std::string& out);

 private:
  std::string pending_;  // at most 3 bytes: the start of a sequence cut at a piece boundary
};

// Character properties (Unicode White_Space and Alphabetic).
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);

// Full case mapping, language-independent ("ß" → "SS", "İ" → "i̇"). Invalid bytes become U+FFFD.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// White space (White_Space) removed at the start, the end or both ends. Invalid bytes are
// not white space and are kept as they are.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// The maximal runs of characters that are not white space, in order.
std::vector<std::string_view> split_words(std::string_view s);

// Number of code points (an invalid subpart counts as one).
std::size_t code_point_count(std::string_view s);
// Length in UTF-16 code units, as FAT, exFAT and NTFS count a name: two for a code point
// above U+FFFF, one for every other (an invalid subpart counts as one U+FFFD).
std::size_t utf16_length(std::string_view s);

}  // namespace korvendal::util

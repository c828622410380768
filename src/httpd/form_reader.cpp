/*
 * Splits url-encoded text into decoded name/value pairs and parses single values into bounded
 * integers or doubles. The raw text is cut at "&" and "=" before anything is decoded, so escaped
 * separators stay data. The number parsers expect a decoded value and return the number or an
 * error text, which read_form puts after the field name. None of them skips blanks.
 */
#include "httpd/form_reader.hpp"

#include <locale.h>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "util/unicode.hpp"

namespace korvendal::httpd {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // A broken escape such as "%4" or "%zz" is no error; its characters pass through unchanged.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is repaired only once all bytes are there, since one character may span several escapes,
  // as in "%C3%A4".
  return util::to_utf8_lossy(bytes);
}

const std::string kEmptyInteger = "cannot parse integer from empty string";
const std::string kInvalidDigit = "invalid digit found in string";
const std::string kTooLarge = "number too large to fit in target type";
const std::string kTooSmall = "number too small to fit in target type";

// Only `a` is lowered, so `b` must be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal float grammar: digits with an optional point (at least one digit in
// all), then an optional exponent with optional sign and at least one digit.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Refuses "." and ".e5", while "5." and ".5" pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // The first "=" splits: "a=b=c" gives "a" and "b=c", and a piece without one gives an empty
    // value.
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(percent_decode(name), percent_decode(value));
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_form_unsigned(std::string_view s,
                                                              std::uint64_t max) {
  if (s.empty()) return std::unexpected(kEmptyInteger);
  // In a form the sign has to arrive as "%2B", because a bare "+" was decoded to a space.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kInvalidDigit);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that v cannot wrap. With max 255, "256" arrives here with v =
    // 25 and d = 6, and 25 > 249 / 10 = 24 refuses it. max must be at least 9, as max - d is
    // unsigned.
    if (v > (max - d) / 10) return std::unexpected(kTooLarge);
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::int64_t, std::string> parse_form_signed(std::string_view s, std::int64_t min,
                                                           std::int64_t max) {
  if (s.empty()) return std::unexpected(kEmptyInteger);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kInvalidDigit);
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(kInvalidDigit);
    const std::int64_t d = c - '0';
    if (negative) {
      // v is built downwards because the smallest value has no positive counterpart. With min
      // -128, "-128" ends at v = -12 and d = 8, and -12 is not below -120 / 10.
      if (v < (min + d) / 10) return std::unexpected(kTooSmall);
      v = v * 10 - d;
      // Catches what the division lets through when min + d is above zero: "-5" with min 0.
      if (v < min) return std::unexpected(kTooSmall);
    } else {
      if (v > (max - d) / 10) return std::unexpected(kTooLarge);
      v = v * 10 + d;
    }
  }
  return v;
}

std::expected<double, std::string> parse_form_float(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN count as valid values, so a caller that needs a range must test for them.
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (ascii_iequals(body, "nan")) return negative ? -NAN : NAN;
  // Checked first because strtod_l would also take hex floats, leading blanks and trailing text. A
  // second sign, as in "+-1", fails here too.
  if (!is_decimal_float(body)) return std::unexpected("invalid float literal");
  // The decimal point must not depend on the process locale.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string text(body);
  // A number too large for a double, such as "1e999", yields infinity and no error.
  double v = ::strtod_l(text.c_str(), nullptr, c_locale);
  return negative ? -v : v;
}

}  // namespace korvendal::httpd

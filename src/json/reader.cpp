// The reader: positions and errors, strings, numbers, scalars, containers, tagged unions.
#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/escape.hpp"
#include "json/utf8.hpp"

namespace korvendal::json {

namespace {

// Exactly the four whitespace bytes JSON allows; std::isspace would also let through vertical tab
// and form feed.
bool is_ws(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The continuation test checks the bounds itself, so a sequence cut off by
  // the end of the text yields 0 instead of a read past it.
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // The second byte limits the range: below 0x90 after 0xF0 is overlong, and 0x90 or more after
    // 0xF4 would lie above U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shortest round-trip form without exponent, always with a decimal point.
std::string describe_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, laid out without an exponent (zeros padded).
  char buf[64];
  // Scientific form gives one digit before the point and a decimal exponent, so the digits and the
  // position of the point can be taken apart and laid out anew. The shortest form of a double fits
  // easily into the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string s;
  std::size_t i = 0;
  if (sci[i] == '-') {
    s += '-';
    ++i;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int exp = std::atoi(sci.c_str() + e_pos + 1);
  // Three layouts follow from int_len. 1.5e-03 has digits 15 and int_len -2, giving 0.0015; 1e+20
  // has int_len 21, giving 1, twenty zeros and ".0"; 1.2345e+02 has int_len 3, giving 123.45. Zero
  // has digit 0 and int_len 1, so it becomes 0.0.
  const int int_len = exp + 1;  // digits before the decimal point
  if (int_len <= 0) {
    s += "0." + std::string(static_cast<std::size_t>(-int_len), '0') + digits;
  } else if (static_cast<std::size_t>(int_len) >= digits.size()) {
    s += digits + std::string(static_cast<std::size_t>(int_len) - digits.size(), '0') + ".0";
  } else {
    s += digits.substr(0, static_cast<std::size_t>(int_len)) + "." +
         digits.substr(static_cast<std::size_t>(int_len));
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader: positions and errors

void Reader::line_col(std::size_t upto, std::size_t& line, std::size_t& col) const {
  // Lines count from 1, and the column is the number of bytes since the last newline, so it names
  // the last byte before upto, counted from 1. Characters beyond ASCII count once per byte. upto
  // must not exceed the input size.
  line = 1;
  col = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (in_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
}

bool Reader::fail(std::string_view message) {
  return fail(Fault::Kind::Syntax, message);
}

// Records the first failure and ignores later ones, so the error nearest the cause survives while
// callers unwind. The result is false on both paths, which lets callers write "return fail(...)".
// The position is taken from pos_, so the caller must have moved it past the offending byte
// beforehand.
bool Reader::fail(Fault::Kind kind, std::string_view message, std::string subject) {
  if (failed_) return false;
  failed_ = true;
  std::size_t line = 0, col = 0;
  line_col(pos_, line, col);
  error_ =
      std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(col);
  // A value of the wrong kind was noted just before: that is what the fault is.
  fault_.kind = mismatch_ ? Fault::Kind::Mismatch : kind;
  fault_.path = current_path();
  fault_.subject = std::move(subject);
  fault_.mismatch = mismatch_;
  fault_.line = line;
  fault_.column = col;
  return false;
}

// Joins keys with dots and puts indexes in brackets, for example servers[2].port. No dot is
// written at the start, so a path that begins with an index reads [0].name.
std::string Reader::current_path() const {
  std::string path;
  for (const Step& step : path_) {
    if (step.is_index) {
      path += "[" + std::to_string(step.index) + "]";
    } else {
      if (!path.empty()) path += '.';
      path += step.key;
    }
  }
  return path;
}

// Only records the details; the caller must call fail afterwards, which copies them into the fault
// and sets its kind to Mismatch. Once the reader has failed nothing is noted, so the details still
// belong to the first error.
void Reader::note_mismatch(std::string_view expected, Mismatch::Found found, std::string literal,
                           std::span<const std::string_view> choices) {
  if (failed_) return;
  Mismatch m;
  m.path = current_path();
  m.expected = std::string(expected);
  m.choices.assign(choices.begin(), choices.end());
  m.found = found;
  m.literal = std::move(literal);
  mismatch_ = std::move(m);
}

bool Reader::fail_peek(std::string_view message) {
  return fail_peek(Fault::Kind::Syntax, message);
}

// For errors about a byte that was peeked at but not consumed: stepping over it makes the reported
// column include it. At the end of the input the position stays at the end. The check of failed_
// comes first so that a repeated failure does not move pos_.
bool Reader::fail_peek(Fault::Kind kind, std::string_view message) {
  if (failed_) return false;
  ++pos_;
  if (pos_ > in_.size()) pos_ = in_.size();
  return fail(kind, message);
}

// Leaves pos_ on the byte it returns, so calling it twice in a row is harmless. The callers take
// -1 as the end of the input.
int Reader::peek_ws() {
  while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return peek();
}

// Call after the top-level value has been read: whitespace may follow it, but another value or a
// stray bracket is an error.
bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() != -1) return fail_peek(Fault::Kind::TrailingCharacters, "trailing characters");
  return true;
}

// Checks the rest of a literal whose first letter the caller has consumed, such as "ull" for null.
// What follows the word is not looked at, so the x in nullx is left for the next step to reject.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
    const char c = in_[pos_++];
    if (c != expected) return fail("expected ident");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Strings

bool Reader::parse_string_raw(std::string& out) {
  // The opening quote is consumed.
  out.clear();
  // Each round copies one run of plain bytes in a single append, then handles the byte that
  // stopped it: the closing quote, a backslash, a control character or the end of the input.
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        const std::size_t n = utf8_seq_len(in_, pos_);
        if (n == 0) {
          // Reported once the string is complete, as the position of an invalid string.
          out.append(in_.substr(start, pos_ - start));
          // Skips to the closing quote so that the error position lies behind the whole string. A
          // backslash takes the next byte with it, otherwise an escaped quote would end the skip
          // too early. If no closing quote comes, the missing end is reported instead of the bad
          // byte.
          while (pos_ < in_.size() && in_[pos_] != '"') {
            if (in_[pos_] == '\\' && pos_ + 1 < in_.size()) ++pos_;
            ++pos_;
          }
          if (pos_ >= in_.size())
            return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing a string");
          ++pos_;
          return fail("invalid unicode code point");
        }
        pos_ += n;
      } else {
        ++pos_;
      }
    }
    out.append(in_.substr(start, pos_ - start));
    if (pos_ >= in_.size()) return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing a string");
    // Consumed before it is judged, so that the column of a control character error points at that
    // character.
    const char c = in_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= in_.size()) return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing a string");
    const char e = in_[pos_++];
    if (const auto character = detail::unescaped(e)) {
      out += *character;
      continue;
    }
    if (e != 'u') return fail("invalid escape");
    auto read_hex4 = [&](std::uint32_t& v) {
      v = 0;
      for (int k = 0; k < 4; ++k) {
        if (pos_ >= in_.size())
          return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing a string");
        const int h = hex_value(in_[pos_]);
        // The bad digit is stepped over before failing, so the column includes it.
        if (h < 0) {
          ++pos_;
          return fail("unexpected end of hex escape");
        }
        ++pos_;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      return true;
    };
    std::uint32_t u = 0;
    if (!read_hex4(u)) return false;
    // A trailing surrogate is valid only as the second half of a pair, which is consumed below, so
    // meeting one here means its first half is absent.
    if (u >= 0xDC00 && u <= 0xDFFF) return fail("invalid unicode code point");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
        if (pos_ < in_.size()) ++pos_;
        return fail("lone leading surrogate in hex escape");
      }
      pos_ += 2;
      std::uint32_t lo = 0;
      if (!read_hex4(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    }
    detail::append_utf8(out, static_cast<char32_t>(u));
  }
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  const int c = peek_ws();
  if (c == '"') {
    advance();
    return parse_string_raw(out);
  }
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  // The value is still unread here; fail_invalid_type reads it so that the message can quote it.
  return fail_invalid_type(expecting);
}

bool Reader::read_char(std::string& out) {
  const int c = peek_ws();
  if (c != '"') {
    if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
    return fail_invalid_type("a character");
  }
  advance();
  if (!parse_string_raw(out)) return false;
  // Accepts exactly one code point, not one byte: "é" stored as a single two-byte sequence passes,
  // while "ab" fails because its first sequence covers 1 of 2 bytes. Since parse_string_raw has
  // checked the encoding, a successful read leaves one valid sequence, which Codec<char32_t>::read
  // depends on.
  if (out.empty() || utf8_seq_len(out, 0) != out.size()) {
    note_mismatch("a character", Mismatch::Found::String, out);
    return fail("invalid value: string " + quote_debug(out) + ", expected a character");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Numbers

bool Reader::parse_number(bool& is_float, bool& negative, std::uint64_t& mag, double& fp) {
  // The start is kept because a float is converted from its whole text, sign included, after the
  // scan. On success either mag with negative, or fp, holds the value, depending on is_float; fp
  // is not written for integers.
  const std::size_t start = pos_;
  negative = false;
  is_float = false;
  mag = 0;
  if (peek() == '-') {
    negative = true;
    advance();
  }
  if (pos_ >= in_.size()) return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  const char first = in_[pos_++];
  bool overflow = false;
  if (first == '0') {
    // JSON forbids leading zeros, so 01 fails at the 1, while 0, 0.5 and 0e1 go on.
    if (peek() >= '0' && peek() <= '9') return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    mag = static_cast<std::uint64_t>(first - '0');
    while (peek() >= '0' && peek() <= '9') {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so mag never wraps. With mag 1844674407370955161, the digit 5
      // still fits and gives UINT64_MAX, while the digit 6 lowers the bound to 1844674407370955160
      // and sets overflow. The remaining digits are still consumed so that the token ends in the
      // right place.
      if (!overflow && mag > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      advance();
    }
  } else {
    return fail("invalid number");
  }
  if (peek() == '.') {
    is_float = true;
    advance();
    // At least one digit must follow the point, so "1." is refused even though strtod would accept
    // it.
    if (!(peek() >= '0' && peek() <= '9')) {
      if (peek() == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
      return fail_peek("invalid number");
    }
    while (peek() >= '0' && peek() <= '9') advance();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    advance();
    if (peek() == '+' || peek() == '-') advance();
    if (pos_ >= in_.size()) return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
    if (!(peek() >= '0' && peek() <= '9')) {
      advance();
      return fail("invalid number");
    }
    while (peek() >= '0' && peek() <= '9') advance();
  }
  // An integer too large for 64 bits becomes a float instead of an error. Afterwards a negative
  // integer has a mag from 1 to 2^63, a range read_i64 relies on when it negates.
  if (!is_float) {
    if (overflow) {
      is_float = true;
    } else if (negative) {
      // "-0" and values below the signed 64-bit range are floating point.
      if (mag == 0 || mag > (std::uint64_t{1} << 63)) is_float = true;
    }
  }
  if (is_float) {
    // strtod needs a terminated string, and in_ is a view that may have more text behind the
    // number, hence the copy.
    const std::string text(in_.substr(start, pos_ - start));
    fp = std::strtod(text.c_str(), nullptr);
    // Numbers beyond the range of double, such as 1e400, fail here; one too small to represent is
    // accepted as strtod rounds it.
    if (std::isinf(fp)) return fail("number out of range");
  }
  return true;
}

namespace {
std::string describe_int(bool negative, std::uint64_t mag) {
  return negative ? "integer `-" + std::to_string(mag) + "`"
                  : "integer `" + std::to_string(mag) + "`";
}
}  // namespace

// Reads an integer token; a float or a non-number fails with the type error.
bool Reader::read_integer(std::string_view expecting, bool& negative, std::uint64_t& mag) {
  const int c = peek_ws();
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type(expecting);
  bool is_float = false;
  double fp = 0;
  if (!parse_number(is_float, negative, mag, fp)) return false;
  if (is_float) {
    note_mismatch(expecting, Mismatch::Found::Float, describe_float(fp));
    return fail("invalid type: floating point `" + describe_float(fp) + "`, expected " +
                std::string(expecting));
  }
  return true;
}

// For a token of the right kind whose size does not fit, hence "invalid value" where the type
// errors say "invalid type".
bool Reader::fail_out_of_range(std::string_view expecting, bool negative, std::uint64_t mag) {
  note_mismatch(expecting, Mismatch::Found::Integer, (negative ? "-" : "") + std::to_string(mag));
  return fail("invalid value: " + describe_int(negative, mag) + ", expected " +
              std::string(expecting));
}

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  bool negative = false;
  std::uint64_t mag = 0;
  if (!read_integer(expecting, negative, mag)) return false;
  // The caller narrows the range through max: with 255, an input of 256 fails and so does -1. out
  // is written only on success.
  if (negative || mag > max) return fail_out_of_range(expecting, negative, mag);
  out = mag;
  return true;
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view expecting) {
  bool negative = false;
  std::uint64_t mag = 0;
  if (!read_integer(expecting, negative, mag)) return false;
  bool in_range = false;
  std::int64_t v = 0;
  if (negative) {
    // 2^63 has no positive counterpart in int64_t, so it is mapped directly to INT64_MIN; casting
    // and negating works for every smaller magnitude.
    v = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
    // A negative value is compared only with min and a non-negative one only with max, so the
    // caller's range must include zero. A magnitude above INT64_MAX leaves in_range false and ends
    // in the range error.
    in_range = v >= min;
  } else if (mag <= static_cast<std::uint64_t>(INT64_MAX)) {
    v = static_cast<std::int64_t>(mag);
    in_range = v <= max;
  }
  if (!in_range) return fail_out_of_range(expecting, negative, mag);
  out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Other scalars

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't') {
    advance();
    // Set before the rest of the word is checked, so out means something only if the call returns
    // true.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    advance();
    out = false;
    return parse_ident("alse");
  }
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  return fail_invalid_type("a boolean");
}

bool Reader::read_unit(std::string_view expecting) {
  const int c = peek_ws();
  if (c == 'n') {
    advance();
    return parse_ident("ull");
  }
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  return fail_invalid_type(expecting);
}

// Returns true whether or not a null was there; false means a broken word such as "nul". When
// is_null stays false, only whitespace has been skipped and the value, or the end of the input, is
// left for the next read.
bool Reader::read_null_if_present(bool& is_null) {
  is_null = false;
  if (peek_ws() != 'n') return true;
  advance();
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// Reports the value at the current position as the wrong kind. Scalars are read in full first, so
// that the message can quote them and the position lies behind them; if the scalar itself is
// malformed, that syntax error is reported instead. The result is false on every path.
bool Reader::fail_invalid_type(std::string_view expecting) {
  const std::string exp(expecting);
  const int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
    case 'n':
      advance();
      if (!parse_ident("ull")) return false;
      note_mismatch(exp, Mismatch::Found::Null, "null");
      return fail("invalid type: unit value, expected " + exp);
    case 't':
      advance();
      if (!parse_ident("rue")) return false;
      note_mismatch(exp, Mismatch::Found::Boolean, "true");
      return fail("invalid type: boolean `true`, expected " + exp);
    case 'f':
      advance();
      if (!parse_ident("alse")) return false;
      note_mismatch(exp, Mismatch::Found::Boolean, "false");
      return fail("invalid type: boolean `false`, expected " + exp);
    case '"': {
      advance();
      std::string s;
      if (!parse_string_raw(s)) return false;
      note_mismatch(exp, Mismatch::Found::String, s);
      return fail("invalid type: string " + quote_debug(s) + ", expected " + exp);
    }
    // Containers are named but not read, so the position stays in front of the bracket.
    case '[':
      note_mismatch(exp, Mismatch::Found::Sequence);
      return fail("invalid type: sequence, expected " + exp);
    case '{':
      note_mismatch(exp, Mismatch::Found::Map);
      return fail("invalid type: map, expected " + exp);
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    bool is_float = false, negative = false;
    std::uint64_t mag = 0;
    double fp = 0;
    if (!parse_number(is_float, negative, mag, fp)) return false;
    if (is_float) {
      note_mismatch(exp, Mismatch::Found::Float, describe_float(fp));
      return fail("invalid type: floating point `" + describe_float(fp) + "`, expected " + exp);
    }
    note_mismatch(exp, Mismatch::Found::Integer, (negative ? "-" : "") + std::to_string(mag));
    return fail("invalid type: " + describe_int(negative, mag) + ", expected " + exp);
  }
  return fail_peek(Fault::Kind::ExpectedValue, "expected value");
}

// ---------------------------------------------------------------------------
// Containers

bool Reader::begin_array(std::string_view expecting) {
  return open_container('[', expecting);
}

// Call between begin_array and end_array, once before each element. A true result with has false
// means the closing bracket was reached; it is left for end_array to consume. With has true, pos_
// stands at the element.
bool Reader::next_element(bool& has) {
  has = false;
  int c = peek_ws();
  if (c == ']') return true;
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a list");
  if (!past_separator(c, "expected `,` or `]`")) return false;
  // Also reached without a comma only if c changed in past_separator, so [] ends above and [1,]
  // fails here. In [,1] the first element needs no separator, and the comma is refused by whoever
  // reads the element.
  if (c == ']') return fail_peek("trailing comma");
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  has = true;
  return true;
}

// first_ holds one flag per open container. The first item clears it and needs no comma; later
// items must have one, and c is then updated to the byte after the comma so that the caller can
// spot a trailing comma. Needs an open container, since back() on an empty vector is undefined.
bool Reader::past_separator(int& c, std::string_view unexpected) {
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return fail_peek(unexpected);
  advance();
  c = peek_ws();
  return true;
}

bool Reader::end_array() {
  return close_container(']', "expected `,` or `]`");
}

bool Reader::begin_object(std::string_view expecting) {
  return open_container('{', expecting);
}

bool Reader::open_container(char open, std::string_view expecting) {
  const int c = peek_ws();
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  if (c != open) return fail_invalid_type(expecting);
  // Checked before anything is consumed or counted. depth_ and first_ grow together here and
  // shrink together in close_container, so each must be kept in step with the other.
  if (depth_ + 1 > kMaxDepth) return fail_peek(Fault::Kind::TooDeep, "recursion limit exceeded");
  ++depth_;
  advance();
  first_.push_back(true);
  return true;
}

// Counterpart of next_element for objects. It stops after the key, so the caller must call
// expect_colon before reading the value, and end_object once has is false.
bool Reader::next_key(bool& has, std::string& key) {
  has = false;
  int c = peek_ws();
  if (c == '}') return true;
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing an object");
  if (!past_separator(c, "expected `,` or `}`")) return false;
  if (c == '"') {
    advance();
    if (!parse_string_raw(key)) return false;
    has = true;
    return true;
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool Reader::expect_colon() {
  const int c = peek_ws();
  if (c == ':') {
    advance();
    return true;
  }
  if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Reader::end_object() {
  return close_container('}', "expected `,` or `}`");
}

// Fails if items are left over, so the caller has to read until has is false or stop exactly in
// front of the bracket.
bool Reader::close_container(char close, std::string_view unexpected) {
  if (peek_ws() != close) return fail_peek(unexpected);
  advance();
  --depth_;
  first_.pop_back();
  return true;
}

// Iterative: skipped values may nest to any depth without using the stack.
bool Reader::skip_value() {
  // Holds the opening bracket of each container not yet closed. depth_ and first_ are not touched,
  // so kMaxDepth does not apply to skipped values.
  std::vector<char> stack;
  std::string scratch;
  for (;;) {
    // A value is expected here.
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1:
        return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
      case 'n':
        advance();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        advance();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        advance();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        advance();
        // Skipped text is checked as strictly as text that is used: a bad escape here, or an
        // out-of-range number below, still fails the whole read.
        if (!parse_string_raw(scratch)) return false;
        break;
      case '[':
      case '{':
        advance();
        stack.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          bool is_float = false, negative = false;
          std::uint64_t mag = 0;
          double fp = 0;
          if (!parse_number(is_float, negative, mag, fp)) return false;
          break;
        }
        return fail_peek(Fault::Kind::ExpectedValue, "expected value");
    }
    // After a value, or right after an opening bracket.
    bool need_value = false;
    bool just_opened = opened;
    // Closes finished containers and moves on to the next value. For [1,{}] the first pass stops
    // at 1, the second takes the comma and stops at the brace, and the third closes both
    // containers and returns.
    while (!need_value) {
      if (stack.empty()) return true;
      const char frame = stack.back();
      c = peek_ws();
      if (c == -1)
        return fail_peek(Fault::Kind::UnexpectedEnd,
                         frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if ((frame == '[' && c == ']') || (frame == '{' && c == '}')) {
        advance();
        stack.pop_back();
        // The container just closed counts as an item of its parent, so a comma or a closing
        // bracket must come next.
        just_opened = false;
        continue;
      }
      if (!just_opened) {
        if (c != ',')
          return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        advance();
        c = peek_ws();
        // Either closing bracket after a comma counts as a trailing comma, even one that does not
        // match the frame.
        if (c == ']' || c == '}') return fail_peek("trailing comma");
      }
      if (frame == '{') {
        if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing an object");
        if (c != '"') return fail_peek("key must be a string");
        advance();
        if (!parse_string_raw(scratch)) return false;
        if (!expect_colon()) return false;
      }
      // In an array the next byte may also be the end of the input; the switch at the top of the
      // loop reports that.
      need_value = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Enumerations and tagged unions

std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> names) {
  // The wording depends on the number of names: with a, b and c it ends in "expected one of `a`,
  // `b`, `c`", with two names in "`a` or `b`".
  std::string s = "unknown variant `" + std::string(name) + "`, expected ";
  if (names.empty()) {
    s += "nothing";
  } else if (names.size() == 1) {
    s += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    s += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += "`" + std::string(names[i]) + "`";
    }
  }
  return s;
}

// Accepts a bare "name" or an object {"name": value} and sets object_form accordingly. In the
// object form a match leaves the container open with the colon consumed: the caller reads the
// value and then calls end_variant_object, which undoes the depth count.
bool Reader::read_variant_name(std::span<const std::string_view> names, std::size_t& index,
                               bool& object_form) {
  int c = peek_ws();
  std::string name;
  if (c == '"') {
    object_form = false;
    advance();
    if (!parse_string_raw(name)) return false;
  } else if (c == '{') {
    object_form = true;
    if (depth_ + 1 > kMaxDepth) return fail_peek(Fault::Kind::TooDeep, "recursion limit exceeded");
    ++depth_;
    advance();
    // The only key is read right here, not through next_key, so the entry starts as already past
    // its first item. It keeps first_ level with depth_.
    first_.push_back(false);
    c = peek_ws();
    if (c == -1) return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing an object");
    if (c == '}') return fail_peek(Fault::Kind::ExpectedValue, "expected value");
    if (c != '"') return fail_peek("key must be a string");
    advance();
    if (!parse_string_raw(name)) return false;
  } else if (c == -1) {
    return fail_peek(Fault::Kind::UnexpectedEnd, "EOF while parsing a value");
  } else {
    // The kind is guessed from the first byte without reading the value, so no literal is passed
    // and 1.5 is noted as Integer as well.
    Mismatch::Found found = Mismatch::Found::Other;
    if (c == 'n') found = Mismatch::Found::Null;
    if (c == 't' || c == 'f') found = Mismatch::Found::Boolean;
    if (c == '[') found = Mismatch::Found::Sequence;
    if (c == '-' || (c >= '0' && c <= '9')) found = Mismatch::Found::Integer;
    note_mismatch("", found, {}, names);
    // The kind given here is replaced by Mismatch in fail, because a mismatch was noted just
    // before.
    return fail_peek(Fault::Kind::ExpectedValue, "expected value");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names are compared exactly, case included, and the first match sets index. index stays
    // untouched when nothing matches.
    if (names[i] == name) {
      index = i;
      return object_form ? expect_colon() : true;
    }
  }
  note_mismatch("", Mismatch::Found::String, name, names);
  return fail(unknown_variant_message(name, names));
}

// The object may hold just the one key, so a comma after the value, as in {"a":1,"b":2}, is an
// error.
bool Reader::end_variant_object() {
  const int c = peek_ws();
  if (c == '}') {
    advance();
    --depth_;
    first_.pop_back();
    return true;
  }
  if (c == -1) return fail(Fault::Kind::UnexpectedEnd, "EOF while parsing an object");
  return fail(Fault::Kind::ExpectedValue, "expected value");
}

bool Codec<char32_t>::read(Reader& r, char32_t& out) {
  std::string s;
  if (!r.read_char(s)) return false;
  // Unsigned bytes are needed because plain char may be signed, which would disturb the shifts. No
  // byte is checked again, since read_char has ensured one valid sequence of 1 to 4 bytes.
  const auto b = reinterpret_cast<const unsigned char*>(s.data());
  switch (s.size()) {
    case 1:
      out = b[0];
      break;
    case 2:
      // The masks strip the length marker and the continuation markers: C3 A9 gives (0x03 << 6) |
      // 0x29 = 0xE9.
      out = static_cast<char32_t>(((b[0] & 0x1F) << 6) | (b[1] & 0x3F));
      break;
    case 3:
      out = static_cast<char32_t>(((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F));
      break;
    default:
      out = static_cast<char32_t>(((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) |
                                  ((b[2] & 0x3F) << 6) | (b[3] & 0x3F));
  }
  return true;
}

}  // namespace korvendal::json

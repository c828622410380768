// Strings in quotes: as JSON writes them and as error messages quote them.
#include <cstdio>
#include <string>

#include "json/escape.hpp"
#include "json/json.hpp"

namespace korvendal::json {

void write_escaped_str(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs, not singly. For a"b the quote at index 1 flushes "a" and
    // moves run to 2; the append after the loop adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (const auto letter = detail::escape_letter(static_cast<char>(c))) {
      out += '\\';
      out += *letter;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The JSON escapes but \b and \f, which read as \u{8} and \u{c} here.
    const auto letter =
        c == '\b' || c == '\f' ? std::nullopt : detail::escape_letter(static_cast<char>(c));
    if (letter) {
      out += '\\';
      out += *letter;
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace korvendal::json

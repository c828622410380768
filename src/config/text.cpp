#include "config/text.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include "util/process.hpp"

namespace korvendal::config::detail {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad` set to
// the length of the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad, char32_t* cp = nullptr) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size() || b(i) < lo || b(i) > hi) {
      bad = i;
      return 0;
    }
    v = (v << 6) | (b(i) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  if (cp) *cp = v;
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(s, bad);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(s, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(bad);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  // Front: decode forwards.
  while (!s.empty()) {
    std::size_t bad = 0;
    char32_t cp = 0;
    std::size_t n = utf8_sequence(s, bad, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  // Back: step to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t bad = 0;
    char32_t cp = 0;
    std::size_t n = utf8_sequence(s.substr(start), bad, &cp);
    if (n != s.size() - start || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::expected<std::string, ReadError> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadError{err == ENOENT, util::os_error_text(err)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{false, util::os_error_text(err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(out)) {
    return std::unexpected(ReadError{false, "stream did not contain valid UTF-8"});
  }
  return out;
}

}  // namespace korvendal::config::detail

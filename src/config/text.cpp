/*
 * Reads a whole file into memory and hands it on only if it is valid UTF-8. When
 * util::is_valid_utf8 says no, a second scan finds the first bad byte, whose offset becomes the
 * line and column of the error.
 */
#include "config/text.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "util/failure.hpp"
#include "util/unicode.hpp"

namespace korvendal::config::detail {

namespace {

// The offset of the first byte that does not start or continue a UTF-8 sequence (overlong
// forms, surrogates and values beyond U+10FFFF count as none), or the size when all are.
std::size_t first_stray_byte(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    // Bounds of the second byte, narrowed by some lead bytes: below A0 after E0 and below 90 after
    // F0 would be overlong, above 9F after ED a surrogate, above 8F after F4 beyond U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is reported at its lead byte.
      if (i + k >= s.size()) return i;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return i;
    }
    i += n + 1;
  }
  return s.size();
}

}  // namespace

std::expected<std::string, ReadError> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadError{err == ENOENT, util::os_failure_text(err), false});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is kept first.
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{false, util::os_failure_text(err), false});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(out)) {
    const std::size_t at = first_stray_byte(out);
    const std::string_view before = std::string_view(out).substr(0, at);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
    return std::unexpected(
        ReadError{false, "stream did not contain valid UTF-8", true, line, column});
  }
  return out;
}

}  // namespace korvendal::config::detail

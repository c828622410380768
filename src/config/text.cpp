#include "config/text.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include "util/failure.hpp"
#include "util/unicode.hpp"

namespace korvendal::config::detail {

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
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{false, util::os_failure_text(err), false});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(out)) {
    return std::unexpected(ReadError{false, "stream did not contain valid UTF-8", true});
  }
  return out;
}

}  // namespace korvendal::config::detail

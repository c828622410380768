#pragma once
// The owner of an open file descriptor: closes it when it goes out of scope.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvendal::util {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held so far and takes `fd` over.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the error of close() (late write errors surface there).
  std::error_code close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return {errno, std::system_category()};
    return {};
  }

 private:
  int fd_ = -1;
};

// Writes every byte, going on after short writes and interruptions; the error of the write that
// failed. A write that takes nothing and reports no error counts as a full device.
inline std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (w == 0) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return {};
}
inline std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

}  // namespace korvendal::util

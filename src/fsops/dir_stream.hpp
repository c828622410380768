#pragma once
// Reading a folder's entries from an open descriptor: the one way the service reads a folder.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvendal::fsops::detail {

class DirStream {
 public:
  // Takes ownership of fd (also when fdopendir fails; errno then says why).
  explicit DirStream(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir_) {
      const int err = errno;
      ::close(fd);
      errno = err;
    }
  }
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  explicit operator bool() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // Next entry other than "." and ".."; nullptr at the end or on error (errno set).
  const dirent* next() {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) return nullptr;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      return e;
    }
  }

 private:
  DIR* dir_;
};

}  // namespace korvendal::fsops::detail

namespace korvendal::fsops {
using detail::DirStream;
}  // namespace korvendal::fsops

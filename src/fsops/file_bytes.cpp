// Reading, hashing and copying one file's bytes.
#include "fsops/file_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "fsops/fsops.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

// A large file is asked for this far ahead of where it is hashed, a quarter of it at a time,
// so that the device reads while the hash runs.
constexpr off_t kReadAheadBytes = off_t{16} << 20;

// Written bytes after which the device is asked to start on them.
constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{8} << 20;

}  // namespace

ssize_t read_some(int fd, unsigned char* p, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::expected<std::string, IoError> hash_fd(int fd, Buffer& buf, bool ahead) {
  Sha256 sha;
  off_t pos = 0;
  off_t asked = 0;
  for (;;) {
    if (ahead && pos + kReadAheadBytes > asked) {
      ::posix_fadvise(fd, asked, kReadAheadBytes / 4, POSIX_FADV_WILLNEED);
      asked += kReadAheadBytes / 4;
      if (asked < kReadAheadBytes) continue;
    }
    ssize_t r = read_some(fd, buf.data, kBufferSize);
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) break;
    sha.update(buf.data, static_cast<std::size_t>(r));
    pos += r;
  }
  return sha.hex();
}

std::expected<Copied, CopyFailure> copy_fd(const util::Fd& in, off_t size, int out, Buffer& buf,
                                           bool hash, bool empty) {
  if (!empty && ::ftruncate(out, 0) != 0) return std::unexpected(CopyFailure{last_error(), true});
  // A file one read takes whole has nothing to read ahead.
  if (size > static_cast<off_t>(kBufferSize))
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::optional<Sha256> sha;
  if (hash) sha.emplace();
  std::uint64_t total = 0;
  std::uint64_t started = 0;  // written up to here, and asked of the device
  for (;;) {
    ssize_t r = read_some(in.get(), buf.data, kBufferSize);
    if (r < 0) return std::unexpected(CopyFailure{last_error(), false});
    if (r == 0) break;
    if (sha) sha->update(buf.data, static_cast<std::size_t>(r));
    if (auto w = util::write_all(out, buf.data, static_cast<std::size_t>(r)); !w) {
      return std::unexpected(CopyFailure{w.error(), true});
    }
    total += static_cast<std::uint64_t>(r);
    // A large file's first part goes to the device while the rest is read and hashed; the
    // flush that decides still waits for all of it.
    if (total - started >= kWriteBehindBytes) {
      ::sync_file_range(out, static_cast<off_t>(started), static_cast<off_t>(total - started),
                        SYNC_FILE_RANGE_WRITE);
      started = total;
    }
  }
  return Copied{total, sha ? sha->hex() : std::string()};
}

std::expected<std::string, IoError> sha256_file(const fs::path& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Buffer buf;
  return hash_fd(fd.get(), buf);
}

}  // namespace korvendal::fsops

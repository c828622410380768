#pragma once
// One file's bytes as the copies and checks of fsops read them: one aligned buffer reused for
// every block, SHA-256 taken as the blocks go by, and a copy that writes what it reads without
// waiting for the device. Shared by the files of fsops only.
#include <openssl/evp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <new>
#include <string>

#include "fsops/errors.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

// The block each read, hash update and write takes: as cp's, small enough that a block read
// is still in the core's own cache when it is hashed and written (1 MiB blocks measured
// slower, bench_stick_write).
constexpr std::size_t kBufferSize = 128 << 10;

struct Buffer {
  Buffer() : data(static_cast<unsigned char*>(std::aligned_alloc(4096, kBufferSize))) {
    if (!data) throw std::bad_alloc();
  }
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const unsigned char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 0xf]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Reads up to n bytes, retrying on EINTR. Returns -1 with errno set on failure.
ssize_t read_some(int fd, unsigned char* p, std::size_t n);

// The SHA-256 of what is left to read of `fd`. `ahead`: the file is read from the device,
// asked for ahead of the hash.
std::expected<std::string, IoError> hash_fd(int fd, Buffer& buf, bool ahead = false);

struct Copied {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Why a file was not copied: the error, and whether it came once the target was open (its
// write, flush or close), which is a write error on the device.
struct CopyFailure {
  IoError ec;
  bool writing = false;
};

// Truncates `out` (unless it is `empty` already) and fills it with what is left to read of
// `in` (`size` bytes as it was opened), hashing on the way. `out` stays open: what it wrote is
// not on the device yet.
std::expected<Copied, CopyFailure> copy_fd(const util::Fd& in, off_t size, int out, Buffer& buf,
                                           bool hash = true, bool empty = false);

}  // namespace korvendal::fsops

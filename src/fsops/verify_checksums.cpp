// The checksum check: every target read back from the device and its SHA-256 compared with its
// source's.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "fsops/errors.hpp"
#include "fsops/file_bytes.hpp"
#include "fsops/fsops.hpp"
#include "fsops/source_dir.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

// Makes sure the file's pages are on the device and drops them from memory, so that the next
// read comes from the device; the error when the device did not take them.
std::expected<void, IoError> flush_and_drop(int fd) {
  if (::sync_file_range(
          fd, 0, 0,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    return std::unexpected(last_error());
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return {};
}

// A target opened for its read-back: on the device, its cached pages dropped, and a small one
// already asked for, so that the device reads the next files while this one is hashed.
struct ReadBack {
  std::optional<util::Fd> fd;            // none: not there as a regular file
  std::expected<void, IoError> flushed;  // the device did not take its pages
  bool large = false;                    // asked for piece by piece as it is hashed
};

ReadBack open_read_back(HeldFolder& target, std::string_view rel) {
  // A file up to this size is read ahead whole.
  constexpr off_t kAheadBytes = off_t{8} << 20;
  ReadBack rb;
  auto fd = target.open_file(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return rb;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return rb;
  rb.flushed = flush_and_drop(fd->get());
  if (!rb.flushed) return rb;
  rb.large = st.st_size > kAheadBytes;
  ::posix_fadvise(fd->get(), 0, 0, rb.large ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_WILLNEED);
  rb.fd = std::move(*fd);
  return rb;
}

std::vector<std::string> checksums_of(std::span<const CopyPair> pairs, const SourceDir& source,
                                      const ConfinedDir& target,
                                      std::span<const std::string> known_source_sha256) {
  // How many targets are asked for ahead of the one being hashed.
  constexpr std::size_t kAhead = 32;
  std::vector<std::string> errors(pairs.size());
  std::unique_ptr<Buffer> buf;
  std::deque<ReadBack> ahead;
  std::size_t next = 0;
  HeldFolder folder(target);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    while (next < pairs.size() && next < i + kAhead) {
      ahead.push_back(open_read_back(folder, pairs[next++].target));
    }
    ReadBack rb = std::move(ahead.front());
    ahead.pop_front();
    const CopyPair& pair = pairs[i];
    if (!buf) buf = std::make_unique<Buffer>();
    std::expected<std::string, IoError> src_sha = std::unexpected(IoError{});
    if (i < known_source_sha256.size() && !known_source_sha256[i].empty()) {
      src_sha = known_source_sha256[i];
    } else if (safe_join(fs::path(), pair.source)) {
      if (auto src = source.open(pair.source)) {
        ::posix_fadvise(src->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        src_sha = hash_fd(src->fd.get(), *buf);
      }
    }
    std::expected<std::string, IoError> dst_sha = std::unexpected(IoError{});
    if (rb.fd) dst_sha = hash_fd(rb.fd->get(), *buf, rb.large);
    if (!rb.flushed) {
      errors[i] = write_failure(pair.target, rb.flushed.error());
    } else if (!src_sha || !dst_sha) {
      errors[i] = fmt::format("{}: für Prüfsumme nicht lesbar", pair.target);
    } else if (*src_sha != *dst_sha) {
      errors[i] = fmt::format("{}: Prüfsumme weicht ab", pair.target);
    }
  }
  return errors;
}

}  // namespace

std::vector<std::string> verify_checksums(std::span<const CopyPair> pairs,
                                          const ConfinedDir& source, const ConfinedDir& target,
                                          std::span<const std::string> known_source_sha256) {
  std::vector<std::string> errors =
      checksums_of(pairs, SourceDir(source), target, known_source_sha256);
  std::erase_if(errors, [](const std::string& e) { return e.empty(); });
  return errors;
}

std::vector<std::string> verify_each_checksum(std::span<const CopyPair> pairs,
                                              const ConfinedDir& source, const ConfinedDir& target,
                                              std::span<const std::string> known_source_sha256) {
  return checksums_of(pairs, SourceDir(source), target, known_source_sha256);
}

}  // namespace korvendal::fsops

// The files a copy loop wrote, flushed to the device a batch at a time.
#include "fsops/unflushed.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "fsops/errors.hpp"

namespace korvendal::fsops {

Unflushed::Unflushed() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    max_files_ = std::clamp<std::size_t>(lim.rlim_cur / 8, 1, kMaxFiles);
  }
}

void Unflushed::add(std::size_t index, Written w) {
  if (w.copied.bytes >= kEarlyWriteBytes) {
    ::sync_file_range(w.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  bytes_ += w.copied.bytes;
  files_.push_back({index, std::move(w)});
}

std::vector<Unflushed::Outcome> Unflushed::flush_batch(std::vector<Entry>& files) {
  std::vector<Outcome> out;
  if (files.empty()) return out;
  out.reserve(files.size());
  const bool synced = ::syncfs(files.front().written.fd.get()) == 0;
  for (Entry& e : files) {
    IoError ec;
    // After a clean flush of the file system only the file's own error state is asked for
    // (no device flush per file); after a failed one each file is flushed on its own, which
    // names the ones that failed.
    const int r = synced ? ::sync_file_range(e.written.fd.get(), 0, 0,
                                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                 SYNC_FILE_RANGE_WAIT_AFTER)
                         : ::fdatasync(e.written.fd.get());
    if (r != 0) ec = last_error();
    if (auto closed = e.written.fd.close(); closed && !ec) ec = closed;
    out.push_back({e.index, std::move(e.written.copied), ec});
  }
  return out;
}

}  // namespace korvendal::fsops

// Copy loops, hashing and verification.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "fsops/errors.hpp"
#include "fsops/fsops.hpp"
#include "fsops/names.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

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
ssize_t read_some(int fd, unsigned char* p, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A large file is asked for this far ahead of where it is hashed, a quarter of it at a time,
// so that the device reads while the hash runs.
constexpr off_t kReadAheadBytes = off_t{16} << 20;

// `ahead`: the file is read from the device, asked for ahead of the hash.
std::expected<std::string, IoError> hash_fd(int fd, Buffer& buf, bool ahead = false) {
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

// Written bytes after which the device is asked to start on them.
constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{8} << 20;

// Truncates `out` (unless it is `empty` already) and fills it with what is left to read of
// `in` (`size` bytes as it was opened), hashing on the way. `out` stays open: what it wrote is
// not on the device yet.
std::expected<Copied, CopyFailure> copy_fd(const util::Fd& in, off_t size, int out, Buffer& buf,
                                           bool hash = true, bool empty = false) {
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

// A file written whose bytes may still be in memory only.
struct Written {
  util::Fd fd;
  Copied copied;
};

// Files written since the last flush of the stick. One flush of the file system serves them
// all; each file's own descriptor then reports whether its writeback failed (the kernel keeps
// that error per open file), so every failure is still told by its file. A full batch is
// flushed on a thread of its own while the next one is written, so that the device works
// while files are made; at most two batches are held.
class Unflushed {
 public:
  // A batch this large is flushed before more is written: the bytes the device owes stay
  // bounded, and so do the descriptors held (two batches, a quarter of what the process may
  // open).
  static constexpr std::size_t kMaxFiles = 2048;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{256} << 20;
  // A file this large is started on the device at once, so that the flush waits for less.
  static constexpr std::uint64_t kEarlyWriteBytes = std::uint64_t{8} << 20;

  Unflushed() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      max_files_ = std::clamp<std::size_t>(lim.rlim_cur / 8, 1, kMaxFiles);
    }
  }
  Unflushed(const Unflushed&) = delete;
  Unflushed& operator=(const Unflushed&) = delete;
  ~Unflushed() {
    if (behind_.valid()) behind_.wait();
  }

  void add(std::size_t index, Written w) {
    if (w.copied.bytes >= kEarlyWriteBytes) {
      ::sync_file_range(w.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    bytes_ += w.copied.bytes;
    files_.push_back({index, std::move(w)});
  }
  bool full() const { return files_.size() >= max_files_ || bytes_ >= kMaxBytes; }

  // Settles the batch flushed behind, then starts flushing this one behind (at once where no
  // thread can be had). `done(index, copied)` for each file that is on the device,
  // `failed(index, error)` for each one that is not, always on the calling thread.
  template <class Done, class Failed>
  void flush_behind(const Done& done, const Failed& failed) {
    settle(done, failed);
    if (files_.empty()) return;
    auto batch = std::make_shared<std::vector<Entry>>(std::move(files_));
    files_.clear();
    bytes_ = 0;
    try {
      behind_ = std::async(std::launch::async, [batch] { return flush_batch(*batch); });
    } catch (const std::system_error&) {
      apply(flush_batch(*batch), done, failed);
    }
  }

  // Flushes everything written to the device and closes every file.
  template <class Done, class Failed>
  void flush(const Done& done, const Failed& failed) {
    settle(done, failed);
    if (files_.empty()) return;
    apply(flush_batch(files_), done, failed);
    files_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    std::size_t index;
    Written written;
  };
  struct Outcome {
    std::size_t index;
    Copied copied;
    IoError ec;
  };

  static std::vector<Outcome> flush_batch(std::vector<Entry>& files) {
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

  template <class Done, class Failed>
  static void apply(std::vector<Outcome> outcomes, const Done& done, const Failed& failed) {
    for (Outcome& o : outcomes) {
      if (o.ec) {
        failed(o.index, o.ec);
      } else {
        done(o.index, std::move(o.copied));
      }
    }
  }

  template <class Done, class Failed>
  void settle(const Done& done, const Failed& failed) {
    if (behind_.valid()) apply(behind_.get(), done, failed);
  }

  std::vector<Entry> files_;
  std::uint64_t bytes_ = 0;
  std::size_t max_files_ = kMaxFiles;
  std::future<std::vector<Outcome>> behind_;
};

struct Source {
  util::Fd fd;
  struct stat st {};
};

// The folder the loops read from: held open, so that every source is opened in it without
// following a link, or the reason it could not be opened (each source then fails with it).
class SourceDir {
 public:
  explicit SourceDir(const ConfinedDir& dir) : dir_(&dir) {}
  explicit SourceDir(IoError error) : error_(error) {}

  std::expected<Source, IoError> open(std::string_view name) const {
    if (!dir_) return std::unexpected(error_);
    // O_NONBLOCK: a FIFO must not hold the copy; only regular files are read.
    auto fd = dir_->open_file(name, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    Source source{std::move(*fd), {}};
    if (::fstat(source.fd.get(), &source.st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(source.st.st_mode)) {
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(source.st.st_mode)) return std::unexpected(not_regular_error());
    return source;
  }

  // The link on the way to `name` (or `name` itself), for the text of a refused source.
  std::string link_in(std::string_view name) const {
    std::optional<std::string> link = dir_ ? dir_->first_link(name) : std::nullopt;
    return link.value_or(std::string(name));
  }

 private:
  const ConfinedDir* dir_ = nullptr;
  IoError error_;
};

// Copies the source into the opened target, unless both are one file: truncating would
// destroy the source, and the target already holds its content.
std::expected<Written, CopyFailure> fill_target(const Source& source, util::Fd out,
                                                const struct stat& tst, Buffer& buf, bool hash) {
  if (tst.st_dev == source.st.st_dev && tst.st_ino == source.st.st_ino) {
    if (!hash)
      return Written{std::move(out), Copied{static_cast<std::uint64_t>(source.st.st_size), {}}};
    auto sha = hash_fd(source.fd.get(), buf);
    if (!sha) return std::unexpected(CopyFailure{sha.error(), false});
    return Written{std::move(out),
                   Copied{static_cast<std::uint64_t>(source.st.st_size), std::move(*sha)}};
  }
  auto copied = copy_fd(source.fd, source.st.st_size, out.get(), buf, hash, tst.st_size == 0);
  if (!copied) return std::unexpected(copied.error());
  return Written{std::move(out), std::move(*copied)};
}

// One pass over the opened source: read, hash, write. The target is opened in `dir` without
// following a link.
std::expected<Written, CopyFailure> copy_one(const Source& source, const ConfinedDir& dir,
                                             std::string_view target, Buffer& buf, bool hash) {
  // Most targets are new: a file made here is empty, regular and not the source.
  if (auto made = dir.open_file(target, O_WRONLY | O_CREAT | O_EXCL, 0666)) {
    auto copied = copy_fd(source.fd, source.st.st_size, made->get(), buf, hash, true);
    if (!copied) return std::unexpected(copied.error());
    return Written{std::move(*made), std::move(*copied)};
  } else if (made.error() != std::errc::file_exists) {
    return std::unexpected(CopyFailure{made.error(), false});
  }
  // O_NONBLOCK: a FIFO planted under the target's name must not hang the copy; it is
  // refused below like every other entry that is no regular file.
  auto out = dir.open_file(target, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!out) return std::unexpected(CopyFailure{out.error(), false});
  struct stat tst {};
  if (::fstat(out->get(), &tst) != 0) return std::unexpected(CopyFailure{last_error(), false});
  if (!S_ISREG(tst.st_mode)) return std::unexpected(CopyFailure{not_regular_error(), false});
  const int flags = ::fcntl(out->get(), F_GETFL);
  if (flags < 0 || ::fcntl(out->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(CopyFailure{last_error(), false});
  }
  return fill_target(source, std::move(*out), tst, buf, hash);
}

std::string link_error(const ConfinedDir& target, const CopyPair& pair) {
  return fmt::format(
      "{}: {}", pair.source,
      link_refusal(target.first_link(pair.target).value_or(pair.target), "nicht überschrieben"));
}

// Why a pair's source could not be read, in words.
std::string source_failure(const CopyPair& pair, const IoError& ec) {
  if (ec == std::errc::no_such_file_or_directory) {
    return fmt::format("{}: Quelldatei fehlt – nicht kopiert.", pair.source);
  }
  if (ec == std::errc::is_a_directory || classify(ec) == Failure::NotRegular) {
    return fmt::format("{0}: {0} ist keine gewöhnliche Datei – nicht gelesen.", pair.source);
  }
  return fmt::format("{}: nicht gelesen: {}", pair.source, failure_text(ec));
}

// Why a pair could not be written, naming the target as the copy sees it.
std::string target_failure(const CopyPair& pair, const CopyFailure& failure) {
  const IoError& ec = failure.ec;
  if (failure.writing) return write_failure(pair.source, ec);
  if (ec == std::errc::is_a_directory) {
    return fmt::format("{}: {} ist ein Ordner – nicht überschrieben.", pair.source, pair.target);
  }
  if (std::string named = name_failure(split_target(pair.target).second, ec); !named.empty()) {
    return named;
  }
  switch (classify(ec)) {
    case Failure::NotRegular:
      return fmt::format("{}: {} ist keine gewöhnliche Datei – nicht überschrieben.", pair.source,
                         pair.target);
    case Failure::NoSpace:
      return fmt::format("{}: kein Platz mehr auf dem USB-Stick – nicht kopiert.", pair.source);
    case Failure::ReadOnly:
      return fmt::format("{}: Der USB-Stick ist schreibgeschützt – nicht kopiert.", pair.source);
    case Failure::DeviceGone:
      return fmt::format("{}: USB-Stick entfernt oder nicht lesbar – nicht kopiert.", pair.source);
    default:
      return fmt::format("{}: nicht kopiert: {}", pair.source, failure_text(ec));
  }
}

// One run of the copy loop over its pairs. A file counts as copied only once it is on the
// device; a flush reports late, so each pair's error is kept in its place until the end.
class CopyRun {
 public:
  CopyRun(std::span<const CopyPair> pairs, const SourceDir& source, const ConfinedDir& target,
          bool hash)
      : pairs_(pairs), source_(source), target_(target), hash_(hash), errors_(pairs.size()) {
    resize_lists(pairs.size());
  }

  // Copies pair `i`; the error of a folder that cannot be made, which ends the list.
  std::expected<void, IoError> copy(std::size_t i);
  // The report of the first `reached` pairs, once all they wrote is on the device.
  CopyReport finish(std::size_t reached);

 private:
  const std::expected<ConfinedDir, IoError>& made(std::string_view folder);
  void write(std::size_t i, const ConfinedDir& dir, std::string_view name);

  // The report's lists, one entry for each of the first `n` pairs.
  void resize_lists(std::size_t n) {
    report_.written.resize(n);
    report_.source_sha256.resize(n);
    report_.source_size.resize(n);
  }
  // Where a flush tells each file's outcome.
  auto on_device() {
    return [this](std::size_t i, Copied copied) {
      report_.copied += 1;
      report_.bytes += copied.bytes;
      report_.written[i] = true;
      report_.source_sha256[i] = std::move(copied.sha256);
    };
  }
  auto not_on_device() {
    return [this](std::size_t i, const IoError& ec) {
      errors_[i] = write_failure(pairs_[i].source, ec);
    };
  }

  std::span<const CopyPair> pairs_;
  const SourceDir& source_;
  const ConfinedDir& target_;
  bool hash_;
  CopyReport report_;
  std::vector<std::string> errors_;
  Unflushed unflushed_;
  std::unique_ptr<Buffer> buf_;
  std::expected<ConfinedDir, IoError> made_ = std::unexpected(IoError{});
  std::string_view made_folder_;
};

std::expected<void, IoError> CopyRun::copy(std::size_t i) {
  const CopyPair& pair = pairs_[i];
  if (!safe_join(fs::path(), pair.source) || !safe_join(fs::path(), pair.target)) {
    errors_[i] = fmt::format("{}: unzulässiger Pfad", pair.source);
    return {};
  }
  const auto [folder, name] = split_target(pair.target);
  const std::expected<ConfinedDir, IoError>& dir = made(folder);
  // A folder that cannot be made ends the list; a link on its way fails this file only.
  if (!dir && !is_link_error(dir.error())) return std::unexpected(dir.error());
  if (dir) {
    write(i, *dir, name);
  } else {
    errors_[i] = link_error(target_, pair);
  }
  return {};
}

CopyReport CopyRun::finish(std::size_t reached) {
  unflushed_.flush(on_device(), not_on_device());
  resize_lists(reached);
  for (std::string& e : errors_) {
    if (!e.empty()) report_.errors.push_back(std::move(e));
  }
  return std::move(report_);
}

// The pairs of an album share its folder: it is made and opened once.
const std::expected<ConfinedDir, IoError>& CopyRun::made(std::string_view folder) {
  if (!made_ || made_folder_ != folder) {
    made_ = target_.make_dirs(folder);
    made_folder_ = folder;
  }
  return made_;
}

// Pair `i`'s source into `name` in `dir`: written, it waits for its flush; else its error.
void CopyRun::write(std::size_t i, const ConfinedDir& dir, std::string_view name) {
  const CopyPair& pair = pairs_[i];
  auto src = source_.open(pair.source);
  if (!src) {
    // The source is never read through a link either.
    errors_[i] = is_link_error(src.error())
                     ? fmt::format("{}: {}", pair.source,
                                   link_refusal(source_.link_in(pair.source), "nicht gelesen"))
                     : source_failure(pair, src.error());
    return;
  }
  report_.source_size[i] = static_cast<std::uint64_t>(src->st.st_size);
  if (!buf_) buf_ = std::make_unique<Buffer>();
  auto written = copy_one(*src, dir, name, *buf_, hash_);
  if (written) {
    unflushed_.add(i, std::move(*written));
    if (unflushed_.full()) unflushed_.flush_behind(on_device(), not_on_device());
  } else if (is_link_error(written.error().ec)) {
    errors_[i] = link_error(target_, pair);
  } else {
    errors_[i] = target_failure(pair, written.error());
  }
}

std::expected<CopyReport, IoError> copy_loop(std::span<const CopyPair> pairs,
                                             const SourceDir& source, const ConfinedDir& target,
                                             const std::atomic<bool>* cancel, bool plain_current,
                                             const CopyProgress& progress, bool hash) {
  if (pairs.empty()) return CopyReport{};
  CopyRun run(pairs, source, target, hash);
  const std::uint64_t total = pairs.size();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (cancel && cancel->load()) return run.finish(i);
    if (auto copied = run.copy(i); !copied) return std::unexpected(copied.error());
    if (progress) {
      const CopyPair& pair = pairs[i];
      progress(i + 1, total, plain_current ? pair.source : fmt::format("Kopiere {}", pair.source));
    }
  }
  return run.finish(pairs.size());
}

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

}  // namespace

const std::expected<ConfinedDir, IoError>& HeldFolder::at(std::string_view folder) {
  if (!held_ || folder_ != folder) {
    held_ = root_->dir(folder);
    folder_ = folder;
  }
  return *held_;
}

std::expected<struct stat, IoError> HeldFolder::lstat(std::string_view rel) {
  const auto [folder, name] = split_target(rel);
  if (name.empty() || name == "." || name == "..") return root_->lstat(rel);
  const auto& dir = at(folder);
  if (!dir) return std::unexpected(dir.error());
  return dir->lstat(name);
}

std::expected<util::Fd, IoError> HeldFolder::open_file(std::string_view rel, int flags,
                                                       mode_t mode) {
  const auto [folder, name] = split_target(rel);
  if (name.empty() || name == "." || name == "..") return root_->open_file(rel, flags, mode);
  const auto& dir = at(folder);
  if (!dir) return std::unexpected(dir.error());
  return dir->open_file(name, flags, mode);
}

std::expected<std::string, IoError> sha256_file(const fs::path& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Buffer buf;
  return hash_fd(fd.get(), buf);
}

namespace {

// Per pair: why its size does not hold, or nothing.
std::vector<std::string> each_size(std::span<const CopyPair> pairs, const SourceDir& source,
                                   const ConfinedDir& target,
                                   std::span<const std::optional<std::uint64_t>> known_size) {
  std::vector<std::string> errors(pairs.size());
  HeldFolder folder(target);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const CopyPair& pair = pairs[i];
    // The source's size is that of the file opened without following a link.
    std::optional<off_t> src_size;
    if (i < known_size.size() && known_size[i]) {
      src_size = static_cast<off_t>(*known_size[i]);
    } else if (safe_join(fs::path(), pair.source)) {
      if (auto src = source.open(pair.source)) src_size = src->st.st_size;
    }
    auto tst = folder.lstat(pair.target);
    if (!tst || !S_ISREG(tst->st_mode)) {
      errors[i] = fmt::format("{}: Zieldatei fehlt", pair.target);
    } else if (!src_size) {
      errors[i] = fmt::format("{}: Quelle nicht lesbar", pair.source);
    } else if (tst->st_size != *src_size) {
      errors[i] = fmt::format("{}: Größe {} statt {} Bytes", pair.target, tst->st_size, *src_size);
    }
  }
  return errors;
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

std::vector<std::string> compacted(std::vector<std::string> each) {
  std::erase_if(each, [](const std::string& e) { return e.empty(); });
  return each;
}

}  // namespace

std::expected<CopyReport, IoError> copy_files(std::span<const CopyPair> pairs,
                                              const ConfinedDir& source, const ConfinedDir& target,
                                              const std::atomic<bool>& cancel,
                                              const CopyProgress& progress, bool hash) {
  return copy_loop(pairs, SourceDir(source), target, &cancel, false, progress, hash);
}

std::expected<CopyReport, IoError> copy_listed_files(std::span<const CopyPair> pairs,
                                                     const ConfinedDir& source,
                                                     const ConfinedDir& target,
                                                     const CopyProgress& progress) {
  return copy_loop(pairs, SourceDir(source), target, nullptr, true, progress, true);
}

std::vector<std::string> check_sizes(std::span<const CopyPair> pairs, const ConfinedDir& source,
                                     const ConfinedDir& target) {
  return compacted(each_size(pairs, SourceDir(source), target, {}));
}

std::vector<std::string> check_each_size(
    std::span<const CopyPair> pairs, const ConfinedDir& source, const ConfinedDir& target,
    std::span<const std::optional<std::uint64_t>> known_source_size) {
  return each_size(pairs, SourceDir(source), target, known_source_size);
}

std::vector<std::string> verify_checksums(std::span<const CopyPair> pairs,
                                          const ConfinedDir& source, const ConfinedDir& target,
                                          std::span<const std::string> known_source_sha256) {
  return compacted(checksums_of(pairs, SourceDir(source), target, known_source_sha256));
}

std::vector<std::string> verify_each_checksum(std::span<const CopyPair> pairs,
                                              const ConfinedDir& source, const ConfinedDir& target,
                                              std::span<const std::string> known_source_sha256) {
  return checksums_of(pairs, SourceDir(source), target, known_source_sha256);
}

std::expected<struct stat, IoError> Stager::stage(std::string_view source, std::string_view name) {
  const auto [folder, leaf] = split_target(source);
  if (leaf.empty() || name.empty() || name.find('/') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto& dir = from_.at(folder);
  if (!dir) {
    // A folder not there yet may come with the next download.
    const IoError ec = dir.error();
    from_.forget();
    return std::unexpected(ec);
  }
  const std::string src(leaf);
  const std::string dst(name);
  const int to = to_->fd();
  struct stat st {};
  for (bool first = true;; first = false) {
    // A link made without AT_SYMLINK_FOLLOW names the entry itself, a symbolic link too; what
    // it names is looked at below before it counts as staged.
    if (::linkat(dir->fd(), src.c_str(), to, dst.c_str(), 0) == 0) {
      if (::fstatat(to, dst.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_error());
      }
      if (S_ISREG(st.st_mode)) return st;
      ::unlinkat(to, dst.c_str(), 0);
      return std::unexpected(S_ISLNK(st.st_mode) ? error_of(ELOOP) : not_regular_error());
    }
    const int err = errno;
    if (err == ENOENT) return std::unexpected(error_of(err));
    if (err != EEXIST || !first) break;
    // Staged before (the same inode stays), or something else under the name, which goes.
    struct stat want {};
    if (::fstatat(to, dst.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(dir->fd(), src.c_str(), &want, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(want.st_mode) && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      return st;
    }
    if (::unlinkat(to, dst.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(last_error());
  }
  // No hard link here (another file system below, a folder, a limit of links): a copy of the
  // file opened without following a link.
  auto opened = SourceDir(*dir).open(leaf);
  if (!opened) return std::unexpected(opened.error());
  auto out = to_->open_file(dst, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) return std::unexpected(out.error());
  Buffer buf;
  auto copied = copy_fd(opened->fd, opened->st.st_size, out->get(), buf, false, true);
  if (!copied) return std::unexpected(copied.error().ec);
  if (::fstat(out->get(), &st) != 0) return std::unexpected(last_error());
  if (auto ec = out->close(); ec) return std::unexpected(ec);
  return st;
}

std::expected<void, IoError> stage_file(const ConfinedDir& from, std::string_view source,
                                        const ConfinedDir& to, std::string_view target) {
  const auto [folder, name] = split_target(target);
  if (name.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto dst_dir = to.make_dirs(folder);
  if (!dst_dir) return std::unexpected(dst_dir.error());
  auto staged = Stager(from, *dst_dir).stage(source, name);
  if (!staged) return std::unexpected(staged.error());
  return {};
}

}  // namespace korvendal::fsops

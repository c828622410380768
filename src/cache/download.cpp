/*
 * Downloads a remote file into a hidden part file beside its target and renames it into place
 * after the stream has ended without an error, so a failed transfer leaves an existing target as
 * it was. download_into() ties TempTarget's open() and write() to the stream's callbacks and calls
 * commit() last; without a commit the destructor deletes the part file. Part files that outlive
 * their process are recognised by name and cleared by remove_partial_downloads(). The clearing
 * functions share one Cleared, which gathers the number of files removed and the texts about what
 * was kept.
 */
#include "cache/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fsops/confined.hpp"
#include "fsops/entries.hpp"
#include "fsops/names.hpp"
#include "nextcloud/webdav.hpp"
#include "util/fd.hpp"

namespace korvendal::cache {

namespace fs = std::filesystem;
using nextcloud::NextcloudError;

namespace {

// Pieces from the network are small; gathering them keeps the writes few.
constexpr std::size_t kWriteChunk = 256 * 1024;

NextcloudError io_error(int err) {
  return NextcloudError::from_os_error(err);
}

// Joins 32 random bits and a counter, both in hex: 0x1f2e and 3 give "1f2e3". The counter is
// shared by all threads, while the random part tells processes apart. A clash is still possible
// and is handled by the retry in TempTarget::open().
std::string random_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:x}{:x}", rng() & 0xffffffffu, counter.fetch_add(1));
}

// Used in the order open(), write() for each piece, commit(). A non-empty temp_ means that a part
// file exists in dir_ and belongs to this object, which must then rename or delete it.
class TempTarget {
 public:
  explicit TempTarget(fs::path target) : target_(std::move(target)) {}
  // The target `rel` below the open folder `top`, reached from it without following links.
  TempTarget(const fsops::ConfinedDir& top, std::string_view rel) : top_(&top), target_(rel) {}
  ~TempTarget() {
    if (!temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  }
  TempTarget(const TempTarget&) = delete;
  TempTarget& operator=(const TempTarget&) = delete;

  bool opened() const { return static_cast<bool>(fd_); }

  std::expected<void, NextcloudError> open() {
    if (fd_) {  // a second start: begin the body afresh
      buffer_.clear();
      // Truncating alone would leave the write position behind the old bytes, and the new body
      // would begin after a gap of zeros.
      if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
        return std::unexpected(io_error(errno));
      }
      return {};
    }
    // The folder is reached and the file created without following any link, so that a
    // link planted on the way cannot send root's write elsewhere.
    const fs::path parent = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    auto folder =
        top_ ? top_->make_dirs(parent.string()) : fsops::ConfinedDir::open_no_follow(parent, 0777);
    if (!folder) return std::unexpected(io_error(folder.error().value()));
    util::Fd dir = std::move(*folder).take_fd();
    name_ = target_.filename().string();
    struct stat st {};
    // Renaming a file over a folder would fail anyway, but only after the whole body had been
    // fetched. A link to a folder is not refused here, because the rename replaces the link
    // itself.
    if (::fstatat(dir.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return std::unexpected(io_error(EISDIR));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The part file's own additions never make a name the folder could hold too long.
      std::string temp =
          fsops::fit_name(".", name_, ".part-" + random_suffix(), fsops::kAnyFileSystem);
      // O_EXCL makes the call fail on a name that exists, so two downloads cannot share a part
      // file; EEXIST then leads to a new suffix, up to 100 times. The mode 0666 is still narrowed
      // by the process's umask.
      int fd = ::openat(dir.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        // The members are set only now, so after a failed open() opened() stays false and the
        // destructor finds nothing to delete.
        fd_ = util::Fd(fd);
        dir_ = std::move(dir);
        temp_ = std::move(temp);
        buffer_.reserve(kWriteChunk);
        return {};
      }
      if (errno != EEXIST) return std::unexpected(io_error(errno));
    }
    return std::unexpected(io_error(EEXIST));
  }

  std::expected<void, NextcloudError> write(std::string_view piece) {
    if (piece.empty()) return {};
    // A large piece is written without being copied, but only while the buffer is empty, or it
    // would overtake the bytes still waiting there. Pieces of 100 KiB are gathered instead: the
    // third brings the buffer to 300 KiB, over the 256 KiB limit, and all of it is written in one
    // go.
    if (buffer_.empty() && piece.size() >= kWriteChunk) return write_all(piece);
    buffer_.append(piece);
    if (buffer_.size() < kWriteChunk) return {};
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
  }

  // Flushes, closes and renames over the target.
  std::expected<void, NextcloudError> commit() {
    if (!buffer_.empty()) {
      if (auto r = write_all(buffer_); !r) return r;
      buffer_.clear();
    }
    // Closed before the rename because some file systems report a write error only on close; the
    // target is then left untouched and the destructor removes the part file.
    if (auto ec = fd_.close(); ec) return std::unexpected(io_error(ec.value()));
    // Within the folder's descriptor: a link at the target is replaced, never followed.
    if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
      return std::unexpected(io_error(errno));
    }
    // The part file now bears the target's name, so the destructor has nothing left to delete.
    temp_.clear();
    return {};
  }

 private:
  std::expected<void, NextcloudError> write_all(std::string_view data) {
    if (auto written = util::write_all(fd_.get(), data); !written) {
      return std::unexpected(io_error(written.error().value()));
    }
    return {};
  }

  const fsops::ConfinedDir* top_ = nullptr;
  fs::path target_;
  util::Fd dir_;
  std::string name_;
  std::string temp_;
  util::Fd fd_;
  std::string buffer_;
};

}  // namespace

namespace {

std::expected<std::uint64_t, NextcloudError> download_into(nextcloud::NcClient& client,
                                                           std::string_view username,
                                                           std::string_view app_password,
                                                           std::string_view remote_path,
                                                           TempTarget& temp) {
  nextcloud::DownloadSink sink;
  sink.on_begin = [&] { return temp.open(); };
  sink.on_data = [&](std::string_view piece) { return temp.write(piece); };
  auto bytes = nextcloud::get_streamed(client, username, app_password, remote_path, sink);
  if (!bytes) return std::unexpected(bytes.error());
  // If the stream succeeded without calling on_begin, the file is created here, so the target
  // exists afterwards even if it is empty.
  if (!temp.opened()) {
    if (auto r = temp.open(); !r) return std::unexpected(r.error());
  }
  if (auto r = temp.commit(); !r) return std::unexpected(r.error());
  return *bytes;
}

}  // namespace

std::expected<std::uint64_t, NextcloudError> download_file(nextcloud::NcClient& client,
                                                           std::string_view username,
                                                           std::string_view app_password,
                                                           std::string_view remote_path,
                                                           const fs::path& target) {
  TempTarget temp(target);
  return download_into(client, username, app_password, remote_path, temp);
}

std::expected<std::uint64_t, NextcloudError> download_file(
    nextcloud::NcClient& client, std::string_view username, std::string_view app_password,
    std::string_view remote_path, const fsops::ConfinedDir& top, std::string_view rel) {
  // An empty path would mean the folder `top` itself, which no file can replace.
  if (rel.empty()) return std::unexpected(io_error(EISDIR));
  TempTarget temp(top, rel);
  return download_into(client, username, app_password, remote_path, temp);
}

// ".predigt.mp3.part-1f2e3" counts, "predigt.part-1" lacks the leading dot, and ".part-1" fails
// because the search starts behind that dot. Only the name decides, so any file named this way is
// taken for a part file.
bool is_partial_download(std::string_view file_name) {
  return file_name.size() > 1 && file_name.front() == '.' &&
         file_name.find(".part-", 1) != std::string_view::npos;
}

// The returned walk holds a reference to `cleared`, which must therefore outlive it. A skipped
// folder is noted in `kept` and not reported as an error.
fsops::TreeWalk clearing_walk(Cleared& cleared) {
  fsops::TreeWalk walk = cache_tree_walk();
  walk.skipped = [&cleared](const fsops::TreeEntry& e, fsops::Skip why,
                            const fsops::IoError& ec) -> std::expected<void, fsops::IoError> {
    cleared.kept.push_back(why == fsops::Skip::OtherMount
                               ? fsops::mount_point_refusal(e.path, "nicht gelöscht")
                               : fmt::format("„{}“ nicht lesbar ({}) – nichts darin gelöscht.",
                                             e.path, fsops::failure_text(ec)));
    return {};
  };
  return walk;
}

namespace {

// A removal by a clearing that failed: a mount in the way is named, nothing else is told.
void clearing_failed(const fsops::TreeEntry& e, const fsops::MountSpot& here, int err,
                     Cleared& cleared) {
  if (fsops::mount_in_the_way(e.folder, e.name, fsops::error_of(err), here)) {
    cleared.kept.push_back(fsops::mount_point_refusal(e.path, "nicht gelöscht"));
  }
}

}  // namespace

// Returns true only if this call removed the file. One that is already gone (ENOENT) is neither
// counted nor mentioned.
bool clear_file(const fsops::TreeEntry& e, const fsops::MountSpot& here, Cleared& cleared) {
  if (::unlinkat(e.folder, e.name, 0) == 0) {
    ++cleared.removed;
    return true;
  }
  if (errno != ENOENT) clearing_failed(e, here, errno, cleared);
  return false;
}

void clear_folder(const fsops::TreeEntry& e, const fsops::MountSpot& here, Cleared& cleared) {
  if (::unlinkat(e.folder, e.name, AT_REMOVEDIR) == 0) return;
  const int err = errno;
  // Systems report a folder that still has entries as either ENOTEMPTY or EEXIST. That is expected
  // where something inside was kept, so the folder stays without a message. Removed folders are
  // not added to `removed`, which counts files.
  if (err != ENOENT && err != ENOTEMPTY && err != EEXIST) clearing_failed(e, here, err, cleared);
}

std::expected<Cleared, fsops::IoError> remove_partial_downloads(const fs::path& dir) {
  auto folder = fsops::ConfinedDir::open(dir);
  // A folder that cannot be opened, for instance because it does not exist yet, counts as having
  // nothing to clear.
  if (!folder) return Cleared{};
  return remove_partial_downloads(*folder);
}

std::expected<Cleared, fsops::IoError> remove_partial_downloads(const fsops::ConfinedDir& dir) {
  auto here = fsops::mount_spot(dir.fd());
  if (!here) return std::unexpected(here.error());
  Cleared cleared;
  fsops::TreeWalk walk = clearing_walk(cleared);
  walk.entry = [&](const fsops::TreeEntry& e) -> std::expected<fsops::Visit, fsops::IoError> {
    auto st = e.stat();
    // An entry that cannot be examined is passed over, so that the others are still cleared.
    if (!st) return fsops::Visit::Pass;
    if (S_ISDIR((*st)->st_mode)) return fsops::Visit::Enter;
    // Folders were sent on to be entered above, so one that bears a part file's name is searched
    // but not removed.
    if (S_ISREG((*st)->st_mode) && is_partial_download(e.name)) clear_file(e, *here, cleared);
    return fsops::Visit::Pass;
  };
  if (auto walked = fsops::walk_tree(fsops::reopen(dir.fd()), walk); !walked) {
    // Files removed before the error stay removed, but their count is not handed back.
    return std::unexpected(walked.error());
  }
  return cleared;
}

}  // namespace korvendal::cache

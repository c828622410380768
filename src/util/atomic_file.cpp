/*
 * Replaces files through a temporary file in the same folder, and recognises such temporary files
 * later. write_file_atomic splits the path, opens the folder and hands over to
 * write_file_atomic_at, which does each step relative to that descriptor. The writer and
 * is_atomic_write_leftover share the suffix length and alphabet, so changing either constant makes
 * leftovers of earlier runs unrecognisable.
 */
#include "util/atomic_file.hpp"

#include "util/failure.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace korvendal::util {

namespace {

constexpr std::size_t kSuffixLength = 8;
constexpr std::string_view kSuffixDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string random_suffix() {
  std::array<unsigned char, kSuffixLength> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // A signal just repeats the call; another error leaves the loop and the bytes come from the
      // generator below.
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    // Only uniqueness matters here; O_EXCL catches a clash.
    auto seed = static_cast<unsigned long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&got);
    for (auto& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The high bits are taken because the low bits of such a generator repeat after short
      // periods.
      b = static_cast<unsigned char>(seed >> 33);
    }
  }
  std::string s;
  // Byte 200 gives 200 % 36 = 20, the letter 'k'.
  for (unsigned char b : bytes) s.push_back(kSuffixDigits[b % kSuffixDigits.size()]);
  return s;
}

std::expected<void, std::string> fail(int err) {
  return std::unexpected(os_failure_text(err));
}

}  // namespace

// For the name "a.conf", ".a.conf.tmp-0k3z9abc" matches; a suffix of seven characters or with a
// capital letter does not.
bool is_atomic_write_leftover(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".tmp-";
  if (name.empty() || !entry.starts_with(prefix)) return false;
  const std::string_view suffix = entry.substr(prefix.size());
  return suffix.size() == kSuffixLength &&
         suffix.find_first_not_of(kSuffixDigits) == std::string_view::npos;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const std::string base = path.filename().string();
  // A path ending in a slash has an empty filename and is refused here as a folder.
  if (base.empty() || base == "." || base == "..") return fail(EISDIR);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail(errno);
  return write_file_atomic_at(dfd.get(), base, content, mode);
}

std::expected<void, std::string> write_file_atomic_at(int dir_fd, const std::string& name,
                                                      std::string_view content, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(EINVAL);
  }
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = "." + name + ".tmp-" + random_suffix();
    int raw =
        ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    // Just a name clash is worth another suffix; other errors would come back on each attempt.
    if (errno != EEXIST) return fail(errno);
  }
  if (fd.get() < 0) return fail(EEXIST);

  // The caller's errno is passed in as err before unlinkat runs, since unlinkat may overwrite it.
  auto discard = [&](int err) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(err);
  };
  // The umask must not change the mode the caller asked for.
  if (::fchmod(fd.get(), mode) != 0) return discard(errno);
  if (auto written = write_all(fd.get(), content); !written) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return fail(written.error().value());
  }
  if (::fsync(fd.get()) != 0) return discard(errno);
  // Closed before the rename, so that an error reported at close still leaves the old file in
  // place.
  if (auto ec = fd.close(); ec) return discard(ec.value());
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return discard(errno);
  // The temporary name is gone after the rename, so this failure has nothing to discard.
  if (::fsync(dir_fd) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> create_parent_dirs(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.value());
  return {};
}

}  // namespace korvendal::util

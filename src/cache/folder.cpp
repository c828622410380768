#include "cache/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "fsops/confined.hpp"
#include "records/records.hpp"
#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::cache {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "index.json";
// A file system's own folder at its root; a cache on a disk of its own has it.
constexpr const char* kLostFound = "lost+found";
// Far beyond any index the service writes; a larger file is not read to judge it.
constexpr off_t kMaxIndexBytes = off_t{256} << 20;

std::string refused(const fs::path& dir, std::string_view why) {
  return fmt::format("Cache-Ordner {} wird nicht verwendet: {}", dir.string(), why);
}

bool owned_by_service(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// A folder on the way may be replaced by whoever can write to its parent; a sticky folder
// lets only owners rename their entries.
std::optional<std::string> unsafe_on_the_way(const struct stat& st, const std::string& shown) {
  if (!owned_by_service(st)) return fmt::format("{} gehört einem anderen Benutzer.", shown);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fmt::format("{} ist für andere Benutzer beschreibbar.", shown);
  }
  return std::nullopt;
}

bool is_own_index(int dir_fd) {
  util::Fd fd(::openat(dir_fd, kIndexName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIndexBytes) {
    return false;
  }
  auto text = util::read_all(fd.get());
  return text && util::is_valid_utf8(*text) &&
         records::stored_entries_deserialize(*text).has_value();
}

// What the existing folder holds: nothing, the index, or a foreign entry (its name).
std::expected<CacheFolder, std::string> judge_content(int dir_fd, const fs::path& dir) {
  const int listing = ::dup(dir_fd);
  if (listing < 0) return std::unexpected(refused(dir, util::os_error_text(errno)));
  DIR* d = ::fdopendir(listing);
  if (!d) {
    const int err = errno;
    ::close(listing);
    return std::unexpected(refused(dir, util::os_error_text(err)));
  }
  std::optional<std::string> foreign;
  bool index = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == kIndexName) {
      index = true;
      continue;
    }
    if (name == kLostFound) {
      struct stat st {};
      if (::fstatat(dir_fd, kLostFound, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        continue;
      }
    }
    if (!foreign) foreign = std::string(name);
  }
  ::closedir(d);
  if (index && is_own_index(dir_fd)) return CacheFolder::Own;
  if (index) foreign = kIndexName;
  if (foreign) {
    return std::unexpected(refused(
        dir, fmt::format("Er enthält fremde Dateien (z. B. „{}“), keinen Cache-Index.", *foreign)));
  }
  return CacheFolder::Empty;
}

}  // namespace

std::expected<CacheFolder, std::string> judge_cache_folder(const fs::path& dir) {
  if (!dir.is_absolute()) return std::unexpected(refused(dir, "Kein absoluter Pfad."));
  for (const auto& part : dir) {
    if (part == "..") return std::unexpected(refused(dir, "Der Pfad enthält „..“."));
  }
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  util::Fd cur(::open("/", kDirFlags));
  if (!cur) return std::unexpected(refused(dir, util::os_error_text(errno)));
  fs::path shown = "/";
  struct stat st {};
  if (::fstat(cur.get(), &st) != 0) {
    return std::unexpected(refused(dir, util::os_error_text(errno)));
  }
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (auto unsafe = unsafe_on_the_way(st, shown.string())) {
      return std::unexpected(refused(dir, *unsafe));
    }
    shown /= name;
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return CacheFolder::Absent;
      return std::unexpected(refused(dir, util::os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(refused(dir, fmt::format("{} ist ein Verweis.", shown.string())));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(refused(dir, fmt::format("{} ist kein Ordner.", shown.string())));
    }
    util::Fd next(::openat(cur.get(), name.c_str(), kDirFlags));
    if (!next) return std::unexpected(refused(dir, util::os_error_text(errno)));
    if (::fstat(next.get(), &st) != 0) {
      return std::unexpected(refused(dir, util::os_error_text(errno)));
    }
    cur = std::move(next);
  }
  // The folder itself: only the service writes into it.
  if (!owned_by_service(st)) {
    return std::unexpected(refused(dir, "Er gehört einem anderen Benutzer."));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(refused(dir, "Er ist für Gruppe oder andere beschreibbar."));
  }
  return judge_content(cur.get(), dir);
}

std::expected<void, std::string> claim_cache_folder(const fs::path& dir) {
  auto judged = judge_cache_folder(dir);
  if (!judged) return std::unexpected(judged.error());
  if (*judged == CacheFolder::Own) return {};
  if (*judged == CacheFolder::Absent) {
    // Every folder on the way was judged safe; what is missing is created without links.
    auto made = fsops::ConfinedDir::open_no_follow(dir, 0755);
    if (!made) return std::unexpected(refused(dir, util::os_error_text(made.error().value())));
  }
  auto marked =
      util::write_file_atomic(dir / kIndexName, records::stored_entries_serialize_pretty({}), 0644);
  if (!marked) return std::unexpected(refused(dir, marked.error()));
  return {};
}

}  // namespace korvendal::cache

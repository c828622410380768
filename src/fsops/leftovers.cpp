// The temporary files a process killed while replacing a file left beside it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "util/atomic_file.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

std::expected<std::size_t, std::string> remove_write_leftovers(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : ".";
  const std::string name = file.filename().string();
  util::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOENT) return 0;
    return std::unexpected(failure_text(last_error()));
  }
  std::size_t removed = 0;
  // A read that fails part way stops the clearing: what was not seen stays, and the caller
  // hears that some may be left.
  auto read = for_each_entry(std::move(folder), [&](const DirEntry& e) {
    if (!util::is_atomic_write_leftover(e.name, name)) return Next::Go;
    struct stat st {};
    if (::fstatat(e.folder, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return Next::Go;
    }
    if (::unlinkat(e.folder, e.name, 0) == 0) ++removed;
    return Next::Go;
  });
  if (!read) return std::unexpected(failure_text(read.error()));
  return removed;
}

}  // namespace korvendal::fsops

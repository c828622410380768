#pragma once
// Replacing a file so that a failure never leaves it half written.
//
// The content goes into a new file in the same folder (O_CREAT|O_EXCL, created
// with `mode` and set to exactly `mode`), is fsynced, renamed over `path`, and
// the folder is fsynced. On any failure before the rename the temporary file is
// removed and `path` is untouched, byte for byte. A symlink at `path` is
// replaced, never followed; the new file always has exactly `mode`.
#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvendal::util {

// Writes `content` as the whole new content of `path`. The folder must exist.
// Errors carry the German words of util/failure.hpp. A failed fsync of the folder
// after the rename is reported too, although the new content is then in place.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view content, mode_t mode = 0600);

// The same for the file `name` in the open folder `dir_fd`, so that the folder is the one
// the caller holds, not whatever its path names now.
std::expected<void, std::string> write_file_atomic_at(int dir_fd, const std::string& name,
                                                      std::string_view content, mode_t mode = 0600);

// Whether `entry` is a temporary file this writer made for `name` (".{name}.tmp-" and eight
// letters or digits) that a process killed while writing left behind.
bool is_atomic_write_leftover(std::string_view entry, std::string_view name);

// Creates the folder that holds `path` with every missing ancestor (mode 0777
// less the umask); nothing to do for a path without a folder part.
std::expected<void, std::string> create_parent_dirs(const std::filesystem::path& path);

}  // namespace korvendal::util

#pragma once
// Folders reached without following symbolic links: root writes into them, so no link
// planted on the way may lead it elsewhere.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "util/fd.hpp"

namespace korvendal::util {

// Opens the folder `dir` one component at a time (from "/" for an absolute path, else from
// the working folder), each with O_NOFOLLOW: a link anywhere on the way fails with ELOOP
// (or ENOTDIR). With `create_mode`, missing components are created with that mode (less the
// umask). Error: the errno value.
std::expected<Fd, int> open_dir_no_follow(const std::filesystem::path& dir,
                                          std::optional<mode_t> create_mode = std::nullopt);

}  // namespace korvendal::util

#pragma once
// Checked access to the update folder: no symbolic links, the expected owner, and no write
// access for group or others, judged on the opened descriptors so nothing can be swapped in
// between the check and the read.
#include <sys/types.h>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/package.hpp"
#include "util/fd.hpp"

namespace korvendal::update::detail {

using util::Fd;

// How opening a checked entry ended.
struct OpenError {
  int err = 0;          // errno of the failed open or read, 0 for a refusal
  std::string message;  // the refusal text or the system's error text
};

// Opens the update folder; nothing when it does not exist. With `create`, missing folders on
// the way and the folder itself are made with that mode (less the umask), each judged before
// the next step.
std::expected<std::optional<Fd>, OpenError> open_folder(const std::filesystem::path& folder,
                                                        const FolderPolicy& policy,
                                                        std::optional<mode_t> create = {});

// Opens a file of the update folder; nothing when it does not exist.
std::expected<std::optional<Fd>, OpenError> open_file(int dir_fd,
                                                      const std::filesystem::path& folder,
                                                      std::string_view name,
                                                      const FolderPolicy& policy);

}  // namespace korvendal::update::detail

#pragma once
// The remote update source: `manifest.json` and the program file under a base address.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/package.hpp"

namespace korvendal::update {

// The address without trailing "/", with "/test" appended for the channel "test".
std::string update_base_url(std::string_view channel, std::string_view address);

// Fetches the manifest from `base`; when it names a newer version than `current_version`,
// fetches the program file, checks its SHA-256 and stores the file and then the manifest text
// (as received) in `local_dir`. true: a newer build was stored; false: nothing newer.
std::expected<bool, std::string> fetch_remote_update(std::string_view base,
                                                     const std::filesystem::path& local_dir,
                                                     std::string_view current_version,
                                                     const FolderPolicy& policy = {});

}  // namespace korvendal::update

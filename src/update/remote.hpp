#pragma once
// The remote update source: `manifest.json` and the program file under a base address.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/package.hpp"

namespace korvendal::update {

// The address without trailing "/", with "/test" appended for the channel "test".
std::string update_base_url(std::string_view channel, std::string_view address);

// Why `base` is no remote source the run may use: only https:// with a verified certificate
// is (root installs what it fetches). Nothing when it may be used. The address in the text has
// its password hidden.
std::optional<std::string> remote_source_problem(std::string_view base);

struct RemoteOptions {
  // Trusted certificates instead of the system's store (a test's own CA).
  std::optional<std::string> ca_file;
};

// Fetches the manifest from `base`; when it names a newer version than `current_version`,
// fetches the program file, checks its SHA-256 and stores the file and then the manifest text
// (as received) in `local_dir`. true: a newer build was stored; false: nothing newer.
std::expected<bool, std::string> fetch_remote_update(std::string_view base,
                                                     const std::filesystem::path& local_dir,
                                                     std::string_view current_version,
                                                     const FolderPolicy& policy = {},
                                                     const RemoteOptions& options = {});

}  // namespace korvendal::update

#pragma once
// The folder remote builds are fetched into: root's own, never the configured local folder,
// which may lie where any user can create it first (the default is below /tmp).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/package.hpp"

namespace korvendal::update {

inline constexpr std::string_view kFetchFolder = "/var/lib/korvendal/update";

// Creates `folder` (mode 0700) and its missing parents (0755) and makes sure it is the
// policy owner's, not a link and open to nobody else (a looser mode of its own is narrowed).
std::expected<void, std::string> prepare_fetch_folder(const std::filesystem::path& folder,
                                                      const FolderPolicy& policy);

}  // namespace korvendal::update

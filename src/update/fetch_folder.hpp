#pragma once
// The folder remote builds are fetched into: root's own, never the configured local folder,
// which may lie where any user can create it first (the default is below /tmp).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/package.hpp"

namespace korvendal::update {

inline constexpr std::string_view kFetchFolder = "/var/lib/korvendal/update";

// Makes `folder` and its missing parents (0755) by the walker's rules and makes sure it is the
// policy owner's and open to nobody else (a looser mode of its own is narrowed to 0700).
// Partial files a killed run left there are removed; the caller holds the update lock, so no
// other run is writing them.
std::expected<void, std::string> prepare_fetch_folder(const std::filesystem::path& folder,
                                                      const FolderPolicy& policy);

// Whether `entry` is a file of the program or the manifest that a run left half written
// (".korvendal.PID.tmp" and ".manifest.json.PID.tmp" of older runs, util's temporary name of the
// manifest).
bool is_partial_file_name(std::string_view entry);

// The name the download of the build whose SHA-256 is `sha256` (64 lower-case hexadecimal
// digits) is kept under until it is whole and checked: a run that ends before resumes it the
// next time. The clearing above leaves it.
std::string kept_download_name(std::string_view sha256);

// The SHA-256 a kept download is named after; nothing for any other entry.
std::optional<std::string_view> kept_download_sum(std::string_view entry);

}  // namespace korvendal::update

#pragma once
// The file browser over the cache folder and the mounted stick: read only, one
// folder at a time, confined to its top folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsops/fsops.hpp"

namespace korvendal::httpd {

// The mount point of the first stick mount of the mount table, or none.
std::optional<std::string> usb_mountpoint(const std::filesystem::path& proc_mounts,
                                          const std::vector<std::string>& stick_prefixes);

// Lists `relative` below `root`. Every component below the root is opened without
// following a symbolic link, so no link leads out of the root; empty and "."
// components are skipped. Entries as fsops::list_dir gives them.
std::expected<std::vector<fsops::DirItem>, std::error_code> list_confined(
    const std::filesystem::path& root, std::string_view relative);

std::string file_item_html(std::string_view path, std::string_view key,
                           const fsops::DirItem& entry);
std::string file_items_html(std::string_view path, std::string_view key,
                            const std::vector<fsops::DirItem>& entries);
std::string files_page_html(std::string_view label, std::string_view key, std::string_view path,
                            const std::vector<fsops::DirItem>& entries);
std::string files_error_page_html(std::string_view label, std::string_view message);

}  // namespace korvendal::httpd

#pragma once
// The file browser over the cache folder and the mounted stick: read only, one
// folder at a time, confined to its top folder; the stick as the service lists it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsops/confined.hpp"
#include "fsops/fsops.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

// The top folder of the cache browser: the cache folder at `cache_path` as the service judges
// it, only through the service's link; the error is the page's text. The stick is listed by
// the service itself, as its socket lists it (ServiceLink::list_stick_folder).
std::expected<fsops::ConfinedDir, std::string> open_files_top(const ServiceLink& link,
                                                              const std::string& cache_path);

// Lists `relative` below `top`. Every component below it is opened without following a
// symbolic link, so no link leads out of it; empty and "." components are skipped. Entries
// as fsops::list_dir gives them.
std::expected<std::vector<fsops::DirItem>, std::error_code> list_confined(
    const fsops::ConfinedDir& top, std::string_view relative);

std::string file_item_html(std::string_view path, std::string_view key,
                           const fsops::DirItem& entry);
std::string file_items_html(std::string_view path, std::string_view key,
                            const std::vector<fsops::DirItem>& entries);
std::string files_page_html(std::string_view label, std::string_view key, std::string_view path,
                            const std::vector<fsops::DirItem>& entries);
std::string files_error_page_html(std::string_view label, std::string_view message);

}  // namespace korvendal::httpd

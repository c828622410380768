#pragma once
// Installing a build over the program file, and putting the previous one back.
//
// Beside the program file: `.korvendal.bak` keeps the previous build, `.korvendal.new` and
// `.korvendal.rollback` are staging copies that are renamed over the program file in one step.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvendal::update {

inline constexpr std::string_view kBackupName = ".korvendal.bak";
inline constexpr std::string_view kStagingName = ".korvendal.new";
inline constexpr std::string_view kRollbackName = ".korvendal.rollback";

// Saves the current program file as `.korvendal.bak` (the install stops when that fails),
// writes `content` to `.korvendal.new` with mode 0755, syncs it and renames it over `target`.
std::expected<void, std::string> install_binary(std::string_view content,
                                                const std::filesystem::path& target);

// Copies `.korvendal.bak` to `.korvendal.rollback` and renames that over `target`; the backup
// stays in place.
std::expected<void, std::string> rollback_binary(const std::filesystem::path& target);

}  // namespace korvendal::update

#pragma once
// The Nextcloud folder picker without Qt: its path steps (enter, up), the rows of one listing,
// and taking the shown folder as a new event type.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "nextcloud/multistatus.hpp"

namespace korvendal::gui::logic {

inline constexpr std::string_view kFolderLoadingText = "Lade …";
inline constexpr std::string_view kFolderNotConnectedText = "Nicht verbunden";
inline constexpr std::string_view kFolderNoServerText = "Keine Server-URL";

struct FolderRow {
  std::string name;
  std::string path;  // "{listed path}/{name}", or the name alone at the root; no leading "/"
  bool operator==(const FolderRow&) const = default;
};

// The picker's path and the proposed type name after a step.
struct FolderStep {
  std::string path;
  std::string name;  // the last segment of `path` ("" at the root)
  bool operator==(const FolderStep&) const = default;
};

// The text after the last "/" (the whole text when it has none).
std::string_view last_segment(std::string_view path);
// The text before the last "/" ("" when it has none).
std::string_view parent_path(std::string_view path);
// The path without its leading and trailing "/".
std::string_view trim_slashes(std::string_view path);

// A row was tapped: its path unchanged, its last segment proposed.
FolderStep folder_enter(std::string_view row_path);
// "⬆ Übergeordnet": the parent and its last segment; at the root the root again.
FolderStep folder_up(std::string_view current_path);

// The rows of one listing of `listed_path`: sub-folders in listing order, without the listed
// folder's own entry, nameless entries and sub-folders named like the listed folder.
std::vector<FolderRow> folder_rows_from_listing(std::string_view listed_path,
                                                const std::vector<nextcloud::DavEntry>& entries,
                                                std::string_view username);

// "Diesen Ordner übernehmen" at the root: the account's root is no event type's folder.
inline constexpr std::string_view kFolderRootRefusedText =
    "Der oberste Ordner kann nicht übernommen werden – bitte einen Unterordner öffnen.";

// "Diesen Ordner übernehmen": the event type {trimmed name, "/" + path, no filter, "month"}; or
// why not: at the root, or the service's words for what it would refuse (a blank name).
std::expected<config::EventType, std::string> folder_take(std::string_view name,
                                                          std::string_view path);

// "Fehler: {}" of a failed listing.
std::string folder_error_text(std::string_view error);

}  // namespace korvendal::gui::logic

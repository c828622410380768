/*
 * Turns Nextcloud folder paths into picker steps, list rows and in the end a new event type,
 * without keeping state between calls. Rows are built under the slash-trimmed listed folder, so
 * their paths have no leading "/", and the steps pass such paths on as they are. Only taking the
 * folder puts the "/" in front. The empty path stands for the root.
 */
#include "gui/logic/folder_picker.hpp"

#include <fmt/format.h>

#include "config/validate.hpp"
#include "nextcloud/walks.hpp"
#include "util/unicode.hpp"

namespace korvendal::gui::logic {

std::string_view last_segment(std::string_view path) {
  return nextcloud::own_name(path);
}

std::string_view parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

FolderStep folder_enter(std::string_view row_path) {
  return {std::string(row_path), std::string(last_segment(row_path))};
}

FolderStep folder_up(std::string_view current_path) {
  const std::string_view parent = parent_path(current_path);
  // From "a/b" the step is {"a", "a"}; from "a" it is {"", ""}.
  return {std::string(parent), std::string(parent.empty() ? parent : last_segment(parent))};
}

std::vector<FolderRow> folder_rows_from_listing(std::string_view listed_path,
                                                const std::vector<nextcloud::DavEntry>& entries,
                                                std::string_view username) {
  const std::string_view folder = trim_slashes(listed_path);
  std::vector<FolderRow> rows;
  for (const auto* entry : nextcloud::child_folders(entries, username, folder)) {
    rows.push_back({entry->name, nextcloud::join_path(folder, entry->name)});
  }
  return rows;
}

std::expected<config::EventType, std::string> folder_take(std::string_view name,
                                                          std::string_view path) {
  // Must come before the path is formatted: the root's empty path would become "/", which no
  // longer looks empty.
  if (path.empty()) return std::unexpected(std::string(kFolderRootRefusedText));
  config::EventType type;
  type.name = std::string(util::trim(name));
  type.nextcloud_path = fmt::format("/{}", path);
  type.view_mode = config::ViewMode::Month;
  // Judged last, on the filled type, so the rules see the trimmed name and the path with its "/".
  if (auto why = config::event_type_refusal(type)) return std::unexpected(std::move(*why));
  return type;
}

std::string folder_error_text(std::string_view error) {
  return fmt::format("Fehler: {}", error);
}

}  // namespace korvendal::gui::logic

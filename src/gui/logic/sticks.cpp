/*
 * Works on one listing of sticks at a time, with the mount point as the key that finds a
 * remembered choice again in a newer listing. find_usb_stick holds the fallback rule, and
 * stick_label and stick_index both go through it, so label and chooser row agree when given the
 * same arguments. confirmed_format_device keeps away from that fallback, since its result names a
 * device to format.
 */
#include "gui/logic/sticks.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvendal::gui::logic {

std::vector<std::string> usb_mount_points(const std::vector<records::UsbInfo>& sticks) {
  std::vector<std::string> mounts;
  mounts.reserve(sticks.size());
  for (const auto& s : sticks) mounts.push_back(s.mountpoint);
  return mounts;
}

std::vector<std::string> stick_entry_names(const std::vector<records::FreeItem>& items) {
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& i : items) names.push_back(i.name);
  return names;
}

std::optional<std::string> find_usb_stick(const std::vector<records::UsbInfo>& sticks,
                                          const std::optional<std::string>& selection) {
  // Has to come first: front() below is undefined on an empty vector.
  if (sticks.empty()) return std::nullopt;
  if (selection) {
    for (const auto& s : sticks) {
      if (s.mountpoint == *selection) return s.mountpoint;
    }
  }
  return sticks.front().mountpoint;
}

StickLabel stick_label(const std::vector<records::UsbInfo>& sticks,
                       const std::optional<std::string>& selection) {
  const auto mount = find_usb_stick(sticks, selection);
  StickLabel label;
  label.mounts = usb_mount_points(sticks);
  if (!mount) return label;
  // The mount point was copied from this same list, so the search hits and `it` can be
  // dereferenced; among duplicates the first wins.
  const auto it = std::ranges::find(sticks, *mount, &records::UsbInfo::mountpoint);
  label.present = true;
  label.stick = *it;
  label.text = sticks.size() == 1
                   ? fmt::format("{} ({})", it->mountpoint, it->fstype)
                   : fmt::format("{} ({}) – {} Sticks", it->mountpoint, it->fstype, sticks.size());
  return label;
}

int stick_index(const std::vector<records::UsbInfo>& sticks,
                const std::optional<std::string>& selection) {
  const auto mount = find_usb_stick(sticks, selection);
  if (!mount) return 0;
  const auto it = std::ranges::find(sticks, *mount, &records::UsbInfo::mountpoint);
  return static_cast<int>(it - sticks.begin());
}

std::optional<std::string> chosen_mount_point(const std::vector<records::UsbInfo>& sticks,
                                              int row) {
  // Clamped before the cast, as -1 would turn into a huge index and fail the range check. With two
  // sticks, row -1 gives the first and row 2 gives nothing.
  const std::size_t i = row < 0 ? 0 : static_cast<std::size_t>(row);
  if (i >= sticks.size()) return std::nullopt;
  return sticks[i].mountpoint;
}

std::optional<std::string> confirmed_format_device(
    const std::vector<records::UsbInfo>& sticks, const std::optional<records::UsbInfo>& confirmed) {
  if (!confirmed) return std::nullopt;
  for (const auto& s : sticks) {
    // Both must match, because another device may since have been mounted at the same path.
    if (s.mountpoint == confirmed->mountpoint && s.device == confirmed->device) return s.device;
  }
  return std::nullopt;
}

}  // namespace korvendal::gui::logic

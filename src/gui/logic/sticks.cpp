#include "gui/logic/sticks.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "autoradio/autoradio.hpp"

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

namespace {

// N of "{folder} (unvollständig N)", 1 for "{folder} (unvollständig)"; nothing for other names.
std::optional<std::uint64_t> unfinished_number(std::string_view name, std::string_view folder) {
  constexpr std::string_view kMark = " (unvollständig";
  if (!name.starts_with(folder)) return std::nullopt;
  name.remove_prefix(folder.size());
  if (!name.starts_with(kMark) || !name.ends_with(')')) return std::nullopt;
  name = name.substr(kMark.size(), name.size() - kMark.size() - 1);
  if (name.empty()) return 1;
  if (name.front() != ' ' || name.size() < 2 || name.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::string> kept_unfinished_folder(std::string_view album,
                                                  const std::vector<std::string>& before,
                                                  const std::vector<std::string>& after) {
  const std::string folder = autoradio::album_dir_name(album);
  std::optional<std::string> kept;
  std::uint64_t highest = 0;
  for (const std::string& name : after) {
    const auto n = unfinished_number(name, folder);
    if (!n || *n < highest || std::ranges::find(before, name) != before.end()) continue;
    highest = *n;
    kept = name;
  }
  return kept;
}

std::optional<std::string> find_usb_stick(const std::vector<records::UsbInfo>& sticks,
                                          const std::optional<std::string>& selection) {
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
  if (!mount) return {};
  const auto it = std::ranges::find(sticks, *mount, &records::UsbInfo::mountpoint);
  StickLabel label;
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
  const std::size_t i = row < 0 ? 0 : static_cast<std::size_t>(row);
  if (i >= sticks.size()) return std::nullopt;
  return sticks[i].mountpoint;
}

std::optional<std::string> confirmed_format_device(
    const std::vector<records::UsbInfo>& sticks, const std::optional<records::UsbInfo>& confirmed) {
  if (!confirmed) return std::nullopt;
  for (const auto& s : sticks) {
    if (s.mountpoint == confirmed->mountpoint && s.device == confirmed->device) return s.device;
  }
  return std::nullopt;
}

}  // namespace korvendal::gui::logic

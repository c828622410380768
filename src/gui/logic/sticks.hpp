#pragma once
// The stick panel without Qt: which stick the window uses, its label, the chooser's index, the
// user's choice, and the stick a confirmed format is pinned to. Every function works on one
// `ListUsb` answer, so a refresh asks the service once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"

namespace korvendal::gui::logic {

inline constexpr std::string_view kNoFormatDeviceText = "Kein USB-Gerät gefunden.";
inline constexpr std::string_view kNoEjectStickText = "Kein USB-Speicher zum Auswerfen.";

// The mount points in the service's order.
std::vector<std::string> usb_mount_points(const std::vector<records::UsbInfo>& sticks);

// The top-level entry names of a `StickItems` reply, in order (the sizes dropped).
std::vector<std::string> stick_entry_names(const std::vector<records::FreeItem>& items);

// The stick lookup: the chosen mount point while it is listed, otherwise the first listed
// stick; nothing when none is listed.
std::optional<std::string> find_usb_stick(const std::vector<records::UsbInfo>& sticks,
                                          const std::optional<std::string>& selection);

struct StickLabel {
  std::string text;  // "{mount} ({fstype})" or "{mount} ({fstype}) – {n} Sticks"; "" for none
  bool present = false;
  // The stick behind the label: a confirmed format is pinned to it.
  std::optional<records::UsbInfo> stick;
  // Every listed mount point, in the service's order.
  std::vector<std::string> mounts;
  bool operator==(const StickLabel&) const = default;
};
StickLabel stick_label(const std::vector<records::UsbInfo>& sticks,
                       const std::optional<std::string>& selection);

// Position of the looked-up stick among the mount points; 0 when there is none.
int stick_index(const std::vector<records::UsbInfo>& sticks,
                const std::optional<std::string>& selection);

// `select_usb_device(row)`: the mount point to remember for row max(row, 0), or nothing when the
// row is past the end (the old choice stays).
std::optional<std::string> chosen_mount_point(const std::vector<records::UsbInfo>& sticks, int row);

// The device a confirmed format may wipe: the stick the dialog showed (the one behind the last
// label) while it is still listed with the same mount point and device. Never another stick.
std::optional<std::string> confirmed_format_device(
    const std::vector<records::UsbInfo>& sticks, const std::optional<records::UsbInfo>& confirmed);

}  // namespace korvendal::gui::logic

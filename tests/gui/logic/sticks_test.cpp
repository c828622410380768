/*
 * Checks how a list of plugged-in USB sticks and an optional remembered mount point become the
 * stick in use, its label, its chooser index and the device to format. Lookup, label and index
 * fall back to the first stick when the remembered one is absent. The format check takes the stick
 * from an earlier label and has no such fallback, so a changed list yields no device.
 */
#include "gui/logic/sticks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvendal;
using namespace korvendal::gui::logic;
using records::UsbInfo;

namespace {
const UsbInfo kA{"/dev/sdb1", "/run/media/korvendal/A", "vfat"};
const UsbInfo kB{"/dev/sdc1", "/run/media/korvendal/B", "exfat"};
const UsbInfo kC{"/dev/sdd1", "/run/media/korvendal/C", "ntfs"};
}  // namespace

TEST(Sticks, LookupLabelAndIndex) {
  struct Case {
    std::vector<UsbInfo> sticks;
    std::optional<std::string> selection;
    // Expected mount point; in this table it is empty just for the empty list, since a missing
    // selection still resolves to a stick.
    std::optional<std::string> lookup;
    std::string label;
    // 0 also stands for the empty list, so the index alone does not tell whether a stick exists.
    int index;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt, std::nullopt, "", 0},
      {{}, kA.mountpoint, std::nullopt, "", 0},
      {{kA}, std::nullopt, kA.mountpoint, "/run/media/korvendal/A (vfat)", 0},
      {{kA, kB}, std::nullopt, kA.mountpoint, "/run/media/korvendal/A (vfat) – 2 Sticks", 0},
      {{kA, kB}, kB.mountpoint, kB.mountpoint, "/run/media/korvendal/B (exfat) – 2 Sticks", 1},
      // the chosen stick is gone: the first remaining one
      {{kA, kC}, kB.mountpoint, kA.mountpoint, "/run/media/korvendal/A (vfat) – 2 Sticks", 0},
      {{kA, kB, kC}, kC.mountpoint, kC.mountpoint, "/run/media/korvendal/C (ntfs) – 3 Sticks", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_usb_stick(c.sticks, c.selection), c.lookup);
    const auto label = stick_label(c.sticks, c.selection);
    EXPECT_EQ(label.text, c.label);
    EXPECT_EQ(label.present, c.lookup.has_value());
    EXPECT_EQ(label.stick.has_value(), c.lookup.has_value());
    if (label.stick) {
      EXPECT_EQ(label.stick->mountpoint, *c.lookup);
    }
    EXPECT_EQ(stick_index(c.sticks, c.selection), c.index);
  }
  EXPECT_EQ(usb_mount_points({kA, kB}), (std::vector<std::string>{kA.mountpoint, kB.mountpoint}));
}

TEST(Sticks, Choice) {
  EXPECT_EQ(chosen_mount_point({kA, kB}, 1), kB.mountpoint);
  // A negative index means the first stick, while one past the end (2 of 2) gives nothing.
  EXPECT_EQ(chosen_mount_point({kA, kB}, -1), kA.mountpoint);
  EXPECT_EQ(chosen_mount_point({kA, kB}, 2), std::nullopt);
  EXPECT_EQ(chosen_mount_point({}, 0), std::nullopt);
  // Names keep the order of the input, not alphabetical: "b" stays before "a".
  EXPECT_EQ(stick_entry_names({{"b", 5}, {"a", 1}}), (std::vector<std::string>{"b", "a"}));
}

TEST(Sticks, FormatIsPinnedToTheConfirmedStick) {
  const auto shown = stick_label({kA, kB}, kB.mountpoint).stick;
  // Another stick plugged in meanwhile: still the confirmed one.
  EXPECT_EQ(confirmed_format_device({kC, kA, kB}, shown), kB.device);
  // The confirmed stick is gone: no device, never the first other stick.
  EXPECT_EQ(confirmed_format_device({kA, kC}, shown), std::nullopt);
  // Another device now sits on the same mount point: not the stick the user saw.
  const UsbInfo swapped{"/dev/sde1", kB.mountpoint, "vfat"};
  EXPECT_EQ(confirmed_format_device({kA, swapped}, shown), std::nullopt);
  // Without a confirmed stick there is no device, even though a lookup on the same list would pick
  // kA.
  EXPECT_EQ(confirmed_format_device({kA}, std::nullopt), std::nullopt);
}

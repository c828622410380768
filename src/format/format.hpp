#pragma once
// Formatting a USB stick: one MBR partition with FAT32 and a volume label.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mounts/usb.hpp"

namespace korvendal::format {

// One program run of a format: the program's name and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// Formats the whole disk of `device` (a disk or one of its partitions). Refuses a disk that
// is not removable or whose flag cannot be read; unmounts every mount of the disk and of its
// partitions as the kernel lists them (never told by a name's beginning) and stops when one
// cannot be unmounted; then wipes, partitions and formats it. Gives the German success text or
// the German failure text. Blocking.
std::expected<std::string, std::string> format_usb(std::string_view device, std::string_view label,
                                                   const mounts::Host& host = {});

// The whole disk of a device path read from its name: /dev/sdb1 → /dev/sdb, /dev/mmcblk0p1 →
// /dev/mmcblk0.
std::string parent_disk(std::string_view device);
// The whole disk of a device as the kernel lists it ("/sys/block"): a disk is its own, a
// partition its disk's (/dev/loop1 → /dev/loop1, /dev/loop1p1 → /dev/loop1, which no name
// tells); parent_disk where the kernel lists neither.
std::string disk_of(std::string_view device, const mounts::Host& host = {});

// Whether "/sys/block/{name}/removable" of the disk reads "1".
bool is_removable(std::string_view disk, const mounts::Host& host = {});

// The path of partition `number`: /dev/sdb → /dev/sdb1, /dev/mmcblk0 → /dev/mmcblk0p1.
std::string partition_path(std::string_view disk, unsigned number);

// A FAT volume label: upper-cased (full Unicode rules), only A–Z and 0–9, at most 11, "USB"
// when nothing is left.
std::string fat_label(std::string_view label);

// The five programs of a format, in order.
std::vector<Command> run_format_commands(std::string_view disk, std::string_view partition,
                                         std::string_view label);

}  // namespace korvendal::format

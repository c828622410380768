/*
 * Formats a removable stick as one FAT32 partition. format_usb goes from the given device to its
 * whole disk, refuses unless that disk is known to be removable, unmounts what is mounted from it
 * and only then runs the commands that run_format_commands lists. The order matters: each check
 * and unmount can still end the run with the data intact, the first command cannot. The small
 * helpers turn device names and labels into the form the tools expect.
 */
#include "format/format.hpp"

#include <fmt/format.h>

#include "mounts/mount_table.hpp"
#include "util/failure.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::format {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Empty text is refused, so a name that ends in "p" without a number is not cut by parent_disk.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

// Works on the name alone: "/dev/sdb1" gives "/dev/sdb", and "/dev/mmcblk1p2" gives
// "/dev/mmcblk1". The names of mmcblk and nvme disks end in a digit themselves, so there only a
// "p" between digits marks a partition; stripping digits would turn "mmcblk1" into "mmcblk".
std::string parent_disk(std::string_view device) {
  std::string_view name = device;
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  if (name.starts_with("mmcblk") || name.starts_with("nvme")) {
    const auto p = name.rfind('p');
    if (p != std::string_view::npos && p > 0 && all_digits(name.substr(p + 1)) &&
        is_digit(name[p - 1])) {
      name = name.substr(0, p);
    }
  } else {
    while (!name.empty() && is_digit(name.back())) name.remove_suffix(1);
  }
  return "/dev/" + std::string(name);
}

// The kernel's answer comes first; the name is parsed only when there is none.
std::string disk_of(std::string_view device, const mounts::Host& host) {
  return mounts::kernel_disk_of(device, host).value_or(parent_disk(device));
}

bool is_removable(std::string_view disk, const mounts::Host& host) {
  return mounts::is_removable(disk, host);
}

// The "p" keeps the two numbers apart: partition 1 of "/dev/sdb" is "/dev/sdb1", that of
// "/dev/mmcblk1" is "/dev/mmcblk1p1".
std::string partition_path(std::string_view disk, unsigned number) {
  const bool digit_end = !disk.empty() && is_digit(disk.back());
  return std::string(disk) + (digit_end ? "p" : "") + std::to_string(number);
}

std::string fat_label(std::string_view label) {
  // ASCII letters and digits are single bytes in UTF-8 and never part of a longer sequence.
  std::string out;
  for (char c : util::to_upper(label)) {
    // A FAT label holds 11 characters: "Hochzeit 2024" loses its space and ends up as
    // "HOCHZEIT202". A label with nothing usable in it becomes "USB".
    if (out.size() == 11) break;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out.empty() ? "USB" : out;
}

// Only builds the list and runs nothing; `partition` must be the first partition of `disk`. The
// order is fixed: old signatures go, a new table and one partition follow, and udevadm settle
// waits for the device node that mkfs.vfat then opens.
std::vector<Command> run_format_commands(std::string_view disk, std::string_view partition,
                                         std::string_view label) {
  const std::string d(disk), p(partition), l(label);
  // "--" before the device paths: nothing after it is taken as an option.
  return {
      {"wipefs", {"-a", "--", d}},
      {"parted", {"-s", "--", d, "mklabel", "msdos"}},
      {"parted", {"-s", "--", d, "mkpart", "primary", "fat32", "1MiB", "100%"}},
      {"udevadm", {"settle"}},
      {"mkfs.vfat", {"-F", "32", "-n", l, "--", p}},
  };
}

std::expected<std::string, std::string> format_usb(std::string_view device, std::string_view label,
                                                   const mounts::Host& host) {
  const std::string disk = disk_of(device, host);
  // The flag is asked for in a form that tells "not removable" from "could not be read", so each
  // refusal names its own reason.
  const auto removable = mounts::removable_flag(disk, host);
  if (!removable) {
    return std::unexpected(fmt::format(
        "Sicherheitsabbruch: Ob {} ein Wechseldatenträger ist, lässt sich nicht lesen ({}) – "
        "nicht formatiert.",
        disk, util::failure_text(removable.error())));
  }
  if (!*removable) {
    return std::unexpected("Sicherheitsabbruch: " + disk +
                           " ist kein Wechseldatenträger – nicht formatiert.");
  }
  const std::string fat = fat_label(label);
  // The disk's partitions as the kernel lists them: a name that merely begins like the disk's
  // (mmcblk10 beside mmcblk1) belongs to another disk.
  const auto devices = mounts::disk_and_partitions(disk, host);
  if (!devices) {
    return std::unexpected(
        fmt::format("Sicherheitsabbruch: Die Partitionen von {} lassen sich nicht lesen ({}) – "
                    "nicht formatiert.",
                    disk, util::failure_text(devices.error())));
  }

  // Every mounted partition goes first; one that stays mounted stops the run before anything
  // is wiped.
  const std::string table = mounts::read_mount_table(host.proc_mounts);
  for (const auto& entry : mounts::collect_mount_entries(mounts::split_lines(table))) {
    // Mounts of other disks are left alone.
    if (!mounts::names_one_of(entry.device, *devices)) continue;
    auto r = mounts::run_mount_tool("umount", {"--", entry.mountpoint}, host);
    if (!r) return std::unexpected("umount " + entry.mountpoint + ": " + r.error());
    if (!r->success()) {
      return std::unexpected("umount " + entry.mountpoint + " fehlgeschlagen: " + r->err_text());
    }
  }

  // The path is worked out from the disk's name because the partition itself is created only by
  // the commands below.
  const std::string partition = partition_path(disk, 1);
  // Each command builds on the one before, so the first failure ends the run. Nothing is undone:
  // an error here can leave the disk already wiped and without a file system.
  for (const auto& cmd : run_format_commands(disk, partition, fat)) {
    auto r = util::run_process(cmd.program, cmd.args, host.run);
    // A tool that could not be run and one that ran and failed give different messages; the second
    // quotes the command line and the tool's error output.
    if (!r) return std::unexpected(cmd.program + " nicht ausführbar: " + r.error());
    if (!r->success()) {
      return std::unexpected("„" + util::command_line(cmd.program, cmd.args) +
                             "“ fehlgeschlagen: " + r->err_text());
    }
  }
  return disk + " als FAT32 formatiert (Label " + fat + ")";
}

}  // namespace korvendal::format

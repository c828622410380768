// The mount-table parser and its queries on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mounts/mount_table.hpp"

using namespace korvendal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = mounts::parse_mounts(text);
  // A line yields at most one entry, though it may yield none.
  if (entries.size() > mounts::split_lines(text).size()) __builtin_trap();
  const auto devices = mounts::mounted_device_set(text);
  // Several entries may share a device, so only this much is certain: a table with entries has at
  // least one device.
  if (devices.size() < (entries.empty() ? 0 : 1)) __builtin_trap();
  const auto sticks = mounts::stick_mounts(entries);
  if (mounts::to_usb_infos(sticks).size() != sticks.size()) __builtin_trap();
  for (const auto& e : entries) {
    const auto* holder = mounts::mount_for_path(e.mountpoint, entries);
    // An absolute mountpoint lies at least under itself, so some entry must hold it. Others may
    // have none.
    if (e.mountpoint.starts_with('/') && holder == nullptr) __builtin_trap();
    if (!mounts::find_by_mountpoint(entries, e.mountpoint)) __builtin_trap();
    (void)mounts::decode_mount_field(e.device);
  }
  return 0;
}

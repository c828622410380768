#pragma once
// A fake machine for the service's arms: a mount table, USB devices, programs and
// stick contents held in memory, each call recorded.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/services.hpp"

namespace korvendal::daemon::testing {

struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ProgramCall&) const = default;
};

struct FakeWorld {
  std::mutex mutex;
  std::vector<records::UsbInfo> sticks;       // stick mounts (in table order)
  std::vector<std::string> other_mounts;      // further mount points (no sticks)
  std::vector<std::string> usb_devices;       // list_usb_devices
  int usb_scans = 0;                          // calls of list_usb_devices (one per watcher pass)
  std::set<std::string> failing_mounts;       // mount_usb fails for these
  std::map<std::string, int> program_status;  // exit status per program (default 0)
  std::map<std::string, std::string> program_err;
  std::set<std::string> missing_programs;  // cannot be started
  std::vector<ProgramCall> calls;
  std::vector<std::string> mounted;  // devices mount_usb was called for
  std::vector<std::string> deleted;  // "root|name"
  std::set<std::string> failing_deletes;
  std::vector<records::FreeItem> stick_items;
  std::string format_error;  // non-empty: format_usb fails with it
  int fill_runs = 0;
  int copy_jobs = 0;

  Services services();
};

std::string table_text(const FakeWorld& w);

}  // namespace korvendal::daemon::testing

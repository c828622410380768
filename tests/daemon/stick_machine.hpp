#pragma once
// A machine for the real stick modules: a fixture /sys/block, a fixture mount table that
// fake mount and umount programs edit, and a media folder whose mount points count as
// sticks. Nothing is really mounted: a "mounted" stick is a folder.
#include <filesystem>
#include <string>

#include "mounts/usb.hpp"

namespace korvendal::daemon::testing {

class StickMachine {
 public:
  explicit StickMachine(const std::filesystem::path& root);

  // A removable disk (or not) with partitions such as "sdb1".
  void add_disk(const std::string& name, bool removable, const std::vector<std::string>& parts);
  void remove_disk(const std::string& name);
  // Pulls a stick out without ejecting it: its disk leaves /sys/block, while its mounts stay
  // in the table (and its folder keeps what was written) until someone unmounts them.
  void pull(const std::string& disk);
  // Appends a line to the mount table.
  void add_mount(const std::string& device, const std::string& mountpoint,
                 const std::string& fstype = "vfat");
  std::string table() const;
  // The arguments each fake program was called with, one line per call.
  std::string calls() const;
  // Makes the next runs of a fake program fail with this standard error (empty: succeed).
  void fail_program(const std::string& program, const std::string& err);

  mounts::Host host;
  std::filesystem::path media;  // host.media_dir

 private:
  std::filesystem::path root_;
};

}  // namespace korvendal::daemon::testing

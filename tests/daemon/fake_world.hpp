#pragma once
// A fake machine for the service's arms: a mount table, USB devices, programs and
// stick contents held in memory, each call recorded. `FakeModules` is the service's view
// of it; a test derives from it to change one call.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

class FakeModules;

struct FakeWorld {
  std::mutex mutex;
  std::vector<records::UsbInfo> sticks;       // stick mounts (in table order)
  std::vector<std::string> other_mounts;      // further mount points (no sticks)
  std::vector<std::string> usb_devices;       // list_usb_devices
  int usb_scans = 0;                          // calls of list_usb_devices (one per watcher pass)
  std::optional<std::string> usb_unread;      // list_usb_devices fails with this
  std::set<std::string> failing_mounts;       // mount_usb fails for these
  std::map<std::string, int> program_status;  // exit status per program (default 0)
  std::map<std::string, std::string> program_err;
  std::set<std::string> missing_programs;  // cannot be started
  std::vector<ProgramCall> calls;
  std::vector<std::string> mounted;  // devices mount_usb was called for
  std::vector<std::string> deleted;  // "root|name"
  std::vector<std::string> cleared;  // mount points clear_interrupted_copy was called for
  std::set<std::string> failing_deletes;
  std::vector<records::FreeItem> stick_items;
  std::string format_error;  // non-empty: format_usb fails with it
  std::string save_error;    // non-empty: save_config fails with it
  int fill_runs = 0;
  int copy_jobs = 0;
  std::optional<std::string> cache_gone;     // set: cache_folder_gone answers it
  std::vector<std::string> prepared_caches;  // folders prepare_cache_folder was asked for

  std::shared_ptr<FakeModules> services();
};

class FakeModules : public ServiceModules {
 public:
  explicit FakeModules(FakeWorld& world) : world_(world) {}

  // Real config.json files (unless `save_error` is set); the hash is fake ("kaputt" fails).
  std::expected<config::Config, std::string> load_config(const std::string& path) const override;
  std::expected<void, std::string> save_config(const config::Config& config,
                                               const std::string& path) const override;
  std::expected<std::string, std::string> hash_password(std::string_view password) const override;

  std::expected<util::ProcessResult, std::string> run_program(
      std::string_view program, const std::vector<std::string>& args) const override;

  std::string read_mount_table() const override;
  std::vector<records::UsbInfo> stick_mounts(std::string_view table) const override;
  std::optional<records::UsbInfo> stick_holding(const std::string& path,
                                                std::string_view table) const override;
  std::optional<std::string> device_at(std::string_view table,
                                       std::string_view mountpoint) const override;
  std::set<std::string> mounted_devices(std::string_view table) const override;

  mounts::UsbListing list_usb_devices() const override;
  std::expected<std::string, std::string> mount_usb(const std::string& device,
                                                    const DaemonLog& log) const override;
  std::string parent_disk(std::string_view device) const override;
  std::expected<std::string, std::string> format_usb(const std::string& device,
                                                     const std::string& label) const override;

  std::expected<std::vector<records::FreeItem>, std::string> list_stick(
      const StickFolder& root) const override;
  std::expected<std::vector<records::FreeItem>, std::string> free_plan(
      const StickFolder& root, std::uint64_t needed, ipc::FreeStrategy strategy) const override;
  // Not served: the fake world lists no stick folders.
  std::expected<std::vector<fsops::DirItem>, std::string> list_stick_folder(
      const StickFolder& folder) const override;
  // Recorded only.
  void clear_interrupted_copy(const std::string& mountpoint, const DaemonLog& log) const override;
  EntryDeletion delete_entry(const StickFolder& root, const std::string& name) const override;

  // Targets "{album}/{nn} {file}"; files with "bad" in their name fail.
  std::vector<CopyPair> copy_pairs(const std::vector<std::string>& files, const std::string& album,
                                   bool autoradio) const override;
  std::expected<records::CopyResult, std::string> copy_listed_files(
      const std::vector<CopyPair>& pairs, const fsops::ConfinedDir& source,
      const StickFolder& target_root,
      const std::shared_ptr<CopyStatusCell>& copy_status) const override;

  // Counted; the job ends at once.
  void copy_job(const CopyJobArgs& args) const override;
  void fill_cache(const std::string& config_path, const DaemonLog& log) const override;
  std::expected<cache::Cleared, std::string> remove_partial_downloads(
      const std::string& cache_dir) const override;
  // Recorded only: the machine's folders stay as they are.
  std::expected<void, std::string> prepare_cache_folder(const std::string& dir) const override;
  std::optional<std::string> cache_folder_gone(const std::string& dir) const override;

 protected:
  FakeWorld& world_;
};

std::string table_text(const FakeWorld& w);

}  // namespace korvendal::daemon::testing

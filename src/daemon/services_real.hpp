#pragma once
// The real modules of this build behind `ServiceModules`.
#include <optional>
#include <string>
#include <utility>

#include "copyjob/copyjob.hpp"
#include "daemon/services.hpp"
#include "mounts/usb.hpp"

namespace korvendal::daemon {

// Wired to the machine as `host` describes it (tests point its roots, stick prefixes and
// program search path at fixtures, and may derive to watch a call).
class RealModules : public ServiceModules {
 public:
  explicit RealModules(mounts::Host host = {}) : host_(std::move(host)) {}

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
  std::expected<std::vector<fsops::DirItem>, std::string> list_stick_folder(
      const StickFolder& folder) const override;
  void clear_interrupted_copy(const std::string& mountpoint, const DaemonLog& log) const override;
  EntryDeletion delete_entry(const StickFolder& root, const std::string& name) const override;

  std::vector<CopyPair> copy_pairs(const std::vector<std::string>& files, const std::string& album,
                                   bool autoradio) const override;
  std::expected<records::CopyResult, std::string> copy_listed_files(
      const std::vector<CopyPair>& pairs, const fsops::ConfinedDir& source,
      const StickFolder& target_root,
      const std::shared_ptr<CopyStatusCell>& copy_status) const override;

  void copy_job(const CopyJobArgs& args) const override;
  void fill_cache(const std::string& config_path, const DaemonLog& log) const override;
  std::expected<cache::Cleared, std::string> remove_partial_downloads(
      const std::string& cache_dir) const override;
  std::expected<cache::CacheFolder, std::string> judge_cache_folder(
      const std::string& dir) const override;
  std::expected<void, std::string> prepare_cache_folder(const std::string& dir) const override;
  std::optional<std::string> update_folder_refusal(const std::string& dir) const override;
  std::expected<fsops::ConfinedDir, std::string> open_cache_folder(
      const std::string& dir) const override;
  std::expected<fsops::ConfinedDir, std::string> open_cache_source(
      const std::string& cache_dir, const std::string& source_dir) const override;
  std::optional<std::string> cache_folder_gone(const std::string& dir) const override;

 private:
  // The folders sticks are mounted under and the mount table, for the cache's judgement.
  cache::StickPlaces stick_places() const;
  mounts::Host host_;
};

// How the real copy job reaches the service's state (for tests that watch the job). With
// `host`, the job learns from a watch on that machine when its stick is gone: its mount left
// the table, or its device's disk (listed when the job began) left the system.
copyjob::CopyContext copy_context(const CopyJobArgs& args,
                                  const std::optional<std::string>& search_path,
                                  const mounts::Host* host = nullptr);
copyjob::CopyRequest copy_request(const CopyJobArgs& args);

}  // namespace korvendal::daemon

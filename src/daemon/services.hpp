#pragma once
// What the service's request arms, watcher and scheduler call in other modules, each as
// one narrow function object. The `--daemon` entry fills them with the real modules
// (`real_services`); tests inject fakes. An empty member means the module is not part
// of this build: its arm answers with an `Error` saying so.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "copyjob/copyjob.hpp"
#include "daemon/state.hpp"
#include "ipc/messages.hpp"
#include "mounts/usb.hpp"
#include "records/records.hpp"
#include "util/process.hpp"

namespace korvendal::daemon {

// Everything a copy job gets: copies of the texts and shared references to the state.
struct CopyJobArgs {
  std::string config_path;
  std::string event_path;
  std::string target_root;
  std::string album;
  bool autoradio = false;
  std::shared_ptr<CopyStatusCell> copy_status;
  DaemonLog log;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> rollback;
};

// One file of a `Copy` request: its name in the source folder and on the stick.
using CopyPair = std::pair<std::string, std::string>;

struct Services {
  // Configuration.
  std::function<std::expected<config::Config, std::string>(const std::string& path)> load_config;
  std::function<std::expected<void, std::string>(const config::Config&, const std::string& path)>
      save_config;
  std::function<std::expected<std::string, std::string>(std::string_view password)> hash_password;

  // External programs (systemctl, sync, umount), by name with an argument list.
  std::function<std::expected<util::ProcessResult, std::string>(
      std::string_view program, const std::vector<std::string>& args)>
      run_program;

  // The mount table: its text ("" when unreadable) and what the service asks of it.
  std::function<std::string()> read_mount_table;
  std::function<std::vector<records::UsbInfo>(std::string_view table)> stick_mounts;
  // The stick mount whose mount point is `path` or holds it, judged on real paths.
  std::function<std::optional<records::UsbInfo>(const std::string& path, std::string_view table)>
      stick_holding;
  // The device of the first entry mounted exactly at `mountpoint`.
  std::function<std::optional<std::string>(std::string_view table, std::string_view mountpoint)>
      device_at;
  // The first field of every line: the mounted devices as the table writes them.
  std::function<std::set<std::string>(std::string_view table)> mounted_devices;

  // USB devices.
  std::function<std::vector<std::string>()> list_usb_devices;
  std::function<std::expected<std::string, std::string>(const std::string& device,
                                                        const DaemonLog& log)>
      mount_usb;
  std::function<std::string(std::string_view device)> parent_disk;
  // The success text, or the failure text.
  std::function<std::expected<std::string, std::string>(const std::string& device,
                                                        const std::string& label)>
      format_usb;

  // Stick contents.
  std::function<std::expected<std::vector<records::FreeItem>, std::string>(const std::string& root)>
      list_stick;
  std::function<std::expected<std::vector<records::FreeItem>, std::string>(
      const std::string& root, std::uint64_t needed, ipc::FreeStrategy strategy)>
      free_plan;
  // Deletes one entry of `root`; the number of entries removed.
  std::function<std::expected<std::uint64_t, std::string>(const std::string& root,
                                                          const std::string& name)>
      delete_entry;

  // Copying local files (`Copy`): the pairs of source and target names, then the copy.
  std::function<std::vector<CopyPair>(const std::vector<std::string>& files,
                                      const std::string& album, bool autoradio)>
      copy_pairs;
  std::function<std::expected<records::CopyResult, std::string>(
      const std::vector<CopyPair>& pairs, const std::string& source_dir,
      const std::string& target_root, const std::shared_ptr<CopyStatusCell>& copy_status)>
      copy_listed_files;

  // Long jobs; both block until done and report through the state and the log.
  std::function<void(const CopyJobArgs& args)> copy_job;
  std::function<void(const std::string& config_path, const DaemonLog& log)> fill_cache;
};

// How the real copy job reaches the service's state (for tests that watch the job).
copyjob::CopyContext copy_context(const CopyJobArgs& args,
                                  const std::optional<std::string>& search_path);

// The real modules of this build, wired to the machine as `host` describes it (tests
// point its roots, stick prefixes and program search path at fixtures).
Services real_services(const mounts::Host& host = {});

}  // namespace korvendal::daemon

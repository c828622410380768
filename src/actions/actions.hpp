#pragma once
// The service's actions that the socket and the settings site both offer: starting the
// self-update, starting a cache fill and changing config.json. The steps and their order
// live here once; each door keeps its own answers and log texts.
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/validate.hpp"
#include "util/process.hpp"

namespace korvendal::actions {

// Runs an external program by name with an argument list.
using RunProgram = std::function<std::expected<util::ProcessResult, std::string>(
    std::string_view program, const std::vector<std::string>& args)>;

enum class UpdateStep {
  CopyRunning,  // refused: an update would restart the service under the copy
  NotRunnable,  // systemctl could not be run; `error` says why
  Failed,       // systemctl ran and failed; `result` says how
  Started,
};

struct UpdateStart {
  UpdateStep step = UpdateStep::Started;
  std::string error;
  util::ProcessResult result;
};

// Starts the self-update unit without waiting for it, unless a copy is running. Once the
// request is taken, `requested` is logged through `log_info`; systemctl's own output goes
// to the service's standard output and error.
UpdateStart start_update(bool copy_running, std::string_view requested,
                         const std::function<void(std::string)>& log_info, const RunProgram& run);

// The door a start came through: the socket answers and logs in its short words, the site
// shows a page with the exit status as the service prints it.
enum class Door { Socket, Site };

// Why the self-update did not start, in the words of `door`; none when it started.
std::optional<std::string> update_refusal(const UpdateStart& started, Door door);

enum class FillStep {
  CopyRunning,  // refused: a fill competes with the copy for the disk
  Refused,      // the door cannot start fills; `error` says why
  Started,
};

struct FillStart {
  FillStep step = FillStep::Started;
  std::string error;
};

// Starts one cache fill unless a copy is running. `queue_fill` hands the fill to the
// service (which runs fills one after the other) and returns at once, or refuses with a text.
FillStart start_cache_fill(bool copy_running,
                           const std::function<std::optional<std::string>()>& queue_fill);

// What every change of config.json passes, whichever door it comes through: the one
// judgement of the values (`config_refusal`) with the folder judges of the modules that
// work in those folders and the address judges of the clients that send to those addresses,
// and what follows a save.
struct ConfigChecks {
  config::FolderJudges folders;
  config::AddressJudges addresses;
  // After each save, with the configuration before and after it, under the config lock (so
  // what follows it, the update timer's hour, follows the saves in their order).
  std::function<void(const config::Config& before, const config::Config& after)> stored;
};

// Where config.json is read and written.
struct ConfigStore {
  std::function<std::expected<config::Config, std::string>()> load;
  std::function<std::expected<void, std::string>(const config::Config&)> save;
  ConfigChecks checks;
  // For a door that may replace a file that cannot be read (root's): keeps that file beside
  // it before it is replaced, given why it could not be read; returns why it could not be
  // kept (then nothing is saved). Empty: such a file is never replaced.
  std::function<std::optional<std::string>(const std::string& unreadable)> keep_unreadable;
  // With keep_unreadable: the passwords the replacement starts from, those the unreadable file
  // still holds (a change never sets them). Empty: the defaults'.
  std::function<config::Passwords()> unreadable_passwords;
};

// Read: the file could not be read; Refused: a value was refused (`text` names it); Save:
// the file could not be written.
enum class ConfigStage { Read, Refused, Save };

struct ConfigError {
  ConfigStage stage = ConfigStage::Read;
  std::string text;
};

// Loads, changes and saves config.json under the service's one config lock, so that two
// changes at once never lose one of them. A file that cannot be read is replaced only
// through `keep_unreadable`, once it is kept: the change then starts from the defaults the
// service runs on, with the passwords the file still holds. `change` may refuse with a value of the
// door's own; then nothing is saved and the refusal is returned. What the change leaves passes the
// one judgement before it is saved.
template <class Refusal>
std::expected<std::optional<Refusal>, ConfigError> edit_config(
    std::mutex& config_lock, const ConfigStore& store,
    const std::function<std::optional<Refusal>(config::Config&)>& change) {
  std::lock_guard lock(config_lock);
  auto config = store.load();
  std::optional<std::string> unreadable;
  if (!config) {
    if (!store.keep_unreadable) {
      return std::unexpected(ConfigError{ConfigStage::Read, std::move(config.error())});
    }
    unreadable = std::move(config.error());
    config = config::Config::defaults();
    if (store.unreadable_passwords) config->passwords = store.unreadable_passwords();
  }
  const config::Config before = *config;
  if (auto refused = change(*config)) return refused;
  if (auto why =
          config::judge_config(*config, before, store.checks.folders, store.checks.addresses)) {
    return std::unexpected(ConfigError{ConfigStage::Refused, std::move(*why)});
  }
  if (unreadable) {
    if (auto not_kept = store.keep_unreadable(*unreadable)) {
      return std::unexpected(ConfigError{ConfigStage::Read, *unreadable + " – " + *not_kept});
    }
  }
  if (auto saved = store.save(*config); !saved) {
    return std::unexpected(ConfigError{ConfigStage::Save, std::move(saved.error())});
  }
  if (store.checks.stored) store.checks.stored(before, *config);
  return std::optional<Refusal>{};
}

}  // namespace korvendal::actions

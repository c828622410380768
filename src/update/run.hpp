#pragma once
// One self-update run: one run at a time, busy check, remote fetch, local check, install,
// service restart, confirmation and rollback. Every outside effect goes through `UpdateDeps`.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/package.hpp"
#include "update/remote.hpp"
#include "update/systemctl.hpp"

namespace korvendal::update {

// The `update` settings the run reads.
struct UpdateSettings {
  std::string channel = "stable";  // "stable" or "test"
  std::string local_dir = "/tmp/korvendal-update";
  std::string remote_url;
  bool auto_install = true;  // whether the timer's run may install
};

// How long a run may fetch, both fetches together: room for a build of 60 MB on a link of
// 100 KiB/s with time to spare (a trickling server ends sooner, by the fetch's pace). After
// it, an install that began is carried to its confirmation or rollback, each step of which
// ends by itself.
inline constexpr std::chrono::milliseconds kRunTimeLimit = std::chrono::minutes(45);

struct UpdateDeps {
  std::string version;  // the running version
  UpdateSettings settings;
  // Started by the timer rather than asked for: it installs only with `auto_install`, and
  // never again a build that was rolled back.
  bool unattended = false;
  // Asks the service for its copy status: true/false for a `Status` reply, nothing for any
  // other reply or an unreachable service.
  std::function<std::optional<bool>()> copy_active;
  // Asks the service for its version (one request, with a time-out): nothing on any failure.
  std::function<std::optional<std::string>()> service_version;
  std::function<std::expected<void, std::string>()> restart_service;
  // What systemd says of the service's unit; nothing (or empty) where systemd cannot tell.
  std::function<std::optional<UnitState>()> unit_state;
  // The running program file.
  std::function<std::expected<std::filesystem::path, std::string>()> program_path;
  // Whether the file at that path is no longer the running program (another run replaced it
  // while this one waited).
  std::function<bool(const std::filesystem::path&)> program_replaced;
  // Root's private folder that remote builds are fetched into.
  std::filesystem::path fetch_dir;
  // Fetches a newer remote build into a folder, no fetch going on past `deadline` (see
  // fetch_remote_update).
  std::function<RemoteOffer(std::string_view base, const std::filesystem::path& local_dir,
                            std::string_view current,
                            std::chrono::steady_clock::time_point deadline)>
      fetch_remote;
  // The run's fetches end this long after its start, however the source answers.
  std::chrono::milliseconds time_limit = kRunTimeLimit;
  // The clock that deadline is kept by; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> out;  // one line, without its line feed
  std::function<void(std::string_view)> err;
  FolderPolicy policy;
};

// How often the run looks at the restarted service.
inline constexpr std::chrono::milliseconds kConfirmPause{500};
// The service's start limit where systemd cannot tell it: the installed unit's TimeoutStartSec.
inline constexpr std::chrono::seconds kDefaultStartLimit{180};

// How the start of the new build ended, as the run saw it.
struct Confirmation {
  enum class Kind {
    Answered,  // the unit is active and the service answers with the new version
    Failed,    // the unit's start failed or the new build stopped (`detail`: systemd's result)
    Silent,    // neither within `waited`
  };
  Kind kind = Kind::Silent;
  std::string detail;
  std::chrono::seconds waited{0};
};

// The longest wait for the restarted service: the unit's own limits for stopping the old build
// and starting the new one (the installed unit's start limit where systemd cannot tell), plus
// a margin of 5 s and a tenth of them.
std::chrono::milliseconds confirm_limit(const std::optional<UnitState>& before);

// Waits for the start the run asked for after `before` (the unit as it was before the
// restart): every 500 ms it looks at the unit and, once that is active (or where systemd
// cannot tell), asks the service for its version. Uses the deps' unit_state, service_version,
// sleep and now.
Confirmation confirm_daemon_version(std::string_view version,
                                    const std::optional<UnitState>& before, const UpdateDeps& deps);

// The whole run; it reports through `out` and `err` and never fails.
void run_update(const UpdateDeps& deps);

// The path of the running program file (/proc/self/exe resolved).
std::expected<std::filesystem::path, std::string> own_program_path();

// True when `path` names no file or another file than the running program.
bool own_program_replaced(const std::filesystem::path& path);

}  // namespace korvendal::update

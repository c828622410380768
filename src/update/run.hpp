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

inline constexpr int kConfirmAttempts = 20;
inline constexpr std::chrono::milliseconds kConfirmPause{500};

// Up to 20 times: wait 500 ms, then ask for the version; true as soon as it equals `version`.
bool confirm_daemon_version(std::string_view version,
                            const std::function<std::optional<std::string>()>& service_version,
                            const std::function<void(std::chrono::milliseconds)>& sleep);

// The whole run; it reports through `out` and `err` and never fails.
void run_update(const UpdateDeps& deps);

// The path of the running program file (/proc/self/exe resolved).
std::expected<std::filesystem::path, std::string> own_program_path();

// True when `path` names no file or another file than the running program.
bool own_program_replaced(const std::filesystem::path& path);

}  // namespace korvendal::update

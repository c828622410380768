/*
 * Gathers what an update run needs into `UpdateDeps` and hands it to `update::run_update`. The
 * configuration and the socket path are read once at the start and stay fixed for the run. Service
 * state, unit state and program path are callables instead, so each call asks afresh.
 */
#include "app/update_mode.hpp"

#include <fmt/core.h>

#include <chrono>
#include <thread>

#include "app/service_client.hpp"
#include "config/config.hpp"
#include "update/fetch_folder.hpp"
#include "update/remote.hpp"
#include "update/run.hpp"
#include "update/systemctl.hpp"

namespace korvendal::app {

namespace {

// A service that accepts but never answers must not stall the run, nor the confirmation.
constexpr std::chrono::milliseconds kServiceTimeout{3000};

}  // namespace

void run_update_mode(std::string_view version, bool unattended, Io io) {
  auto loaded = config::load_config(config::config_path());
  // A configuration that cannot be loaded does not stop the run; it goes on with the values of a
  // default-constructed `Config`.
  const config::Config cfg = loaded ? std::move(*loaded) : config::Config{};
  const std::string socket = service_socket_path();

  update::UpdateDeps d;
  d.version = std::string(version);
  d.unattended = unattended;
  // The enum's value is the index into `names`, so the order of that table has to match the
  // enumerators.
  d.settings.channel = std::string(
      json::Enum<config::UpdateChannel>::names[static_cast<std::size_t>(cfg.update.channel)]);
  d.settings.local_dir = cfg.update.local_dir;
  d.settings.remote_url = cfg.update.remote_url;
  d.settings.auto_install = cfg.update.auto_install;
  // This and the next callable hold `socket` by reference, which works because `run_update` is
  // called before this function returns; `d` must not be kept beyond it.
  d.copy_active = [&] { return service_copy_active(socket, kServiceTimeout); };
  d.service_version = [&] { return service_version(socket, kServiceTimeout); };
  d.restart_service = [] { return update::restart_daemon_service(); };
  d.unit_state = [] { return update::daemon_unit_state(); };
  d.program_path = [] { return update::own_program_path(); };
  d.program_replaced = [](const std::filesystem::path& p) {
    return update::own_program_replaced(p);
  };
  d.fetch_dir = update::kFetchFolder;
  // `deadline` is a point in time chosen by the caller, while `run_limit` is a length; the cast to
  // minutes drops any part below a whole minute.
  d.fetch_remote = [](std::string_view base, const std::filesystem::path& dir,
                      std::string_view current, std::chrono::steady_clock::time_point deadline) {
    update::RemoteOptions options;
    options.deadline = deadline;
    options.run_limit = std::chrono::duration_cast<std::chrono::minutes>(update::kRunTimeLimit);
    return update::fetch_remote_update(base, dir, current, {}, options);
  };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  // `io` is captured by value. Flushing after each line shows progress at once even when the
  // output is a pipe or a file, where it would otherwise collect in the buffer.
  d.out = [io](std::string_view line) {
    fmt::print(io.out, "{}\n", line);
    std::fflush(io.out);
  };
  d.err = [io](std::string_view line) {
    fmt::print(io.err, "{}\n", line);
    std::fflush(io.err);
  };
  update::run_update(d);
}

}  // namespace korvendal::app

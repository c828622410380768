#pragma once
// The program's entry: the first argument chooses the mode; every message and exit code of the
// command-line modes is decided here. The modes themselves come in through `Modes`.
#include <cstdio>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvendal::app {

inline constexpr std::string_view kProgramName = "korvendal";
// What the timer's unit adds to `--update`.
inline constexpr std::string_view kTimerOption = "--timer";

// Where the modes write.
struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

struct Modes {
  // Runs the window until it closes.
  std::function<std::expected<void, std::string>()> run_gui;
  // Whether KORVENDAL_STOP_DAEMON_ON_EXIT is set (any value).
  std::function<bool()> stop_daemon_on_exit;
  // Sends `Shutdown` to the service; outcome ignored.
  std::function<void()> send_shutdown;
  // The socket path of the service.
  std::function<std::string()> socket_path;
  // Runs the service until it ends; an error text when it failed.
  std::function<std::expected<void, std::string>(std::string_view version,
                                                 const std::string& socket)>
      run_daemon;
  // One update run; it reports through `io` itself. `unattended`: started by the update
  // timer (`--update --timer`) rather than asked for.
  std::function<void(std::string_view version, bool unattended, Io io)> run_update;
  // The whole disk of a device, for the warning line.
  std::function<std::string(std::string_view device)> parent_disk;
  // Formats the stick; the success text or the error text.
  std::function<std::expected<std::string, std::string>(std::string_view device,
                                                        std::string_view label)>
      format_usb;
};

// The real modes of this build.
Modes default_modes();

// Runs the mode named by the first argument and returns the process exit code (0, 1 or 2).
int cli_main(std::span<const char* const> args, std::string_view version, const Modes& modes,
             Io io = {});

}  // namespace korvendal::app

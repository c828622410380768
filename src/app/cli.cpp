/*
 * Reads the mode from the first argument, runs it through the callables in `Modes` and turns the
 * outcome into an exit code. The modes that do real work run inside `guarded`, so a returned error
 * and a thrown exception both end as a line on `io.err`. `cli_main` flushes both streams before it
 * returns the code.
 */
#include "app/cli.hpp"

#include <fmt/core.h>

#include <string>

namespace korvendal::app {

namespace {

constexpr std::string_view kUsage =
    "Verwendung: korvendal [--kiosk | --daemon | --update | --format-usb <Gerät> | --version]\n";
constexpr std::string_view kFormatUsage =
    "Verwendung: korvendal --format-usb <Gerät, z. B. /dev/sdb1>\n";

// The service is asked to shut down only after the window has closed without an error; a window
// that fails to start leaves it running.
int window_mode(const Modes& m, Io io) {
  if (auto r = m.run_gui(); !r) {
    fmt::print(io.err, "GUI konnte nicht starten: {}\n", r.error());
    return 1;
  }
  if (m.stop_daemon_on_exit()) m.send_shutdown();
  return 0;
}

int daemon_mode(const Modes& m, std::string_view version, Io io) {
  const std::string socket = m.socket_path();
  // Printed before the socket is bound, so it shows even when the start fails.
  fmt::print(io.err, "{} {}: Hintergrunddienst lauscht auf {}\n", kProgramName, version, socket);
  // `run_daemon` holds this thread as long as the service lives, so a line left in a buffered
  // `io.err` would not be seen until then.
  std::fflush(io.err);
  if (auto r = m.run_daemon(version, socket); !r) {
    fmt::print(io.err, "Daemon-Fehler: {}\n", r.error());
    return 1;
  }
  return 0;
}

// A missing, null or empty device is a usage error with code 2 and formats nothing; a failed
// format gives 1.
int format_mode(const Modes& m, std::span<const char* const> args, Io io) {
  const std::string device = args.size() > 2 && args[2] != nullptr ? args[2] : "";
  if (device.empty()) {
    fmt::print(io.err, "{}", kFormatUsage);
    return 2;
  }
  fmt::print(io.err, "ACHTUNG: {} wird komplett gelöscht und als FAT32 neu angelegt.\n",
             m.parent_disk(device));
  // Pushes the warning out before the erasing starts.
  std::fflush(io.err);
  auto r = m.format_usb(device, "USB");
  if (!r) {
    fmt::print(io.err, "Formatieren fehlgeschlagen: {}\n", r.error());
    return 1;
  }
  fmt::print(io.out, "{}\n", *r);
  return 0;
}

// Runs a mode; an exception that escapes it is reported like the mode's own failure.
template <class Fn>
int guarded(Io io, std::string_view failure, int code, Fn&& fn) {
  // The mode's own return value passes through unchanged; `code` counts only when something was
  // thrown.
  try {
    return fn();
  } catch (const std::exception& e) {
    fmt::print(io.err, "{}{}\n", failure, e.what());
  } catch (...) {
    fmt::print(io.err, "{}unbekannter Fehler\n", failure);
  }
  return code;
}

}  // namespace

int cli_main(std::span<const char* const> args, std::string_view version, const Modes& modes,
             Io io) {
  // `args[0]` is the program's name. No argument, a null one and an empty one all lead to the
  // window.
  const std::string first = args.size() > 1 && args[1] != nullptr ? args[1] : "";
  // This start value survives only in the branch for an unknown option.
  int code = 2;
  if (first.empty() || first == "--kiosk") {
    code = guarded(io, "GUI konnte nicht starten: ", 1, [&] { return window_mode(modes, io); });
  } else if (first == "--daemon") {
    code = guarded(io, "Daemon-Fehler: ", 1, [&] { return daemon_mode(modes, version, io); });
  } else if (first == "--update") {
    // The run reports its failures itself and always ends with 0.
    const bool unattended = args.size() > 2 && args[2] != nullptr && args[2] == kTimerOption;
    // An exception is printed as well, but the 0 passed as `code` keeps the exit status at 0.
    code = guarded(io, "Update fehlgeschlagen: ", 0, [&] {
      modes.run_update(version, unattended, io);
      return 0;
    });
  } else if (first == "--format-usb") {
    code = guarded(io, "Formatieren fehlgeschlagen: ", 1,
                   [&] { return format_mode(modes, args, io); });
  } else if (first == "-V" || first == "--version") {
    fmt::print(io.out, "{} {}\n", kProgramName, version);
    code = 0;
  } else {
    fmt::print(io.err, "Unbekannte Option: {}\n", first);
    fmt::print(io.err, "{}", kUsage);
  }
  std::fflush(io.out);
  std::fflush(io.err);
  return code;
}

}  // namespace korvendal::app

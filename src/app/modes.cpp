/*
 * Binds the entries of `Modes` to the real modules. The lambdas capture nothing, so no environment
 * variable, socket or device is touched until an entry is called.
 */
#include <cstdlib>

#include "app/cli.hpp"
#include "app/daemon_mode.hpp"
#include "app/service_client.hpp"
#include "app/update_mode.hpp"
#include "format/format.hpp"

namespace korvendal::app {

Modes default_modes() {
  Modes m;
  m.run_gui = []() -> std::expected<void, std::string> {
    return std::unexpected("das Fenster ist in diesem Build nicht enthalten");
  };
  // Only presence counts: an empty value or "0" also stops the service.
  m.stop_daemon_on_exit = [] { return std::getenv("KORVENDAL_STOP_DAEMON_ON_EXIT") != nullptr; };
  m.send_shutdown = [] { service_shutdown(service_socket_path()); };
  m.socket_path = [] { return service_socket_path(); };
  m.run_daemon = [](std::string_view version, const std::string& socket) {
    return run_daemon_mode(version, socket);
  };
  m.run_update = [](std::string_view version, bool unattended, Io io) {
    run_update_mode(version, unattended, io);
  };
  m.parent_disk = [](std::string_view device) { return format::disk_of(device); };
  m.format_usb = [](std::string_view device, std::string_view label) {
    return format::format_usb(device, label);
  };
  return m;
}

}  // namespace korvendal::app

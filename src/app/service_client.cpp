#include "app/service_client.hpp"

#include <cstdlib>

// Placeholder until the socket client lands: the service counts as unreachable.
namespace korvendal::app {

std::string service_socket_path() {
  const char* v = std::getenv("KORVENDAL_SOCKET");
  return v != nullptr ? v : "/run/korvendal.sock";
}

std::optional<bool> service_copy_active(const std::string&) {
  return std::nullopt;
}

std::optional<std::string> service_version(const std::string&, std::chrono::milliseconds) {
  return std::nullopt;
}

void service_shutdown(const std::string&) {}

}  // namespace korvendal::app

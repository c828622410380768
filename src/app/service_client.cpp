/*
 * Sends one request per function over the service's socket. The two queries fold a failed exchange
 * and an unexpected reply into an empty optional, so callers cannot tell those apart.
 */
#include "app/service_client.hpp"

#include <variant>

#include "ipc/client.hpp"

namespace korvendal::app {

std::string service_socket_path() {
  return ipc::socket_path();
}

std::optional<bool> service_copy_active(const std::string& socket,
                                        std::chrono::milliseconds timeout) {
  auto reply = ipc::send_request(socket, ipc::req::Status{}, timeout);
  if (!reply) return std::nullopt;
  // False means the service answered that no copy is active; an empty result means its state is
  // unknown.
  if (const auto* status = std::get_if<ipc::resp::Status>(&*reply)) return status->status.active;
  return std::nullopt;
}

std::optional<std::string> service_version(const std::string& socket,
                                           std::chrono::milliseconds timeout) {
  auto reply = ipc::send_request(socket, ipc::req::Version{}, timeout);
  if (!reply) return std::nullopt;
  // The pointer is non-const so that the text can be moved out of the local `reply`.
  if (auto* version = std::get_if<ipc::resp::Version>(&*reply)) return std::move(version->version);
  return std::nullopt;
}

void service_shutdown(const std::string& socket) {
  (void)ipc::send_request(socket, ipc::req::Shutdown{});
}

}  // namespace korvendal::app

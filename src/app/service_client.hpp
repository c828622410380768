#pragma once
// The few socket requests the command-line modes send to the service.
#include <chrono>
#include <optional>
#include <string>

namespace korvendal::app {

// The service's socket path (KORVENDAL_SOCKET or the default).
std::string service_socket_path();

// `Status` with a time-out for the whole exchange: whether a copy runs; nothing for another
// reply, an unreachable service or one that does not answer in time.
std::optional<bool> service_copy_active(const std::string& socket,
                                        std::chrono::milliseconds timeout);

// `Version` with a time-out for the whole exchange; nothing on any failure or another reply.
std::optional<std::string> service_version(const std::string& socket,
                                           std::chrono::milliseconds timeout);

// `Shutdown`; the reply and any failure are ignored.
void service_shutdown(const std::string& socket);

}  // namespace korvendal::app

#pragma once
// The dispatcher's arms, one file per area (the service itself, the configuration, sticks,
// copies), and what they share. Private to the daemon module.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/dispatcher.hpp"
#include "records/records.hpp"

namespace korvendal::daemon::arms {

namespace req = ipc::req;
namespace resp = ipc::resp;
using ipc::Response;

inline constexpr std::string_view kBusyCopy = "Es läuft bereits ein Kopiervorgang.";

inline Response error(std::string text) {
  return resp::Error{std::move(text)};
}

// "„X“ ist in diesem Build nicht verfügbar." for a build without the service's modules.
std::string unavailable_text(std::string_view request);
Response unavailable(std::string_view request);

bool is_busy(const DaemonState& s);
bool has_nul(std::string_view text);
// A name that must be a single path component. A NUL byte would cut the name short
// where the system reads it, so that another entry is meant than the one named.
bool is_bad_component(std::string_view name);
// An album title becomes a folder name later; it must not leave the target.
bool is_bad_album(std::string_view album);

// Requests come from any member of the socket group: a path they name must be a stick
// mount point or lie below one, so that no request reads or deletes elsewhere.
std::expected<records::UsbInfo, std::string> confine_to_stick(const ServiceModules& sv,
                                                              const std::string& path);

// The stick of the running copy, when a copy is running.
std::optional<CopyTarget> running_copy_target(const DaemonState& s);
// Whether the running copy writes to the stick mounted at `mountpoint`.
bool copy_runs_on(const DaemonState& s, const std::string& mountpoint);
void set_copy_target(const DaemonState& s, std::optional<CopyTarget> target);

// The service itself.
Response on(const req::Ping&, const Dispatch&);
Response on(const req::Version&, const Dispatch& d);
Response on(const req::Status&, const Dispatch& d);
Response on(const req::ApplyUpdate&, const Dispatch& d);
Response on(const req::Shutdown&, const Dispatch& d);

// The configuration.
Response on(const req::GetConfig&, const Dispatch& d, Peer peer);
Response on(req::SetConfig& r, const Dispatch& d, Peer peer);
Response on(const req::SetPassword& r, const Dispatch& d, Peer peer);

// Sticks.
Response on(const req::ListUsb&, const Dispatch& d);
Response on(const req::FreePlan& r, const Dispatch& d);
Response on(const req::ListStick& r, const Dispatch& d);
Response on(const req::Delete& r, const Dispatch& d);
Response on(const req::FormatUsb& r, const Dispatch& d);
Response on(const req::Eject& r, const Dispatch& d);
Response on(const req::MountUsb&, const Dispatch& d);

// Copies and the cache.
Response on(const req::Copy& r, const Dispatch& d);
Response on(const req::CopyEvent& r, const Dispatch& d);
Response on(const req::CancelCopy& r, const Dispatch& d);
Response on(const req::FillCache&, const Dispatch& d);

}  // namespace korvendal::daemon::arms

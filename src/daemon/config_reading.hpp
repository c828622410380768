#pragma once
// config.json as the service reads it: the values in use in place of stored ones it cannot
// honour, and what it found the last time (a file that cannot be read, those values), which
// `Status` carries and the log says once each time it changes.
#include <expected>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "daemon/services.hpp"
#include "daemon/state.hpp"

namespace korvendal::daemon {

// "Konfiguration {path} nicht lesbar: {why} – der Dienst nutzt die Standardwerte, …".
std::string unreadable_config_text(const std::string& path, const std::string& why);

// Loads config.json (the error in German), puts the values in use in place of those it cannot
// honour, and notes what it found in the state.
std::expected<config::Config, std::string> load_service_config(const DaemonState& state,
                                                               const ServiceModules& services);

// Notes what a read of config.json found; logs what is new since the last one: the file has
// become unreadable, is readable again, holds another value the service cannot honour.
void note_config_reading(const DaemonState& state, ConfigReading now);

// Why config.json cannot be read right now, as the last read found it; none while it loads.
std::optional<std::string> config_unreadable(const DaemonState& state);

}  // namespace korvendal::daemon

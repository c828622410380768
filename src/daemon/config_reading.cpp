/*
 * Loads the service configuration and keeps the outcome of the latest read in the shared state.
 * Each load passes its findings to the noting step, which compares them with the previous ones,
 * logs only the differences and replaces them; the status query then reads the stored reason
 * without touching the file.
 */
#include "daemon/config_reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "config/validate.hpp"

namespace korvendal::daemon {

std::string unreadable_config_text(const std::string& path, const std::string& why) {
  return fmt::format(
      "Konfiguration {} nicht lesbar: {} – der Dienst nutzt die Standardwerte, bis root die "
      "Datei korrigiert oder mit SetConfig ersetzt.",
      path, why);
}

std::expected<config::Config, std::string> load_service_config(const DaemonState& state,
                                                               const ServiceModules& services) {
  auto loaded = services.load_config(state.config_path);
  ConfigReading now;
  if (loaded) {
    // Changes the loaded configuration in place, so callers receive the values in use, not the
    // stored ones.
    now.notes = config::use_honoured_values(*loaded);
  } else {
    now.unreadable = unreadable_config_text(state.config_path, loaded.error());
  }
  note_config_reading(state, std::move(now));
  return loaded;
}

void note_config_reading(const DaemonState& state, ConfigReading now) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  {
    // Comparison and replacement share one lock, so two concurrent reads cannot both report the
    // same change.
    auto lock = state.config_reading->lock();
    if (*lock == now) return;
    if (now.unreadable && now.unreadable != lock->unreadable) {
      lines.emplace_back(LogLevel::Error, *now.unreadable);
    } else if (!now.unreadable && lock->unreadable) {
      lines.emplace_back(LogLevel::Info, "Konfiguration wieder lesbar");
    }
    // With notes A and B before and B and C now, only C is logged; A disappears silently.
    for (const std::string& note : now.notes) {
      if (std::find(lock->notes.begin(), lock->notes.end(), note) == lock->notes.end()) {
        lines.emplace_back(LogLevel::Warn, note);
      }
    }
    *lock = std::move(now);
  }
  // Logged after the lock is released, so logging never holds up readers of the state.
  for (auto& [level, text] : lines) state.log.push(level, std::move(text));
}

std::optional<std::string> config_unreadable(const DaemonState& state) {
  auto lock = state.config_reading->lock();
  return lock->unreadable;
}

}  // namespace korvendal::daemon

/*
 * Carries the event types and holidays from a configuration into a JSON record and back. Parsing
 * yields only the record; apply_settings_backup then replaces both lists in memory.
 */
#include "config/backup.hpp"

#include "config/holidays.hpp"

namespace korvendal::config {

SettingsBackup SettingsBackup::from_config(const Config& config) {
  return from_config(config, unix_now());
}

SettingsBackup SettingsBackup::from_config(const Config& config, std::int64_t now) {
  // Clamped before the cast, which would turn -1 into 2^64 - 1.
  return SettingsBackup{1, now < 0 ? 0 : static_cast<std::uint64_t>(now), config.event_types,
                        config.holidays};
}

std::expected<std::string, std::string> settings_backup_to_json(const SettingsBackup& backup) {
  return json::to_json(backup, json::Style::Pretty);
}

std::expected<SettingsBackup, std::string> settings_backup_from_json(std::string_view bytes) {
  return json::from_json<SettingsBackup>(bytes);
}

void apply_settings_backup(Config& config, SettingsBackup backup) {
  config.event_types = std::move(backup.event_types);
  config.holidays = std::move(backup.holidays);
}

}  // namespace korvendal::config

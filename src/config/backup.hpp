#pragma once
// The settings copy kept in Nextcloud: the event types and the holidays only
// (no credentials, hashes, cache, update or port settings).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "json/json.hpp"

namespace korvendal::config {

struct SettingsBackup {
  std::uint32_t version = 1;
  std::uint64_t saved_at = 0;  // Unix seconds
  std::vector<EventType> event_types;
  std::vector<Holiday> holidays;
  bool operator==(const SettingsBackup&) const = default;

  // Copies the two lists; `saved_at` is now (0 before 1970).
  static SettingsBackup from_config(const Config& config);
  static SettingsBackup from_config(const Config& config, std::int64_t now);
};

// The whole text of `settings-backup.json` (pretty form, no final line end).
std::expected<std::string, std::string> settings_backup_to_json(const SettingsBackup& backup);
std::expected<SettingsBackup, std::string> settings_backup_from_json(std::string_view bytes);
// Replaces the configuration's event types and holidays; nothing else changes.
// The caller saves the configuration.
void apply_settings_backup(Config& config, SettingsBackup backup);

}  // namespace korvendal::config

template <>
struct korvendal::json::Record<korvendal::config::SettingsBackup> {
  using T = korvendal::config::SettingsBackup;
  static constexpr std::string_view name = "SettingsBackup";
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version), field("saved_at", &T::saved_at),
                      field("event_types", &T::event_types), field("holidays", &T::holidays));
};

#pragma once
// The settings backup in Nextcloud: the event types and holidays (never credentials or hashes)
// as "Korvendal/settings-backup.json" below the user's WebDAV root.
//
// Backup: MKCOL of "Korvendal" (201 and 405 both mean the folder is there; any other failure
// sends no PUT), then PUT of the file. Restore: GET and read; applying is a separate step.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "config/backup.hpp"
#include "config/config.hpp"
#include "nextcloud/client.hpp"
#include "nextcloud/error.hpp"
#include "nextcloud/status.hpp"

namespace korvendal::nextcloud {

inline constexpr std::string_view kBackupFolder = "Korvendal";
inline constexpr std::string_view kBackupFile = "Korvendal/settings-backup.json";

// MKCOL; a folder that exists already (405) is success.
std::expected<void, NextcloudError> ensure_folder(NcClient& client, std::string_view username,
                                                  std::string_view app_password,
                                                  std::string_view path);

std::expected<void, NextcloudError> upload_settings_backup(NcClient& client,
                                                           std::string_view username,
                                                           std::string_view app_password,
                                                           const config::SettingsBackup& backup);
// A missing file (404) is an Http error like any other; a file that is no backup a Parse error.
std::expected<config::SettingsBackup, NextcloudError> download_settings_backup(
    NcClient& client, std::string_view username, std::string_view app_password);

struct BackupOptions {
  ClientOptions client;
  std::function<std::int64_t()> now;  // Unix seconds for `saved_at`; default: the system clock
};

// Posts exactly one text (without a link): "Einstellungen in Nextcloud gesichert.",
// "Sicherung fehlgeschlagen: {}" or "Fehler: {}".
void nc_backup_settings(config::Config config, std::string app_password, const StatusSink& post,
                        BackupOptions options = {});

// The backup, or "Wiederherstellung fehlgeschlagen: {}" / "Fehler: {}". Applies nothing.
std::expected<config::SettingsBackup, std::string> nc_restore_settings(
    std::string server_url, std::string username, std::string app_password,
    std::uint8_t concurrency_limit, ClientOptions options = {});

// The window's worker bodies around the two: without a stored app password they post (or
// return) "Bitte zuerst Nextcloud verbinden." and send nothing.
void backup_settings_action(const ConfigLoader& load, const StatusSink& post,
                            BackupOptions options = {});
std::expected<config::SettingsBackup, std::string> restore_settings_action(
    const ConfigLoader& load, ClientOptions options = {});

// Applies a restored backup to the freshly loaded configuration and saves it. The text for the
// account line: "Wiederhergestellt: {} Veranstaltungstyp(en), {} Feiertag(e)." or
// "Geladen, aber Speichern fehlgeschlagen: {}".
std::string apply_restored_backup(config::SettingsBackup backup, const ConfigLoader& load,
                                  const ConfigSaver& save);

}  // namespace korvendal::nextcloud

/*
 * Carries the settings backup to and from Nextcloud in three layers. The action functions load the
 * configuration and stop when it has no app password; the functions below them build a client for
 * a single transfer and turn its errors into German text; the innermost ones convert between
 * backup and JSON and send the requests. Backing up reports through the status sink, while
 * restoring returns the backup as a value. A restored backup changes no configuration until it is
 * handed to apply_restored_backup, which loads, changes and saves in one go.
 */
#include "nextcloud/backup.hpp"

#include <fmt/format.h>

#include <utility>

#include "config/holidays.hpp"
#include "nextcloud/webdav.hpp"

namespace korvendal::nextcloud {

std::expected<void, NextcloudError> ensure_folder(NcClient& client, std::string_view username,
                                                  std::string_view app_password,
                                                  std::string_view path) {
  return make_folder(client, username, app_password, path);
}

std::expected<void, NextcloudError> upload_settings_backup(NcClient& client,
                                                           std::string_view username,
                                                           std::string_view app_password,
                                                           const config::SettingsBackup& backup) {
  // Converted before the first request, so a backup that cannot be written as JSON leaves the
  // server untouched.
  auto bytes = config::settings_backup_to_json(backup);
  if (!bytes) return std::unexpected(NextcloudError::from_parse(std::move(bytes.error())));
  // The folder has to come first, since WebDAV refuses a PUT whose parent collection is missing.
  // Its error is passed on as it is and ends the upload here.
  if (auto made = ensure_folder(client, username, app_password, kBackupFolder); !made) {
    return made;
  }
  return put_file(client, username, app_password, kBackupFile, *bytes);
}

std::expected<config::SettingsBackup, NextcloudError> download_settings_backup(
    NcClient& client, std::string_view username, std::string_view app_password) {
  auto bytes = get_file(client, username, app_password, kBackupFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A reply that arrived but does not read as a backup becomes a Parse error, which keeps it apart
  // from the transfer errors returned above.
  auto backup = config::settings_backup_from_json(*bytes);
  if (!backup) return std::unexpected(NextcloudError::from_parse(std::move(backup.error())));
  return std::move(*backup);
}

void nc_backup_settings(config::Config config, std::string app_password, const StatusSink& post,
                        BackupOptions options) {
  // Only the member `client` is moved out of the options; `now` is still needed below.
  auto client =
      client_new(config.nextcloud.server_url, config.concurrency_limit, std::move(options.client));
  if (!client) {
    post("Fehler: " + client.error().to_string(), std::nullopt);
    return;
  }
  // An empty `now` must not be called, as an empty std::function throws; the overload without a
  // time is used instead.
  const config::SettingsBackup backup =
      options.now ? config::SettingsBackup::from_config(config, options.now())
                  : config::SettingsBackup::from_config(config);
  auto uploaded = upload_settings_backup(**client, config.nextcloud.username, app_password, backup);
  if (uploaded) {
    post("Einstellungen in Nextcloud gesichert.", std::nullopt);
  } else {
    post("Sicherung fehlgeschlagen: " + uploaded.error().to_string(), std::nullopt);
  }
}

std::expected<config::SettingsBackup, std::string> nc_restore_settings(
    std::string server_url, std::string username, std::string app_password,
    std::uint8_t concurrency_limit, ClientOptions options) {
  auto client = client_new(std::move(server_url), concurrency_limit, std::move(options));
  if (!client) return std::unexpected("Fehler: " + client.error().to_string());
  auto backup = download_settings_backup(**client, username, app_password);
  if (!backup) {
    return std::unexpected("Wiederherstellung fehlgeschlagen: " + backup.error().to_string());
  }
  // The error types of the two results differ, so the value is moved out into a new result.
  return std::move(*backup);
}

namespace {
constexpr const char* kNotConnected = "Bitte zuerst Nextcloud verbinden.";
}  // namespace

void backup_settings_action(const ConfigLoader& load, const StatusSink& post,
                            BackupOptions options) {
  config::Config config = load();
  if (!config.nextcloud.app_password) {
    post(kNotConnected, std::nullopt);
    return;
  }
  // Copied before the call below: `config` is moved in that same call, and the order in which
  // arguments are initialised is not fixed.
  std::string app_password = *config.nextcloud.app_password;
  nc_backup_settings(std::move(config), std::move(app_password), post, std::move(options));
}

std::expected<config::SettingsBackup, std::string> restore_settings_action(const ConfigLoader& load,
                                                                           ClientOptions options) {
  config::Config config = load();
  if (!config.nextcloud.app_password) return std::unexpected(std::string(kNotConnected));
  // Each argument takes a different member of the local configuration, so here the order of the
  // moves does not matter.
  return nc_restore_settings(
      std::move(config.nextcloud.server_url), std::move(config.nextcloud.username),
      std::move(*config.nextcloud.app_password), config.concurrency_limit, std::move(options));
}

std::string apply_restored_backup(config::SettingsBackup backup, const ConfigLoader& load,
                                  const ConfigSaver& save) {
  // Both counts are taken now because the backup is moved away before the text is built.
  const std::size_t types = backup.event_types.size();
  const std::size_t holidays = backup.holidays.size();
  // Loaded at the time of applying, not of downloading, so that settings changed in between are
  // not overwritten from an old copy.
  config::Config config = load();
  config::apply_settings_backup(config, std::move(backup));
  if (auto saved = save(config); !saved) {
    return "Geladen, aber Speichern fehlgeschlagen: " + saved.error();
  }
  return fmt::format("Wiederhergestellt: {} Veranstaltungstyp(en), {} Feiertag(e).", types,
                     holidays);
}

}  // namespace korvendal::nextcloud

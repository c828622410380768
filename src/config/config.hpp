#pragma once
// The whole configuration (`config.json`), its sections and defaults, where the
// file lives, loading and saving, and the password hash helpers.
//
// The default member values are the built-in defaults, so `Config{}` equals
// `Config::defaults()`. Reading takes the default for every missing key, except
// `config_version`, which reads as 0 when missing (an old file).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace korvendal::config {

enum class ViewMode { Month, Year, All };
enum class UpdateChannel { Stable, Test };

struct Nextcloud {
  std::string server_url;
  std::string username;
  std::optional<std::string> app_password;  // absent until a login succeeded
  bool operator==(const Nextcloud&) const = default;
};

struct EventType {
  std::string name;
  std::string nextcloud_path;
  std::string folder_filter;  // regular expression; empty means no filter
  ViewMode view_mode = ViewMode::Month;
  bool operator==(const EventType&) const = default;
};

// The event type whose Nextcloud folder holds the event folder `event_path` (below it, not
// the folder itself): paths compare by their "/"-segments, empty ones ignored; a path with a
// "." or ".." segment lies below nothing. None when no type holds it.
std::optional<std::size_t> event_type_holding(const std::vector<EventType>& types,
                                              std::string_view event_path);

struct Cache {
  std::string path = "/var/cache/korvendal";
  std::uint64_t upper_limit_bytes = 20ULL << 30;
  std::uint64_t lower_limit_bytes = 15ULL << 30;
  std::uint8_t weight_age = 50;
  std::uint8_t weight_usage = 50;
  std::uint64_t fill_interval_hours = 24;  // 0 turns the automatic fill off
  static Cache defaults() { return {}; }
  bool operator==(const Cache&) const = default;
};

struct Update {
  UpdateChannel channel = UpdateChannel::Stable;
  std::uint8_t window_hour = 3;
  bool auto_install = true;
  std::string local_dir = "/tmp/korvendal-update";
  std::string remote_url;
  static Update defaults() { return {}; }
  bool operator==(const Update&) const = default;
};

// Argon2 hashes in PHC string form; absent means no password is set.
// `https_hash` and `gui_hash` may hold kHttpsLockedAfterRepair and kGuiLockedAfterRepair
// instead: root replaced a configuration that could not be read, and the password with it (see
// daemon/config_repair.hpp).
struct Passwords {
  std::optional<std::string> gui_hash;
  std::optional<std::string> https_hash;
  bool operator==(const Passwords&) const = default;
};

struct HomeAssistant {
  std::string url = "http://homeassistant.local";
  std::string dashboard;
  std::string username;
  std::string password;
  bool kiosk = true;
  std::string button_label = "\U0001F310 Browser";
  static HomeAssistant defaults() { return {}; }
  // Start address of the dashboard view: `url` unchanged for an empty dashboard,
  // else `url` without trailing "/", "/", and the trimmed dashboard path.
  std::string dashboard_url() const;
  bool operator==(const HomeAssistant&) const = default;
};

struct Holiday {
  std::string name;
  std::string date;  // written "YYYY-MM-DD"; any text is accepted
  bool enabled = false;
  bool operator==(const Holiday&) const = default;
};

struct Config {
  std::uint32_t config_version = 1;
  Nextcloud nextcloud;
  std::vector<EventType> event_types;
  Cache cache;
  Update update;
  std::uint8_t concurrency_limit = 3;
  std::uint16_t https_port = 8443;
  bool autoradio_default = false;
  bool verify_checksum = false;
  bool auto_mount = true;
  Passwords passwords;
  std::vector<Holiday> holidays;
  HomeAssistant homeassistant;
  static Config defaults() { return {}; }
  bool operator==(const Config&) const = default;
};

// JSON text of a whole `Config`: compact (socket messages) and pretty (`config.json`).
std::string config_serialize_compact(const Config& config);
std::string config_serialize_pretty(const Config& config);
// Reads a whole document holding one `Config`; only white space may follow it.
std::expected<Config, std::string> config_deserialize(std::string_view text);
// The German refusal of a configuration value of the wrong kind or out of range, naming its
// field and rule: "Ungültiger Wert für „HTTPS-Port“ (https_port): eine Liste – erlaubt sind 1
// bis 65535."
std::string setting_mismatch_text(const json::Mismatch& mismatch);

// Where `config.json` lies. Every input is injectable for tests.
struct ConfigPathEnv {
  std::optional<std::string> xdg_config_home;  // unset, empty or not UTF-8: absent
  std::optional<std::string> home;
  std::filesystem::path proc_status = "/proc/self/status";
};
// The effective uid from the text of /proc/self/status (second number of the
// first "Uid:" line that carries one), or none.
std::optional<std::uint32_t> effective_uid_from_status(std::string_view status_text);
std::filesystem::path config_path(const ConfigPathEnv& env);
// The path for this process (real environment and /proc/self/status).
std::filesystem::path config_path();

// A missing file (or missing folder) gives the defaults; any other failure an error text.
std::expected<Config, std::string> load_config(const std::filesystem::path& path);
// Why config.json could not be taken: `text` as load_config gives it (the reader's own words,
// which the socket's replies carry unchanged, or the system's), and the reader's fault as a
// value when the file was read and its content refused.
struct LoadFailure {
  std::string text;
  std::optional<json::Fault> fault;
  bool not_utf8 = false;             // the file was read but is no UTF-8 text
  std::size_t line = 0, column = 0;  // not_utf8: where the first byte that is none lies
};
std::expected<Config, LoadFailure> load_config_with_fault(const std::filesystem::path& path);
// A fault of the configuration's content in German, naming the setting, its value, its rule
// and where it lies: "Ungültiger Wert für „Update-Stunde“ (update.window_hour): 300 – erlaubt
// sind 0 bis 23 (Zeile 26, Spalte 22)". Without `with_value` the value found is left out.
std::string config_fault_text(const json::Fault& fault, bool with_value = true);
// The German words of a failed load: the content's fault by config_fault_text, a file that is
// no UTF-8 text with the place of its first stray byte, else the system's words that `text`
// already carries.
std::string load_failure_text(const LoadFailure& failure, bool with_value = true);
// Keeps the file at `path`, which cannot be read, beside it as "{path}.unlesbar" (mode 0600,
// replacing an earlier one) before it is replaced. Returns where it lies, or why it could not
// be kept (then nothing may replace the file).
std::expected<std::filesystem::path, std::string> keep_unreadable_config(
    const std::filesystem::path& path);
// Creates missing folders, then replaces the file atomically (new file mode 0600).
std::expected<void, std::string> save_config(const Config& config,
                                             const std::filesystem::path& path);
// One in-process lock per file path (absolute, normalised), for load-change-save
// sequences of the event-list caches (`EventCache::update`), so that two threads do not
// lose each other's change. Changes of `config.json` in the service take the service
// state's `config_lock` instead, shared by the socket handler and the site.
std::mutex& file_lock(const std::filesystem::path& path);

// Raises a file without `config_version` (read as 0) to version 1. Returns true
// when it changed the record; the caller saves it.
bool migrate_config(Config& config);

// Argon2id, v=19, m=19456, t=2, p=1, 32-byte output, 16 random salt bytes; PHC form.
std::expected<std::string, std::string> hash_password(std::string_view password);
// True when `hash` is a PHC Argon2 string (any variant) that verifies `password`.
bool verify_password_hash(std::string_view password, std::string_view hash);

// What `https_hash` holds after root replaced a configuration whose web password could not be
// read from it: no hash, so no password verifies against it, and not none, so that the site is
// not new (no first-run password) but locked until root sets one with SetPassword.
inline constexpr std::string_view kHttpsLockedAfterRepair =
    "!gesperrt: root setzt das HTTPS-Passwort mit SetPassword";
// The same for the window's settings password: the window refuses every password, the empty one
// too, until SetPassword sets one.
inline constexpr std::string_view kGuiLockedAfterRepair =
    "!gesperrt: root setzt das GUI-Passwort mit SetPassword";

}  // namespace korvendal::config

template <>
struct korvendal::json::Enum<korvendal::config::ViewMode> {
  static constexpr std::array<std::string_view, 3> names{"month", "year", "all"};
};

template <>
struct korvendal::json::Enum<korvendal::config::UpdateChannel> {
  static constexpr std::array<std::string_view, 2> names{"stable", "test"};
};

template <>
struct korvendal::json::Record<korvendal::config::Nextcloud> {
  using T = korvendal::config::Nextcloud;
  static constexpr std::string_view name = "Nextcloud";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("server_url", &T::server_url), field("username", &T::username),
                      field("app_password", &T::app_password));
};

template <>
struct korvendal::json::Record<korvendal::config::EventType> {
  using T = korvendal::config::EventType;
  static constexpr std::string_view name = "EventType";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("nextcloud_path", &T::nextcloud_path),
                      field("folder_filter", &T::folder_filter), field("view_mode", &T::view_mode));
};

template <>
struct korvendal::json::Record<korvendal::config::Cache> {
  using T = korvendal::config::Cache;
  static constexpr std::string_view name = "Cache";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path), field("upper_limit_bytes", &T::upper_limit_bytes),
                      field("lower_limit_bytes", &T::lower_limit_bytes),
                      field("weight_age", &T::weight_age), field("weight_usage", &T::weight_usage),
                      field("fill_interval_hours", &T::fill_interval_hours));
};

template <>
struct korvendal::json::Record<korvendal::config::Update> {
  using T = korvendal::config::Update;
  static constexpr std::string_view name = "Update";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("channel", &T::channel), field("window_hour", &T::window_hour),
                      field("auto_install", &T::auto_install), field("local_dir", &T::local_dir),
                      field("remote_url", &T::remote_url));
};

template <>
struct korvendal::json::Record<korvendal::config::Passwords> {
  using T = korvendal::config::Passwords;
  static constexpr std::string_view name = "Passwords";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("gui_hash", &T::gui_hash), field("https_hash", &T::https_hash));
};

template <>
struct korvendal::json::Record<korvendal::config::HomeAssistant> {
  using T = korvendal::config::HomeAssistant;
  static constexpr std::string_view name = "HomeAssistant";
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::make_tuple(field("url", &T::url), field("dashboard", &T::dashboard),
                      field("username", &T::username), field("password", &T::password),
                      field("kiosk", &T::kiosk), field("button_label", &T::button_label));
};

template <>
struct korvendal::json::Record<korvendal::config::Holiday> {
  using T = korvendal::config::Holiday;
  static constexpr std::string_view name = "Holiday";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("date", &T::date),
                                                 field("enabled", &T::enabled));
};

template <>
struct korvendal::json::Record<korvendal::config::Config> {
  using T = korvendal::config::Config;
  static constexpr std::string_view name = "Config";
  static constexpr bool all_default = true;
  static constexpr auto fields = std::make_tuple(
      field("config_version", &T::config_version), field("nextcloud", &T::nextcloud),
      field("event_types", &T::event_types), field("cache", &T::cache), field("update", &T::update),
      field("concurrency_limit", &T::concurrency_limit), field("https_port", &T::https_port),
      field("autoradio_default", &T::autoradio_default),
      field("verify_checksum", &T::verify_checksum), field("auto_mount", &T::auto_mount),
      field("passwords", &T::passwords), field("holidays", &T::holidays),
      field("homeassistant", &T::homeassistant));
  // A record written before the key existed reads as version 0.
  static void on_missing(T& config, std::size_t index) {
    if (index == 0) config.config_version = 0;
  }
};

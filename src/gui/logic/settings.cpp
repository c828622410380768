/*
 * Carries settings between a `Config` and the fields of the settings page, and checks new event
 * types and holidays before they join a list. Opening the page fills the fields from the
 * configuration; saving clamps and trims them on the way back, so the fields themselves may hold
 * out-of-range numbers until then. New entries are built first and then put to the refusal rules
 * of `config`, whose words are passed on. These functions change only the objects they are given;
 * the store itself is the caller's, and the text functions word its outcome.
 */
#include "gui/logic/settings.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "config/validate.hpp"
#include "util/unicode.hpp"

namespace korvendal::gui::logic {

namespace {

template <typename T>
T clamp_to(int value, int low, int high) {
  // Clamping before the cast keeps the value meaningful: port 70000 becomes 65535, where a bare
  // cast to 16 bits would give 4464. The range low..high must fit into T.
  return static_cast<T>(std::clamp(value, low, high));
}

std::string trimmed(std::string_view text) {
  return std::string(util::trim(text));
}

}  // namespace

std::uint16_t clamp_port(int value) {
  return clamp_to<std::uint16_t>(value, 1, 65535);
}
std::uint8_t clamp_concurrency(int value) {
  return clamp_to<std::uint8_t>(value, 1, 16);
}
std::uint8_t clamp_hour(int value) {
  return clamp_to<std::uint8_t>(value, 0, 23);
}
std::uint8_t clamp_weight(int value) {
  return clamp_to<std::uint8_t>(value, 0, 100);
}

std::uint64_t gib_to_bytes(std::int64_t gib) {
  // Has to precede the cast to unsigned, which would turn -1 into a huge count.
  if (gib <= 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto g = static_cast<std::uint64_t>(gib);
  // kMax >> 30 is 2^34 - 1, the largest count whose shift loses no bits; above it the result
  // saturates. An ordinary 20 GiB gives 21,474,836,480 bytes.
  if (g > (kMax >> 30)) return kMax;
  return g << 30;
}

int bytes_to_gib(std::uint64_t bytes) {
  const std::uint64_t gib = bytes >> 30;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // The minimum is taken in 64 bits, before narrowing, so the cast cannot overflow the int.
  return static_cast<int>(std::min(gib, kMax));
}

CacheLimits cache_limits(std::int64_t upper_gib, std::int64_t lower_gib) {
  CacheLimits limits;
  limits.upper_bytes = gib_to_bytes(upper_gib);
  // The upper limit wins: upper 10 and lower 15 give 10 GiB for both, and an upper limit of 0 or
  // less makes both 0.
  limits.lower_bytes = std::min(gib_to_bytes(lower_gib), limits.upper_bytes);
  return limits;
}

SettingsFields settings_fields_from(const config::Config& config, std::int32_t current_year) {
  SettingsFields f;
  f.https_port = config.https_port;
  f.concurrency = config.concurrency_limit;
  f.update_hour = config.update.window_hour;
  f.auto_install = config.update.auto_install;
  f.autoradio_default = config.autoradio_default;
  f.cache_path = config.cache.path;
  f.cache_upper_gib = bytes_to_gib(config.cache.upper_limit_bytes);
  f.cache_lower_gib = bytes_to_gib(config.cache.lower_limit_bytes);
  f.weight_age = config.cache.weight_age;
  f.weight_usage = config.cache.weight_usage;
  f.nextcloud_url = config.nextcloud.server_url;
  f.ha_url = config.homeassistant.url;
  f.ha_dashboard = config.homeassistant.dashboard;
  f.ha_username = config.homeassistant.username;
  f.ha_password = config.homeassistant.password;
  f.ha_kiosk = config.homeassistant.kiosk;
  f.ha_button_label = config.homeassistant.button_label;
  // Not a stored value: it comes from the caller, and apply_settings does not write it back.
  f.holiday_year = current_year;
  return f;
}

void apply_settings(config::Config& config, const SettingsFields& fields,
                    std::string_view nextcloud_url, std::string_view cache_path) {
  config.https_port = clamp_port(fields.https_port);
  config.concurrency_limit = clamp_concurrency(fields.concurrency);
  config.update.window_hour = clamp_hour(fields.update_hour);
  config.autoradio_default = fields.autoradio_default;
  config.update.auto_install = fields.auto_install;
  // The server URL and the cache path come from the two parameters; the fields of the same meaning
  // in `fields` are not read by this function.
  config.nextcloud.server_url = trimmed(nextcloud_url);
  if (auto path = trimmed(cache_path); !path.empty()) config.cache.path = std::move(path);
  // The two limits are converted together, so that the lower one is held against the upper one of
  // the same save and not against the stored one.
  const auto limits = cache_limits(fields.cache_upper_gib, fields.cache_lower_gib);
  config.cache.upper_limit_bytes = limits.upper_bytes;
  config.cache.lower_limit_bytes = limits.lower_bytes;
  config.cache.weight_age = clamp_weight(fields.weight_age);
  config.cache.weight_usage = clamp_weight(fields.weight_usage);
  auto& ha = config.homeassistant;
  ha.url = trimmed(fields.ha_url);
  ha.dashboard = trimmed(fields.ha_dashboard);
  ha.username = trimmed(fields.ha_username);
  // Not trimmed, because white space at either end can be part of a password.
  ha.password = fields.ha_password;
  ha.kiosk = fields.ha_kiosk;
  ha.button_label = trimmed(fields.ha_button_label);
  // Tested after trimming, so a label of nothing but spaces also gets the default.
  if (ha.button_label.empty()) ha.button_label = config::HomeAssistant::defaults().button_label;
}

std::string save_result_text(const std::expected<void, std::string>& result) {
  if (result) return std::string(kSavedText);
  return fmt::format("Speichern fehlgeschlagen: {}", result.error());
}

std::string store_result_text(const std::expected<StoredIn, std::string>& result) {
  if (result && *result == StoredIn::ThisMachine) return std::string(kStoredHereOnlyText);
  if (result) return std::string(kSavedText);
  // Repacked as a result without a value, so the wording of a failure stays in one place.
  return save_result_text(std::expected<void, std::string>(std::unexpected(result.error())));
}

bool settings_login_accepts(const config::Passwords& passwords, std::string_view password) {
  // Must come first, as the next line dereferences the optional hash.
  if (!passwords.gui_hash) return true;
  return config::verify_password_hash(password, *passwords.gui_hash);
}

std::string account_status_text(const config::Nextcloud& nextcloud) {
  if (nextcloud.app_password) return fmt::format("Verbunden als {}", nextcloud.username);
  return std::string(kNotConnectedText);
}

std::vector<EventTypeRow> event_type_rows(const std::vector<config::EventType>& types) {
  std::vector<EventTypeRow> rows;
  rows.reserve(types.size());
  for (const auto& t : types) rows.push_back({t.name, t.nextcloud_path, t.folder_filter});
  return rows;
}

std::vector<HolidayRow> holiday_rows(const std::vector<config::Holiday>& holidays) {
  std::vector<HolidayRow> rows;
  rows.reserve(holidays.size());
  for (const auto& h : holidays) rows.push_back({h.date, h.name, h.enabled});
  return rows;
}

std::expected<config::EventType, std::string> new_event_type(std::string_view name,
                                                             std::string_view path,
                                                             std::string_view filter) {
  config::EventType type;
  type.name = trimmed(name);
  type.nextcloud_path = trimmed(path);
  type.folder_filter = trimmed(filter);
  type.view_mode = config::ViewMode::Month;
  // The rules see the trimmed texts, so a name of spaces is judged as an empty one.
  if (auto why = config::event_type_refusal(type)) return std::unexpected(std::move(*why));
  return type;
}

NewHoliday new_holiday(std::string_view name, std::string_view date) {
  NewHoliday result;
  // The date is brought into its stored form first, and the holiday below is built from that form,
  // so the second check and the list both get the date as it will be stored.
  auto as_stored = config::holiday_date_as_stored(trimmed(date));
  if (!as_stored) {
    result.refusal = std::move(as_stored.error());
    return result;
  }
  const config::Holiday holiday{trimmed(name), std::move(*as_stored), true};
  if (auto why = config::holiday_refusal(holiday)) {
    // `check` starts out as Refused, so both early returns only have to add the reason; `holiday`
    // stays at its defaults.
    result.refusal = std::move(*why);
    return result;
  }
  result.check = HolidayCheck::Accepted;
  result.holiday = holiday;
  return result;
}

bool toggle_holiday_row(std::vector<config::Holiday>& holidays, int row) {
  // A negative row means entry 0, as in remove_row; it is limited before the cast, which would
  // make it a huge index.
  const std::size_t i = row < 0 ? 0 : static_cast<std::size_t>(row);
  if (i >= holidays.size()) return false;
  holidays[i].enabled = !holidays[i].enabled;
  return true;
}

std::string holidays_added_text(std::size_t count) {
  return fmt::format("{} Feiertag(e) hinzugefügt.", count);
}

std::string holidays_added_text(std::size_t count, StoredIn stored) {
  // Puts the notice behind the count sentence, with a space between: "3 Feiertag(e) hinzugefügt.
  // Nur auf diesem Rechner gespeichert, …".
  if (stored == StoredIn::ThisMachine)
    return fmt::format("{} {}", holidays_added_text(count), kStoredHereOnlyText);
  return holidays_added_text(count);
}

void take_configured_holidays(std::vector<config::Holiday>& window_list,
                              const std::vector<config::Holiday>& configured) {
  // Replaces the whole list and merges nothing, so entries found only in the window's list are
  // lost when the configured one has any.
  if (!configured.empty()) window_list = configured;
}

}  // namespace korvendal::gui::logic

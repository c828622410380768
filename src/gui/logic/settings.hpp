#pragma once
// The settings page without Qt: its fields read from and written into a `Config` (clamps,
// GiB units, trimming), the login decision, and the event-type and holiday list edits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace korvendal::gui::logic {

inline constexpr std::string_view kSavedText = "Gespeichert.";
inline constexpr std::string_view kWrongPasswordText = "Falsches Passwort.";
inline constexpr std::string_view kLockedAfterRepairText =
    "Einstellungen gesperrt: Das GUI-Passwort ließ sich aus der reparierten Konfiguration nicht "
    "lesen – root setzt es mit SetPassword.";
inline constexpr std::string_view kNotConnectedText = "Nicht verbunden";
// A store that could only go into this user's own file: the service keeps its own settings.
inline constexpr std::string_view kStoredHereOnlyText =
    "Nur auf diesem Rechner gespeichert, weil der Dienst nicht erreichbar war.";

// Where a store of the configuration went: to the service, or (no service could be reached at
// all) into the window user's own config.json.
enum class StoredIn { Service, ThisMachine };

// The settings page's fields as the window holds them (plain ints as the spin boxes give them).
struct SettingsFields {
  int https_port = 8443;
  int concurrency = 3;
  int update_hour = 3;
  bool auto_install = true;
  bool autoradio_default = false;
  std::string cache_path;
  int cache_upper_gib = 20;
  int cache_lower_gib = 15;
  int weight_age = 50;
  int weight_usage = 50;
  std::string nextcloud_url;
  std::string ha_url;
  std::string ha_dashboard;
  std::string ha_username;
  std::string ha_password;
  bool ha_kiosk = true;
  std::string ha_button_label;
  int holiday_year = 2026;
  bool operator==(const SettingsFields&) const = default;
};

// Clamps of the save: port 1..65535, concurrency 1..16, hour 0..23, weights 0..100.
std::uint16_t clamp_port(int value);
std::uint8_t clamp_concurrency(int value);
std::uint8_t clamp_hour(int value);
std::uint8_t clamp_weight(int value);

// max(gib, 0) × 2^30, saturating at the largest 64-bit count.
std::uint64_t gib_to_bytes(std::int64_t gib);
// Whole GiB (remainder dropped), saturating at the largest int.
int bytes_to_gib(std::uint64_t bytes);

struct CacheLimits {
  std::uint64_t upper_bytes = 0;
  std::uint64_t lower_bytes = 0;  // never above upper_bytes
  bool operator==(const CacheLimits&) const = default;
};
CacheLimits cache_limits(std::int64_t upper_gib, std::int64_t lower_gib);

// The page's fields when it is opened: the stored values, the limits in whole GiB, the
// holiday year = the current year.
SettingsFields settings_fields_from(const config::Config& config, std::int32_t current_year);

// "Speichern": the fields clamped and trimmed (Unicode white space; the HA password as typed)
// into `config`; keys the page does not show keep their values. A blank cache path keeps the
// stored one, a blank button label becomes the default label.
void apply_settings(config::Config& config, const SettingsFields& fields,
                    std::string_view nextcloud_url, std::string_view cache_path);

// "Gespeichert." or "Speichern fehlgeschlagen: {}".
std::string save_result_text(const std::expected<void, std::string>& result);
// The same for a store that says where it went: kStoredHereOnlyText for this machine's file.
std::string store_result_text(const std::expected<StoredIn, std::string>& result);

// The login: no stored hash accepts any password (the empty one too); a stored hash that
// cannot be parsed accepts none; otherwise the hash must verify the password.
bool settings_login_accepts(const config::Passwords& passwords, std::string_view password);

// "Verbunden als {}" with the user name when an app password is stored, else "Nicht verbunden".
std::string account_status_text(const config::Nextcloud& nextcloud);

// --- Event types and holidays ----------------------------------------------------------------

struct EventTypeRow {
  std::string name;
  std::string nextcloud_path;
  std::string folder_filter;
  bool operator==(const EventTypeRow&) const = default;
};

struct HolidayRow {
  std::string date;  // as stored
  std::string name;
  bool enabled = false;
  bool operator==(const HolidayRow&) const = default;
};

std::vector<EventTypeRow> event_type_rows(const std::vector<config::EventType>& types);
std::vector<HolidayRow> holiday_rows(const std::vector<config::Holiday>& holidays);

// "Hinzufügen" of an event type: the trimmed texts, view mode "month"; or why the service would
// refuse it, in its words (config::event_type_refusal: a blank name or folder, a folder it does
// not take).
std::expected<config::EventType, std::string> new_event_type(std::string_view name,
                                                             std::string_view path,
                                                             std::string_view filter);

enum class HolidayCheck { Refused, Accepted };
struct NewHoliday {
  HolidayCheck check = HolidayCheck::Refused;
  config::Holiday holiday;  // set when Accepted: trimmed name, the date as stored, enabled
  std::string refusal;      // set when Refused: why, in the service's words
};
// "Hinzufügen" of a holiday: Refused when the service would refuse the date (an empty or blank
// one too; config::holiday_date_as_stored: the one rule for dates) or the trimmed name, the date
// first as on the page; else the holiday to append, with its date as the service stores it.
NewHoliday new_holiday(std::string_view name, std::string_view date);

// Removes entry max(row, 0) when it exists; true when one was removed.
template <typename T>
bool remove_row(std::vector<T>& list, int row) {
  const std::size_t i = row < 0 ? 0 : static_cast<std::size_t>(row);
  if (i >= list.size()) return false;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

// Inverts `enabled` of entry max(row, 0) when it exists; true when one was switched.
bool toggle_holiday_row(std::vector<config::Holiday>& holidays, int row);

// "{} Feiertag(e) hinzugefügt.".
std::string holidays_added_text(std::size_t count);
// The same after a store that went into this machine's file only.
std::string holidays_added_text(std::size_t count, StoredIn stored);

// Opening the settings: a non-empty configured holiday list replaces the window's, an empty
// one keeps it.
void take_configured_holidays(std::vector<config::Holiday>& window_list,
                              const std::vector<config::Holiday>& configured);

}  // namespace korvendal::gui::logic

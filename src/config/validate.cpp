#include "config/validate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "event/event.hpp"

namespace korvendal::config {

namespace {

// A value as the refusal shows it: long texts cut at a character boundary.
std::string shown(std::string_view value) {
  constexpr std::size_t kMost = 80;
  if (value.size() <= kMost) return fmt::format("„{}“", value);
  std::size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("„{}…“", value.substr(0, cut));
}

std::string refused(std::string_view label, std::string_view key, std::string_view value,
                    std::string_view reason) {
  return fmt::format("Ungültiger Wert für „{}“ ({}): {} – {}.", label, key, value, reason);
}

std::string refused_folder(std::string_view label, std::string_view key, std::string why) {
  if (!why.ends_with('.')) why += '.';
  return fmt::format("Ungültiger Wert für „{}“ ({}): {}", label, key, why);
}

// An address judged by the client that uses it; the empty text means none.
std::optional<std::string> address_refusal(std::string_view label, std::string_view key,
                                           const std::string& address, const AddressJudge& judge) {
  if (address.empty()) return std::nullopt;
  if (!judge) {
    return refused(label, key, shown(address), "die Adresse kann hier nicht geprüft werden");
  }
  if (auto why = judge(address)) return refused(label, key, shown(address), *why);
  return std::nullopt;
}

bool leap(std::int32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The date a holiday's text begins with exists, in a year the calendar counts.
bool holiday_date_ok(std::string_view text) {
  const auto date = event::date_prefix(text);
  if (!date || date->year < 1 || date->year > 9999) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned most = kDays[date->month - 1] + (date->month == 2 && leap(date->year) ? 1 : 0);
  return date->day <= most;
}

std::optional<std::string> folder_refusal(std::string_view label, std::string_view key,
                                          const std::string& dir, const FolderJudge& judge) {
  if (dir.empty() || dir.front() != '/') {
    return refused(label, key, shown(dir), "erlaubt ist nur ein absoluter Pfad");
  }
  if (!judge) {
    return refused(label, key, shown(dir), "der Ordner kann hier nicht geprüft werden");
  }
  if (auto why = judge(dir)) return refused_folder(label, key, std::move(*why));
  return std::nullopt;
}

template <class T>
bool is_new(const T& item, const std::vector<T>& before) {
  return std::find(before.begin(), before.end(), item) == before.end();
}

}  // namespace

std::optional<std::string> nextcloud_path_refusal(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") {
      return refused("Nextcloud-Pfad", "event_types.nextcloud_path", shown(path),
                     "Abschnitte „.“ und „..“ sind nicht erlaubt");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

std::optional<std::string> config_refusal(const Config& next, const Config& stored,
                                          const FolderJudges& folders,
                                          const AddressJudges& addresses) {
  if (next.nextcloud.server_url != stored.nextcloud.server_url) {
    if (auto why = address_refusal("Nextcloud-URL", "nextcloud.server_url",
                                   next.nextcloud.server_url, addresses.nextcloud)) {
      return why;
    }
  }
  for (const EventType& type : next.event_types) {
    if (!is_new(type, stored.event_types)) continue;
    if (auto why = nextcloud_path_refusal(type.nextcloud_path)) return why;
  }
  if (next.cache.path != stored.cache.path) {
    if (auto why = folder_refusal("Cache-Pfad", "cache.path", next.cache.path, folders.cache)) {
      return why;
    }
  }
  if (next.update.window_hour != stored.update.window_hour && next.update.window_hour > 23) {
    return refused("Update-Stunde", "update.window_hour", std::to_string(next.update.window_hour),
                   "erlaubt sind 0 bis 23");
  }
  if (next.update.local_dir != stored.update.local_dir) {
    if (auto why = folder_refusal("Update-Pfad", "update.local_dir", next.update.local_dir,
                                  folders.update)) {
      return why;
    }
  }
  if (next.update.remote_url != stored.update.remote_url) {
    if (auto why = address_refusal("Update-Quelle", "update.remote_url", next.update.remote_url,
                                   addresses.update_source)) {
      return why;
    }
  }
  if (next.https_port != stored.https_port && next.https_port == 0) {
    return refused("HTTPS-Port", "https_port", "0", "erlaubt sind 1 bis 65535");
  }
  for (const Holiday& holiday : next.holidays) {
    if (!is_new(holiday, stored.holidays) || holiday_date_ok(holiday.date)) continue;
    return refused("Datum", "holidays.date", shown(holiday.date),
                   "erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT mit dem Jahr 1 bis 9999");
  }
  if (next.homeassistant.url != stored.homeassistant.url) {
    if (auto why = address_refusal("Home-Assistant-Start-URL", "homeassistant.url",
                                   next.homeassistant.url, addresses.home_assistant)) {
      return why;
    }
  }
  return std::nullopt;
}

}  // namespace korvendal::config

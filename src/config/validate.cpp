#include "config/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "event/event.hpp"
#include "util/unicode.hpp"
#include "util/web_address.hpp"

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

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
         c == '~' || c == '%';
}

// "host[:port]" after the scheme, up to the path: a name or [IPv6] and a port 1–65535.
bool authority_ok(std::string_view rest) {
  std::string_view a = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = a.substr(0, close + 1);
    port = a.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else {
    if (const auto colon = a.find(':'); colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return false;
  }
  if (port.empty()) return true;
  port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An address with one of `schemes` and a server; the empty text means none.
bool address_ok(std::string_view text, std::initializer_list<std::string_view> schemes) {
  text = util::trim(text);
  if (text.empty()) return true;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower_ascii(text.substr(0, sep));
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
  return authority_ok(text.substr(sep + 3));
}

// The Home Assistant address as the window and the site reach it: a host without a scheme
// means http.
bool home_assistant_address_ok(std::string_view text) {
  text = util::trim(text);
  if (text.empty()) return true;
  auto address = util::web_address(text);
  if (!address) return false;
  return address_ok(address->text, {"http", "https"});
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

std::optional<std::string> holiday_date_refusal(std::string_view date) {
  if (holiday_date_ok(date)) return std::nullopt;
  return refused("Datum", "holidays.date", shown(date),
                 "erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT mit dem Jahr 1 bis 9999");
}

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
                                          const FolderJudges& folders) {
  if (next.nextcloud.server_url != stored.nextcloud.server_url &&
      !address_ok(next.nextcloud.server_url, {"http", "https"})) {
    return refused("Nextcloud-URL", "nextcloud.server_url", shown(next.nextcloud.server_url),
                   "erlaubt sind Adressen mit http:// oder https://");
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
  if (next.update.remote_url != stored.update.remote_url &&
      !address_ok(next.update.remote_url, {"https"})) {
    return refused("Update-Quelle", "update.remote_url", shown(next.update.remote_url),
                   "erlaubt sind nur Adressen mit https://");
  }
  if (next.https_port != stored.https_port && next.https_port == 0) {
    return refused("HTTPS-Port", "https_port", "0", "erlaubt sind 1 bis 65535");
  }
  for (const Holiday& holiday : next.holidays) {
    if (!is_new(holiday, stored.holidays)) continue;
    if (auto why = holiday_date_refusal(holiday.date)) return why;
  }
  if (next.homeassistant.url != stored.homeassistant.url &&
      !home_assistant_address_ok(next.homeassistant.url)) {
    return refused("Home-Assistant-Start-URL", "homeassistant.url", shown(next.homeassistant.url),
                   "erlaubt sind Adressen mit http:// oder https://");
  }
  return std::nullopt;
}

}  // namespace korvendal::config

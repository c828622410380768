// The settings page and its save, event types and holidays.
#include "httpd/pages_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "config/holidays.hpp"
#include "config/validate.hpp"
#include "httpd/auth.hpp"
#include "httpd/handlers.hpp"
#include "httpd/pages.hpp"
#include "httpd/request_checks.hpp"
#include "httpd/site_config.hpp"
#include "httpd/text.hpp"
#include "util/unicode.hpp"

namespace korvendal::httpd {

namespace {

constexpr double kGiB = 1073741824.0;
// The tag is left open after href=. Whoever inserts it supplies the quoted address, the closing
// bracket, the text and the end tag, which is why the format strings go on with {}\"/path\">.
constexpr std::string_view kLink = "<a style=\"color:#7fa6ff\" href=";

std::string trimmed(std::string_view s) {
  return std::string(util::trim(s));
}

// Nothing is escaped here: limits goes in as ready attribute text and value as it stands. That
// holds because the callers pass literals and the output of std::to_string or format_gib. Free
// text belongs in text_input.
std::string number_input(std::string_view label, std::string_view name, std::string_view limits,
                         std::string_view value) {
  return fmt::format("<label>{} <input type=\"number\" name=\"{}\" {} value=\"{}\"></label>", label,
                     name, limits, value);
}

// Only value is escaped. The label and extra are inserted raw, so they have to stay literals of
// this code; extra carries whole attributes such as a placeholder, and its leading blank is
// written only when there is something to separate.
std::string text_input(std::string_view label, std::string_view name, std::string_view value,
                       std::string_view extra = {}) {
  return fmt::format("<label>{} <input type=\"text\" name=\"{}\"{}{} value=\"{}\"></label>", label,
                     name, extra.empty() ? "" : " ", extra, html_escape(value));
}

// The box has no value attribute, so a ticked one is sent with the browser's default value and an
// unticked one is not sent at all. The content therefore says nothing, and apply_settings_form
// looks only at whether the field is present.
std::string check_box(std::string_view label, std::string_view name, bool checked) {
  return fmt::format("<label><input type=\"checkbox\" name=\"{}\"{}> {}</label>", name,
                     checked ? " checked" : "", label);
}

// With mark false, selected is ignored and no option is marked, so a browser preselects the first
// one, Monat. The form that adds a type uses it that way; the edit page passes true to show the
// stored mode.
std::string view_mode_options(config::ViewMode selected, bool mark) {
  using config::ViewMode;
  auto option = [&](ViewMode mode, std::string_view value, std::string_view text) {
    return fmt::format("<option value=\"{}\"{}>{}</option>", value,
                       mark && mode == selected ? " selected" : "", text);
  };
  return option(ViewMode::Month, "month", "Monat") + option(ViewMode::Year, "year", "Jahr") +
         option(ViewMode::All, "all", "Alles");
}

// Shared by adding and editing, so both judge and store the same trimmed text. An unknown view
// mode is not refused here, because parse_view_mode turns it into Month.
config::EventType event_type_from(std::string_view name, std::string_view path,
                                  std::string_view filter, std::string_view view_mode) {
  config::EventType t;
  t.name = trimmed(name);
  t.nextcloud_path = trimmed(path);
  t.folder_filter = trimmed(filter);
  t.view_mode = parse_view_mode(view_mode);
  return t;
}

// An index that names no entry of the list `key` of `size` entries.
Response bad_index(std::string_view key, std::uint64_t index, std::size_t size) {
  // The empty list needs its own words: size is unsigned, so size - 1 would wrap to a huge upper
  // bound. With three entries the page says that 0 to 2 are allowed.
  const std::string allowed = size == 0 ? std::string("die Liste ist leer")
                                        : fmt::format("erlaubt sind 0 bis {}", size - 1);
  return refusal_page(404, config::value_refusal(key, std::to_string(index), allowed), "/settings");
}

// Removes the entry `index` of the list `key`; an index beyond it is refused.
template <class T>
std::optional<Response> erase_at(std::vector<T>& list, std::string_view key, std::uint64_t index) {
  // The bound is checked before the cast to a signed offset, so the iterator never leaves the
  // list. Later entries move down: removing 1 from a list of four turns entries 2 and 3 into 1 and
  // 2. An index is a position at the time of the change, not a lasting id.
  if (index >= list.size()) return bad_index(key, index, list.size());
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  return std::nullopt;
}

}  // namespace

// --- values -------------------------------------------------------------------

std::string format_gib(std::uint64_t bytes) {
  // Whole amounts are written without a decimal, others with one: 2147483648 bytes give "2" and
  // 1610612736 give "1.5". Finer fractions are rounded for display, and 0 bytes give "0".
  const double x = static_cast<double>(bytes) / kGiB;
  const double whole = std::trunc(x);
  // The tolerance is far smaller than one byte's share of a GiB (about 9.3e-10), so 2 GiB plus one
  // byte does not count as whole and appears as "2.0".
  if (std::fabs(x - whole) < DBL_EPSILON) return fmt::format("{:.0f}", whole);
  return fmt::format("{:.1f}", x);
}

std::uint64_t gib_to_bytes(double gib) {
  // NaN needs its own test, since every ordering comparison with it is false and it would
  // otherwise reach the integer cast below. Zero and negative amounts become 0.
  if (std::isnan(gib) || gib <= 0) return 0;
  const double bytes = gib * kGiB;
  // The bound is 2^64, the first value that no longer fits; casting it or anything larger would be
  // undefined. From 17179869184 GiB upwards, infinity included, the result stays at the largest
  // std::uint64_t. The cast below drops any fraction of a byte, and 0.5 GiB becomes 536870912.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// Case and surrounding white space do not matter, so " Year " is Year. Everything unknown, the
// empty text included, falls back to Month instead of failing.
config::ViewMode parse_view_mode(std::string_view text) {
  const std::string mode = util::to_lower(util::trim(text));
  if (mode == "all") return config::ViewMode::All;
  if (mode == "year") return config::ViewMode::Year;
  return config::ViewMode::Month;
}

// Copies the submitted fields over the loaded configuration. A missing field leaves its setting
// alone, except for the five check boxes at the end, where missing means off. A request that
// carries only some of the fields therefore switches off each box it does not name.
void apply_settings_form(config::Config& c, const SettingsForm& f) {
  // The clamps of the numbers, of the lower limit and of the label are every door's: the
  // judgement of the change applies them (config::apply_field_rules).
  if (f.https_port) c.https_port = *f.https_port;
  if (f.concurrency) c.concurrency_limit = *f.concurrency;
  if (f.window_hour) c.update.window_hour = *f.window_hour;
  // Addresses are taken as sent: white space around one is refused, as every door refuses it.
  if (f.nc_server_url) c.nextcloud.server_url = *f.nc_server_url;
  // A blank path keeps the stored one, so clearing the input cannot leave the cache without a
  // folder. The update directory below follows the same rule.
  if (f.cache_path) {
    if (auto p = util::trim(*f.cache_path); !p.empty()) c.cache.path = std::string(p);
  }
  // The form speaks in GiB, the configuration in bytes. Each limit is converted by itself; how the
  // two relate is not looked at here.
  if (f.cache_upper_gib) c.cache.upper_limit_bytes = gib_to_bytes(*f.cache_upper_gib);
  if (f.cache_lower_gib) c.cache.lower_limit_bytes = gib_to_bytes(*f.cache_lower_gib);
  if (f.cache_weight_age) c.cache.weight_age = *f.cache_weight_age;
  if (f.cache_weight_usage) c.cache.weight_usage = *f.cache_weight_usage;
  if (f.cache_fill_hours) c.cache.fill_interval_hours = *f.cache_fill_hours;
  if (f.update_dir) {
    if (auto d = util::trim(*f.update_dir); !d.empty()) c.update.local_dir = std::string(d);
  }
  if (f.update_remote_url) c.update.remote_url = *f.update_remote_url;
  // Only "test", in any case and with blanks around it, selects the test channel. Any other text
  // that was sent means Stable, while a missing field keeps the stored channel.
  if (f.update_channel) {
    c.update.channel = util::to_lower(util::trim(*f.update_channel)) == "test"
                           ? config::UpdateChannel::Test
                           : config::UpdateChannel::Stable;
  }
  if (f.ha_url) c.homeassistant.url = *f.ha_url;
  // Unlike the paths above, a blank value is stored here: an empty dashboard stands for the
  // default one and an empty user name for no automatic login, as the labels in the form say.
  if (f.ha_dashboard) c.homeassistant.dashboard = trimmed(*f.ha_dashboard);
  if (f.ha_username) c.homeassistant.username = trimmed(*f.ha_username);
  // The input is always shown empty: only a typed password replaces the stored one.
  if (f.ha_password && !f.ha_password->empty()) c.homeassistant.password = *f.ha_password;
  if (f.ha_button_label) c.homeassistant.button_label = trimmed(*f.ha_button_label);
  // A browser leaves unchecked boxes out.
  c.autoradio_default = f.autoradio.has_value();
  c.verify_checksum = f.verify_checksum.has_value();
  c.auto_mount = f.auto_mount.has_value();
  c.update.auto_install = f.auto_install.has_value();
  c.homeassistant.kiosk = f.ha_kiosk.has_value();
}

// Rewrites a form error of the shape "key: reason" into a refusal that names the setting as the
// configuration does. For "concurrency: ..." the refusal speaks of concurrency_limit. It gives
// nullopt when the error has no such shape or its key is not one of the number fields in the
// table.
std::optional<std::string> FormRecord<SettingsForm>::value_refusal(std::string_view body,
                                                                   std::string_view error) {
  const auto colon = error.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key = error.substr(0, colon);
  struct Number {
    std::string_view form_key, config_key;
    bool gib;
  };
  // Pairs the name of an input with the name of its setting. A number input added to
  // settings_form_html needs a row here to get this kind of refusal. The gib flag marks the two
  // inputs whose unit differs from the stored bytes, so that the allowed range is worded in GiB
  // for them.
  static constexpr Number kNumbers[] = {
      {"https_port", "https_port", false},
      {"concurrency", "concurrency_limit", false},
      {"window_hour", "update.window_hour", false},
      {"cache_upper_gib", "cache.upper_limit_bytes", true},
      {"cache_lower_gib", "cache.lower_limit_bytes", true},
      {"cache_weight_age", "cache.weight_age", false},
      {"cache_weight_usage", "cache.weight_usage", false},
      {"cache_fill_hours", "cache.fill_interval_hours", false},
  };
  const auto* number = std::find_if(std::begin(kNumbers), std::end(kNumbers),
                                    [key](const Number& n) { return n.form_key == key; });
  if (number == std::end(kNumbers)) return std::nullopt;
  // The value that failed is the key's first: a second one is refused as repeated.
  std::string value;
  // The error carries only the key, so the rejected text is looked up again in the request body.
  // If the key is not found, value stays empty and is shown as an empty quoted text.
  for (auto& [name, v] : decode_urlencoded(body)) {
    if (name == key) {
      value = std::move(v);
      break;
    }
  }
  // A number is shown as written, anything else as a text, as the socket's refusal does.
  static const auto is_number = [](std::string_view v) {
    // One leading sign is allowed, then digits with at most one point that has digits on both
    // sides. "-5" and "1.5" pass; "1,5", ".5", "1.5.2" and the empty text do not. The view is
    // taken by value, so dropping the sign here does not shorten what is shown.
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    const auto point = v.find('.');
    auto digits = [](std::string_view d) {
      return !d.empty() &&
             std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return point == std::string_view::npos
               ? digits(v)
               : digits(v.substr(0, point)) && digits(v.substr(point + 1));
  };
  const std::string shown = is_number(value) ? value : config::quoted_value(value);
  // For example, "2,5" sent as cache_upper_gib is shown quoted, under the name
  // cache.upper_limit_bytes, with the words that ask for GiB and a decimal point.
  std::string allowed = number->gib ? std::string(
                                          "erlaubt ist eine Zahl in GiB ab 0, mit Punkt als "
                                          "Dezimalzeichen")
                                    : config::allowed_words(number->config_key);
  // Stands in when allowed_words has nothing to say about a key, so that the refusal never ends
  // without a hint.
  if (allowed.empty()) allowed = "erlaubt sind ganze Zahlen ab 0";
  return config::value_refusal(number->config_key, shown, allowed);
}

// --- pages --------------------------------------------------------------------

std::string event_type_item_html(std::uint64_t index, const config::EventType& t) {
  // This piece is markup by the time it reaches the format call below, so the stored filter is
  // escaped here. Escaping the finished piece again would show its tags as text.
  const std::string filter =
      t.folder_filter.empty()
          ? std::string("<span style=\"color:#888\">(kein Filter)</span>")
          : fmt::format("Filter: <code>{}</code>", html_escape(t.folder_filter));
  // The index goes in twice: into the address of the edit link and into the hidden field of the
  // remove form. Removal is a POST of its own, so merely following a link changes nothing.
  return fmt::format(
      "<li>{} → {} – {} {}\"/et-edit?index={}\">Ändern</a> <form method=\"post\" "
      "action=\"/et-remove\" style=\"display:inline\"><input type=\"hidden\" name=\"index\" "
      "value=\"{}\"><button type=\"submit\">Entfernen</button></form></li>",
      html_escape(t.name), html_escape(t.nextcloud_path), filter, kLink, index, index);
}

std::string event_type_list_html(const std::vector<config::EventType>& types) {
  std::string out;
  // The loop counter becomes the index the handlers receive, so the list has to be written whole
  // and in stored order. Sorting or filtering it here would make the buttons act on other entries.
  for (std::size_t i = 0; i < types.size(); ++i) out += event_type_item_html(i, types[i]);
  return out;
}

// The hidden index travels back with the save and tells event_type_edit_save which entry to
// replace. All fields are prefilled because the save overwrites the whole entry, not just what was
// changed.
std::string event_type_edit_html(std::uint64_t index, const config::EventType& t) {
  const std::string body = fmt::format(
      "<h1>Veranstaltungstyp ändern</h1><form method=\"post\" action=\"/et-edit\" "
      "style=\"display:grid;gap:.6rem;max-width:32rem\"><input type=\"hidden\" name=\"index\" "
      "value=\"{}\"><label>Name <input name=\"name\" value=\"{}\" required></label><label>"
      "Nextcloud-Pfad <input name=\"path\" value=\"{}\" required></label><label>Regex-Filter "
      "(optional) <input name=\"folder_filter\" value=\"{}\"></label><label>Ansicht <select "
      "name=\"view_mode\">{}</select></label><button type=\"submit\" style=\"padding:.5rem "
      "1rem\">Speichern</button></form><p>{}\"/settings\">Zurück zu den Einstellungen</a></p>",
      index, html_escape(t.name), html_escape(t.nextcloud_path), html_escape(t.folder_filter),
      view_mode_options(t.view_mode, true), kLink);
  return page_html(page_title("Veranstaltungstyp ändern"), body);
}

std::string holiday_item_html(std::uint64_t index, const config::Holiday& h) {
  // The text shows the present state and the button the opposite action: an enabled holiday reads
  // "aktiv" next to "Deaktivieren". Toggle and remove are separate forms, each with its own copy
  // of the index.
  return fmt::format(
      "<li><b>{}</b> {} – {} <form method=\"post\" action=\"/hol-toggle\" "
      "style=\"display:inline\"><input type=\"hidden\" name=\"index\" value=\"{}\"><button "
      "type=\"submit\">{}</button></form> <form method=\"post\" action=\"/hol-remove\" "
      "style=\"display:inline\"><input type=\"hidden\" name=\"index\" value=\"{}\"><button "
      "type=\"submit\">Entfernen</button></form></li>",
      html_escape(h.date), html_escape(h.name), h.enabled ? "aktiv" : "inaktiv", index,
      h.enabled ? "Deaktivieren" : "Aktivieren", index);
}

std::string holiday_list_html(const std::vector<config::Holiday>& holidays) {
  std::string out;
  for (std::size_t i = 0; i < holidays.size(); ++i) out += holiday_item_html(i, holidays[i]);
  return out;
}

namespace {

// The Home Assistant browser's fields of the settings form.
std::string homeassistant_fieldset_html(const config::HomeAssistant& ha) {
  // This fragment is placed inside the settings form and is saved with it. It must not open a form
  // of its own, since HTML does not allow nested forms.
  std::string b;
  b += "<fieldset style=\"border:1px solid "
       "#333;border-radius:.4rem;display:grid;gap:.6rem\"><legend>"
       "Home-Assistant-Browser (\U0001F310-Tab)</legend>";
  b += text_input("Start-URL", "ha_url", ha.url, "placeholder=\"http://homeassistant.local:8123\"");
  b += text_input("Dashboard (url_path, leer = Standard)", "ha_dashboard", ha.dashboard,
                  "placeholder=\"z. B. dashboard-bg\"");
  b += text_input("Benutzer (leer = kein Auto-Login)", "ha_username", ha.username);
  // The stored password never goes to the browser.
  b += "<label>Passwort (leer lassen = unverändert) <input type=\"password\" "
       "name=\"ha_password\" value=\"\" placeholder=\"••••••\" "
       "autocomplete=\"new-password\"></label>";
  b += text_input("Button-Beschriftung", "ha_button_label", ha.button_label,
                  "placeholder=\"\U0001F310 Browser\"");
  b += check_box("Kiosk-Modus (Kopfzeile/Seitenleiste ausblenden, Navigation sperren)", "ha_kiosk",
                 ha.kiosk);
  b += fmt::format(
      "<p style=\"margin:.3rem 0\">{}\"/ha-dashboards\">\U0001F4CB Dashboards von HA laden …</a> "
      "(nutzt gespeicherte Zugangsdaten)</p></fieldset>",
      kLink);
  return b;
}

// The form of the single settings, saved together.
std::string settings_form_html(const config::Config& c) {
  // All single settings share one form, so one submit sends every box that is ticked;
  // apply_settings_form relies on that when it reads a missing box as off. Splitting the form
  // would make saving one part clear the boxes of the other.
  const auto& u = c.update;
  std::string b;
  b += "<form method=\"post\" action=\"/settings\" "
       "style=\"display:grid;gap:.6rem;max-width:32rem\">";
  // The min and max attributes only guide the browser. A request can carry other numbers, so the
  // limits also have to hold where the change is judged.
  b += number_input("HTTPS-Port", "https_port", "min=\"1\" max=\"65535\"",
                    std::to_string(c.https_port));
  b += number_input("Gleichzeitige Anfragen", "concurrency", "min=\"1\" max=\"16\"",
                    std::to_string(c.concurrency_limit));
  b += number_input("Update-Stunde (0–23)", "window_hour", "min=\"0\" max=\"23\"",
                    std::to_string(u.window_hour));
  b += text_input("Nextcloud-URL", "nc_server_url", c.nextcloud.server_url);
  b += text_input("Cache-Pfad", "cache_path", c.cache.path);
  // A number input accepts only a point as decimal sign in its value attribute. format_gib
  // delivers that whatever the locale, because fmt ignores the locale unless asked to use it.
  b += number_input("Cache-Obergrenze (GiB)", "cache_upper_gib", "min=\"0\" step=\"0.5\"",
                    format_gib(c.cache.upper_limit_bytes));
  b += number_input("Cache-Untergrenze (GiB)", "cache_lower_gib", "min=\"0\" step=\"0.5\"",
                    format_gib(c.cache.lower_limit_bytes));
  b += number_input("Gewicht Alter (0–100)", "cache_weight_age", "min=\"0\" max=\"100\"",
                    std::to_string(c.cache.weight_age));
  b += number_input("Gewicht Nutzung (0–100)", "cache_weight_usage", "min=\"0\" max=\"100\"",
                    std::to_string(c.cache.weight_usage));
  b += number_input("Auto-Cache-Füllung (Stunden, 0 = aus)", "cache_fill_hours",
                    "min=\"0\" max=\"8760\"", std::to_string(c.cache.fill_interval_hours));
  b += text_input("Update-Pfad", "update_dir", u.local_dir);
  b += text_input("Update-Quelle URL (optional)", "update_remote_url", u.remote_url,
                  "placeholder=\"https://…/korvendal\"");
  b += fmt::format(
      "<label>Update-Kanal <select name=\"update_channel\"><option value=\"stable\"{}>Stabil"
      "</option><option value=\"test\"{}>Test</option></select></label>",
      u.channel == config::UpdateChannel::Stable ? " selected" : "",
      u.channel == config::UpdateChannel::Test ? " selected" : "");
  b += check_box("Autoradio-Optimierung als Standard", "autoradio", c.autoradio_default);
  b += check_box("Prüfsummen-Vergleich nach dem Kopieren (langsamer)", "verify_checksum",
                 c.verify_checksum);
  b += check_box("USB automatisch einbinden (Kiosk ohne Automounter)", "auto_mount", c.auto_mount);
  b += check_box("Updates automatisch installieren", "auto_install", u.auto_install);

  b += homeassistant_fieldset_html(c.homeassistant);
  b += "<button type=\"submit\" style=\"padding:.5rem 1rem\">Speichern</button></form>";
  return b;
}

// The event types, each with its own form, and the form that adds one.
std::string event_types_section_html(const std::vector<config::EventType>& types) {
  std::string b;
  b += "<h2>Veranstaltungstypen</h2><p>Jeder Typ hat einen eigenen Regex-Filter (leer = alle "
       "Ordner).</p><ul>";
  b += event_type_list_html(types);
  b += fmt::format(
      "</ul><form method=\"post\" action=\"/et-add\" "
      "style=\"display:flex;gap:.5rem;flex-wrap:wrap;max-width:32rem\"><input type=\"text\" "
      "name=\"name\" placeholder=\"Name (z. B. Gottesdienste)\" required><input type=\"text\" "
      "name=\"path\" placeholder=\"/Pfad in Nextcloud\" required><input type=\"text\" "
      "name=\"folder_filter\" placeholder=\"Regex-Filter (optional)\"><label>Ansicht <select "
      "name=\"view_mode\">{}</select></label><button type=\"submit\">Hinzufügen</button></form>"
      "<p>{}\"/nc-browse?path=\">\U0001F4C1 Ordner in Nextcloud durchsuchen …</a></p>",
      view_mode_options(config::ViewMode::Month, false), kLink);
  return b;
}

// The holidays, the form that adds one and the one that fills in a year's.
std::string holidays_section_html(const std::vector<config::Holiday>& holidays, std::int32_t year) {
  // The year only prefills the input of the last form; which holidays are listed does not depend
  // on it.
  std::string b;
  b += "<h2>Feiertage</h2><p>Aktivierte Feiertage werden in der Liste markiert.</p><ul>";
  b += holiday_list_html(holidays);
  b += fmt::format(
      "</ul><form method=\"post\" action=\"/hol-add\" "
      "style=\"display:flex;gap:.5rem;flex-wrap:wrap;max-width:32rem\"><input type=\"text\" "
      "name=\"date\" placeholder=\"JJJJ-MM-TT\" required><input type=\"text\" name=\"name\" "
      "placeholder=\"Name (z. B. Karfreitag)\" required><button type=\"submit\">Hinzufügen"
      "</button></form><form method=\"post\" action=\"/hol-fill\" "
      "style=\"display:flex;gap:.5rem;align-items:center;margin-top:.4rem\"><label>Gesetzliche "
      "Feiertage für Jahr <input type=\"number\" name=\"year\" min=\"1970\" max=\"2200\" "
      "value=\"{}\"></label><button type=\"submit\">Erzeugen</button></form>",
      year);
  return b;
}

// The Nextcloud connection and the backup of the settings there.
std::string nextcloud_sections_html(const config::Config& c) {
  std::string b;
  // Whether an app password is stored decides the state shown. Only its presence is used and the
  // password itself is not written into the page, while the user name is escaped.
  const std::string state = c.nextcloud.app_password
                                ? "Verbunden als " + html_escape(c.nextcloud.username)
                                : std::string("Nicht verbunden");
  b +=
      fmt::format("<h2>Nextcloud</h2><p>{}</p><p>{}\"/nc-login\">Verbinden (Login Flow v2)</a></p>",
                  state, kLink);
  b += "<h2>Einstellungen sichern</h2><p>Veranstaltungstypen und Feiertage in Nextcloud sichern "
       "bzw. von dort laden (unter <code>Korvendal/settings-backup.json</code>; ohne "
       "Zugangsdaten).</p><div style=\"display:flex;gap:.5rem\"><form method=\"post\" "
       "action=\"/nc-backup\"><button type=\"submit\">In Nextcloud sichern</button></form><form "
       "method=\"post\" action=\"/nc-restore\"><button type=\"submit\">Aus Nextcloud "
       "wiederherstellen</button></form></div>";
  return b;
}

}  // namespace

// The year is a parameter, so the page follows from its arguments alone; the overload below
// supplies the current year. The settings form is closed before the other sections start, since
// those bring forms of their own.
std::string settings_page_html(const config::Config& c, std::int32_t year) {
  std::string b;
  // Merely saves reallocations while the parts are appended; a longer page still grows the string.
  b.reserve(8192);
  b += "<h1>Einstellungen</h1>";
  b += settings_form_html(c);
  b += event_types_section_html(c.event_types);
  b += holidays_section_html(c.holidays, year);
  b += nextcloud_sections_html(c);
  b += fmt::format("<p>{}\"/\">Zurück</a></p>", kLink);
  return page_html(page_title("Einstellungen"), b);
}

std::string settings_page_html(const config::Config& config) {
  return settings_page_html(config, config::today_date().year);
}

// --- handlers -----------------------------------------------------------------

Task<Response> settings_page(std::shared_ptr<WebState> state, Request) {
  // The lambda refers to the state without owning it. That holds because the coroutine keeps the
  // shared_ptr in its frame until run_blocking has been awaited.
  auto build = [&s = *state] { return settings_page_html(load_or_defaults(s)); };
  co_return Response::html(co_await run_blocking(*state, std::move(build)));
}

Task<Response> settings_save(std::shared_ptr<WebState> state, Request, SettingsForm form) {
  // The values are judged as every change is, the update timer follows a changed hour.
  std::optional<std::string> new_cache;
  // Captures form and new_cache by reference. Both live in the coroutine frame, which lasts until
  // change_config has been awaited, so the change must not be kept beyond that.
  ConfigChange change = [&form, &new_cache](config::Config& c) -> std::optional<Response> {
    // Has to be a copy: apply_settings_form overwrites the path, and a reference would always
    // compare equal to itself. new_cache is thus set only when the path really differs, not when
    // the form sends the same or a blank one.
    const std::string cache_before = c.cache.path;
    apply_settings_form(c, form);
    if (c.cache.path != cache_before) new_cache = c.cache.path;
    return std::nullopt;
  };
  Response answer = co_await change_config(state, std::move(change));
  // The folder is touched only after the change was answered with the 303 redirect, the path
  // differs and the hook is set. With any other status the new path counts as not taken and no
  // folder is prepared for it.
  if (answer.status == 303 && new_cache && state->link.prepare_cache_folder) {
    // The one moment besides the start that a cache folder is made: the site chose it.
    auto prepare = [&s = *state, &new_cache] {
      // A failure here is only logged, and only if a log hook is set. The settings are saved by
      // then, so the answer remains the redirect.
      if (auto made = s.link.prepare_cache_folder(*new_cache); !made && s.link.log) {
        s.link.log(LogLevel::Warn, made.error());
      }
    };
    // Awaited before answering, so the attempt is over when the browser receives the redirect, and
    // new_cache is still alive while the lambda uses it.
    co_await run_blocking(*state, std::move(prepare));
  }
  co_return answer;
}

Task<Response> event_type_add(std::shared_ptr<WebState> state, Request request,
                              EventTypeForm form) {
  config::EventType type =
      event_type_from(form.name, form.path, form.folder_filter, form.view_mode);
  // The entry is judged before change_config is called, so a refused one answers 422 without any
  // change being started.
  if (auto why = config::event_type_refusal(type)) co_return form_refusal(request, 422, *why);
  ConfigChange change = [&type](config::Config& c) -> std::optional<Response> {
    c.event_types.push_back(type);
    return std::nullopt;
  };
  co_return co_await change_config(state, std::move(change));
}

Task<Response> event_type_edit_page(std::shared_ptr<WebState> state, Request, IndexForm form) {
  auto build = [&s = *state, index = form.index]() -> Response {
    const config::Config c = load_or_defaults(s);
    // The index comes from the address and the list may have become shorter since the link was
    // written, so it is checked against the configuration just loaded. The lambda names its return
    // type because this branch and the normal page have to agree on Response.
    if (index >= c.event_types.size()) return bad_index("event_types", index, c.event_types.size());
    return Response::html(event_type_edit_html(index, c.event_types[index]));
  };
  co_return co_await run_blocking(*state, std::move(build));
}

Task<Response> event_type_edit_save(std::shared_ptr<WebState> state, Request request,
                                    EventTypeEditForm form) {
  config::EventType type =
      event_type_from(form.name, form.path, form.folder_filter, form.view_mode);
  // The entry is judged before its index, as the form's own fields come first.
  if (auto why = config::event_type_refusal(type)) co_return form_refusal(request, 422, *why);
  ConfigChange change = [&type, index = form.index](config::Config& c) -> std::optional<Response> {
    // Checked inside the change, against the very list that is about to be modified, not against
    // an earlier copy. The assignment below replaces the whole entry, so a filter sent empty
    // removes the old one.
    if (index >= c.event_types.size()) return bad_index("event_types", index, c.event_types.size());
    c.event_types[index] = type;
    return std::nullopt;
  };
  co_return co_await change_config(state, std::move(change));
}

Task<Response> event_type_remove(std::shared_ptr<WebState> state, Request, IndexForm form) {
  // erase_at does the bounds check and its result is passed on unchanged: nullopt after a removal,
  // the 404 page for an index beyond the list.
  ConfigChange change = [index = form.index](config::Config& c) {
    return erase_at(c.event_types, "event_types", index);
  };
  co_return co_await change_config(state, std::move(change));
}

Task<Response> holiday_add(std::shared_ptr<WebState> state, Request request, HolidayForm form) {
  // The members are filled by position: name, then date, then enabled. Name and date are both
  // strings, so swapping them would still compile. A new holiday starts out active.
  config::Holiday holiday{trimmed(form.name), trimmed(form.date), true};
  if (auto why = config::holiday_refusal(holiday)) co_return form_refusal(request, 422, *why);
  ConfigChange change = [&holiday](config::Config& c) -> std::optional<Response> {
    c.holidays.push_back(holiday);
    return std::nullopt;
  };
  co_return co_await change_config(state, std::move(change));
}

Task<Response> holiday_toggle(std::shared_ptr<WebState> state, Request, IndexForm form) {
  ConfigChange change = [index = form.index](config::Config& c) -> std::optional<Response> {
    if (index >= c.holidays.size()) return bad_index("holidays", index, c.holidays.size());
    // The request carries no wanted state, only the position, so this flips whatever is stored
    // now. Sending it twice brings back the first state.
    c.holidays[index].enabled = !c.holidays[index].enabled;
    return std::nullopt;
  };
  co_return co_await change_config(state, std::move(change));
}

Task<Response> holiday_remove(std::shared_ptr<WebState> state, Request, IndexForm form) {
  ConfigChange change = [index = form.index](config::Config& c) {
    return erase_at(c.holidays, "holidays", index);
  };
  co_return co_await change_config(state, std::move(change));
}

Task<Response> holiday_fill_year(std::shared_ptr<WebState> state, Request, YearForm form) {
  ConfigChange change = [year = form.year](config::Config& c) -> std::optional<Response> {
    // merge_holidays works directly on the list of the configuration being changed. A result of 0
    // means that nothing was added, and the user then gets a notice instead of the usual answer to
    // a change.
    if (config::merge_holidays(c.holidays, config::holidays_for_year(year)) == 0) {
      return notice_page(fmt::format("Alle Feiertage des Jahres {} stehen schon in "
                                     "der Liste (am selben Datum).",
                                     year),
                         "/settings");
    }
    return std::nullopt;
  };
  co_return co_await change_config(state, std::move(change));
}

}  // namespace korvendal::httpd

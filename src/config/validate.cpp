/*
 * Judges a changed configuration against the stored one and words each refusal in German.
 * judge_config first clamps and normalises `next` in place and then lets config_refusal check it,
 * so the judgement sees the values that would be stored. Single values are judged when they differ
 * from `stored`, list entries when no equal entry exists there, so what is already stored does not
 * block an unrelated change. The tables of labels and number rules serve clamping, refusing and
 * wording alike, while the checks of folders and addresses come from the caller.
 */
#include "config/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "config/fields.hpp"
#include "event/event.hpp"
#include "util/unicode.hpp"

namespace korvendal::config {

namespace {

// A value as the refusal shows it: long texts cut at a character boundary.
std::string shown(std::string_view value) {
  constexpr std::size_t kMost = 80;
  if (value.size() <= kMost) return fmt::format("„{}“", value);
  // Byte 80 is the first one dropped. While it is a continuation byte (10xxxxxx) the cut moves
  // back to the start of its character: an „ü“ at bytes 79 and 80 gives a cut at 79 and is left
  // out whole.
  std::size_t cut = kMost;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("„{}…“", value.substr(0, cut));
}

// Adds the closing full stop itself, so `reason` is a phrase without one. `value` goes in as it
// is; callers quote it with shown() first.
std::string refused(std::string_view label, std::string_view key, std::string_view value,
                    std::string_view reason) {
  return fmt::format("Ungültiger Wert für „{}“ ({}): {} – {}.", label, key, value, reason);
}

// Here `why` is a whole sentence that may bring its own full stop, so one is added only if it is
// missing. The folder itself is not repeated.
std::string refused_folder(std::string_view label, std::string_view key, std::string why) {
  if (!why.ends_with('.')) why += '.';
  return fmt::format("Ungültiger Wert für „{}“ ({}): {}", label, key, why);
}

// An address judged by the client that uses it; the empty text means none.
std::optional<std::string> address_refusal(std::string_view label, std::string_view key,
                                           const std::string& address, const AddressJudge& judge) {
  // Clearing an address is a change too, but it passes here before a judge is needed.
  if (address.empty()) return std::nullopt;
  // Calling an empty std::function would throw, so a door that hands in no judge gets a refusal
  // instead.
  if (!judge) {
    return refused(label, key, shown(address), "die Adresse kann hier nicht geprüft werden");
  }
  if (auto why = judge(address)) return refused(label, key, shown(address), *why);
  return std::nullopt;
}

// By the Gregorian rule 1900 is no leap year, while 2000 and 2024 are.
bool leap(std::int32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The day a holiday's text begins with, when it exists in a year the calendar counts.
std::optional<event::Date> holiday_day(std::string_view text) {
  const auto date = event::date_prefix(text);
  if (!date || date->year < 1 || date->year > 9999) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The index needs a month from 1 to 12, which date_prefix has to deliver. For 29.2.2023 `most`
  // is 28 and the day is refused; for 29.2.2024 it is 29 and the day stands.
  const unsigned most = kDays[date->month - 1] + (date->month == 2 && leap(date->year) ? 1 : 0);
  if (date->day > most) return std::nullopt;
  return date;
}

std::optional<std::string> folder_refusal(std::string_view label, std::string_view key,
                                          const std::string& dir, const FolderJudge& judge) {
  // Unlike an address, a folder may not be empty. The test comes before the judge, which therefore
  // gets absolute paths only.
  if (dir.empty() || dir.front() != '/') {
    return refused(label, key, shown(dir), "erlaubt ist nur ein absoluter Pfad");
  }
  if (!judge) {
    return refused(label, key, shown(dir), "der Ordner kann hier nicht geprüft werden");
  }
  if (auto why = judge(dir)) return refused_folder(label, key, std::move(*why));
  return std::nullopt;
}

// Looks by the type's == and not by position: reordering a list makes nothing new, and neither
// does a second copy of a stored entry, but an entry that compares unequal after an edit is judged
// as a whole.
template <class T>
bool is_new(const T& item, const std::vector<T>& before) {
  return std::find(before.begin(), before.end(), item) == before.end();
}

// The German names of the fields, by key.
struct Label {
  std::string_view key, label;
};
// The keys stand without list numbers, because setting_label strips those before it looks. A field
// without a row here is shown by its bare key.
constexpr Label kLabels[] = {
    {"config_version", "Konfigurationsversion"},
    {"nextcloud", "Nextcloud"},
    {"nextcloud.server_url", "Nextcloud-URL"},
    {"nextcloud.username", "Nextcloud-Benutzer"},
    {"nextcloud.app_password", "Nextcloud-App-Passwort"},
    {"event_types", "Veranstaltungstypen"},
    {"event_types.name", "Name"},
    {"event_types.nextcloud_path", "Nextcloud-Pfad"},
    {"event_types.folder_filter", "Regex-Filter"},
    {"event_types.view_mode", "Ansicht"},
    {"cache", "Cache"},
    {"cache.path", "Cache-Pfad"},
    {"cache.upper_limit_bytes", "Cache-Obergrenze"},
    {"cache.lower_limit_bytes", "Cache-Untergrenze"},
    {"cache.weight_age", "Gewicht Alter"},
    {"cache.weight_usage", "Gewicht Nutzung"},
    {"cache.fill_interval_hours", "Auto-Cache-Füllung"},
    {"update", "Update"},
    {"update.channel", "Update-Kanal"},
    {"update.window_hour", "Update-Stunde"},
    {"update.auto_install", "Updates automatisch installieren"},
    {"update.local_dir", "Update-Pfad"},
    {"update.remote_url", "Update-Quelle"},
    {"concurrency_limit", "Gleichzeitige Anfragen"},
    {"https_port", "HTTPS-Port"},
    {"autoradio_default", "Autoradio-Optimierung als Standard"},
    {"verify_checksum", "Prüfsummen-Vergleich"},
    {"auto_mount", "USB automatisch einbinden"},
    {"passwords", "Passwörter"},
    {"passwords.gui_hash", "GUI-Passwort"},
    {"passwords.https_hash", "HTTPS-Passwort"},
    {"holidays", "Feiertage"},
    {"holidays.name", "Name"},
    {"holidays.date", "Datum"},
    {"holidays.enabled", "Feiertag aktiv"},
    {"homeassistant", "Home Assistant"},
    {"homeassistant.url", "Home-Assistant-Start-URL"},
    {"homeassistant.dashboard", "Dashboard"},
    {"homeassistant.username", "Home-Assistant-Benutzer"},
    {"homeassistant.password", "Home-Assistant-Passwort"},
    {"homeassistant.kiosk", "Kiosk-Modus"},
    {"homeassistant.button_label", "Button-Beschriftung"},
};

// The numbers whose rule is narrower than their field: where the forms clamp, every door
// clamps; the others are refused beyond the rule.
struct NumberRule {
  std::string_view key;
  std::uint64_t least, most;
  bool clamped;
};
// Both bounds are allowed values. Concurrency 0 becomes 1 and 40 becomes 16, but port 0 is left as
// it is, for config_refusal to refuse. A rule also sets the words of its field's refusals, through
// allowed_words.
constexpr NumberRule kNumberRules[] = {
    {"update.window_hour", 0, 23, true},  {"concurrency_limit", 1, 16, true},
    {"https_port", 1, 65535, false},      {"cache.weight_age", 0, 100, true},
    {"cache.weight_usage", 0, 100, true},
};

const NumberRule* number_rule(std::string_view key) {
  for (const NumberRule& rule : kNumberRules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// "event_types[2].name" → "event_types.name".
std::string without_numbers(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '[') {
      const auto close = key.find(']', i);
      // An opening bracket that is never closed ends the copy: "a[2" gives "a".
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    out += key[i];
  }
  return out;
}

std::string range_words(std::uint64_t least, std::uint64_t most) {
  return fmt::format("erlaubt sind {} bis {}", least, most);
}

// What a value of the reader's kind allows, for a field without a rule of its own.
std::string kind_words(const json::Mismatch& m) {
  if (!m.choices.empty()) {
    if (m.choices.size() == 1) return fmt::format("erlaubt ist „{}“", m.choices.front());
    std::string out = "erlaubt sind ";
    for (std::size_t i = 0; i < m.choices.size(); ++i) {
      // The last choice is joined by „und“, the earlier ones by commas: a, b and c read „a“, „b“
      // und „c“.
      if (i > 0) out += i + 1 == m.choices.size() ? " und " : ", ";
      out += "„" + m.choices[i] + "“";
    }
    return out;
  }
  struct Kind {
    std::string_view expected, words;
  };
  // `expected` must equal the JSON reader's own text to the letter; whatever matches no row is
  // worded as an object below.
  static constexpr Kind kKinds[] = {
      {"u8", "erlaubt sind 0 bis 255"},
      {"u16", "erlaubt sind 0 bis 65535"},
      {"u32", "erlaubt sind 0 bis 4294967295"},
      {"u64", "erlaubt sind ganze Zahlen ab 0"},
      {"usize", "erlaubt sind ganze Zahlen ab 0"},
      {"i32", "erlaubt sind -2147483648 bis 2147483647"},
      {"i64", "erlaubt sind ganze Zahlen"},
      {"a string", "erlaubt ist ein Text"},
      {"a boolean", "erlaubt sind true und false"},
      {"a character", "erlaubt ist ein einzelnes Zeichen"},
      {"a sequence", "erlaubt ist eine Liste"},
      {"unit", "erlaubt ist null"},
  };
  for (const Kind& k : kKinds) {
    if (k.expected == m.expected) return std::string(k.words);
  }
  return "erlaubt ist ein Objekt";  // a section
}

// bool counts as integral in C++ and is left out here, so that switches are neither clamped nor
// judged by a range.
template <class T>
constexpr bool is_number_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

std::optional<std::string> out_of_rule(std::string_view key, std::uint64_t value) {
  const NumberRule* rule = number_rule(key);
  if (!rule || (value >= rule->least && value <= rule->most)) return std::nullopt;
  return value_refusal(key, std::to_string(value), range_words(rule->least, rule->most));
}

bool blank(std::string_view text) {
  return util::trim(text).empty();
}

}  // namespace

std::expected<std::string, std::string> holiday_date_as_stored(std::string_view date) {
  if (const auto day = holiday_day(util::trim(date))) {
    // Zero-padded year, month and day give each date one spelling: 5.3.2024 becomes 2024-03-05.
    // merge_holidays compares dates as text, so two spellings of one day would count as two days
    // there.
    return fmt::format("{:04}-{:02}-{:02}", day->year, day->month, day->day);
  }
  return std::unexpected(refused(
      "Datum", "holidays.date", shown(date),
      "erlaubt ist ein Tag, den es gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999"));
}

void store_holiday_dates(std::vector<Holiday>& next, const std::vector<Holiday>& stored) {
  for (Holiday& holiday : next) {
    // Most dates are stored as they stand already: only the others are looked up in `stored`.
    auto date = holiday_date_as_stored(holiday.date);
    // A holiday that `stored` already holds keeps its old spelling. Rewritten, it would no longer
    // equal its stored twin, and config_refusal would judge it as new, its name included.
    if (!date || *date == holiday.date || !is_new(holiday, stored)) continue;
    holiday.date = std::move(*date);
  }
}

std::string quoted_value(std::string_view text) {
  return shown(text);
}

std::string_view setting_label(std::string_view key) {
  const std::string plain = without_numbers(key);
  for (const Label& l : kLabels) {
    if (l.key == plain) return l.label;
  }
  // Returns the caller's own text, not the local `plain`, so the view stays good just as long as
  // the text behind `key` does.
  return key;
}

std::string allowed_words(std::string_view key) {
  if (const NumberRule* rule = number_rule(without_numbers(key))) {
    return range_words(rule->least, rule->most);
  }
  // Empty tells mismatch_refusal that the field has no number rule and that the words must come
  // from the value's kind.
  return {};
}

std::string value_refusal(std::string_view key, std::string_view value, std::string_view allowed) {
  if (value.empty()) {
    return fmt::format("Ungültiger Wert für „{}“ ({}) – {}.", setting_label(key), key, allowed);
  }
  return fmt::format("Ungültiger Wert für „{}“ ({}): {} – {}.", setting_label(key), key, value,
                     allowed);
}

std::string mismatch_refusal(const json::Mismatch& mismatch, bool with_value) {
  if (mismatch.path.empty()) return "Die Konfiguration ist kein JSON-Objekt.";
  std::string allowed = allowed_words(mismatch.path);
  // The field's own rule goes first, as it may be narrower than the type: for https_port it says 1
  // bis 65535, where the kind u16 would say 0 bis 65535.
  if (allowed.empty()) allowed = kind_words(mismatch);
  return value_refusal(mismatch.path, with_value ? json::found_value(mismatch) : std::string(),
                       allowed);
}

std::optional<std::string> event_type_refusal(const EventType& type) {
  if (blank(type.name)) {
    return value_refusal("event_types.name", shown(type.name),
                         "erlaubt ist ein Name, der nicht leer ist");
  }
  if (blank(type.nextcloud_path)) {
    return value_refusal("event_types.nextcloud_path", shown(type.nextcloud_path),
                         "erlaubt ist ein Ordner, der nicht leer ist (/ für alle Dateien)");
  }
  // The blank test above is needed because this check by itself accepts an empty path: it has no
  // segment to object to.
  return nextcloud_path_refusal(type.nextcloud_path);
}

std::optional<std::string> holiday_refusal(const Holiday& holiday) {
  if (blank(holiday.name)) {
    return value_refusal("holidays.name", shown(holiday.name),
                         "erlaubt ist ein Name, der nicht leer ist");
  }
  if (auto date = holiday_date_as_stored(holiday.date); !date) return std::move(date.error());
  return std::nullopt;
}

void apply_field_rules(Config& config) {
  auto clamp = [](const std::string& key, auto& value, const auto&) {
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (is_number_v<V>) {
      const NumberRule* rule = number_rule(key);
      // Rules that refuse are skipped: raising port 0 to 1 here would hide the wrong input from
      // config_refusal.
      if (!rule || !rule->clamped) return;
      const auto v = static_cast<std::uint64_t>(value);
      if (v < rule->least) value = static_cast<V>(rule->least);
      if (v > rule->most) value = static_cast<V>(rule->most);
    }
  };
  // each_field walks two configurations side by side; clamping looks at one, so a default one
  // fills the other place.
  const Config unused;
  each_field(std::string(), config, unused, clamp);
  // The lower limit gives way, never the upper: 10 below an upper limit of 8 becomes 8. Reducing
  // just the upper limit can therefore change the lower one as well.
  if (config.cache.lower_limit_bytes > config.cache.upper_limit_bytes) {
    config.cache.lower_limit_bytes = config.cache.upper_limit_bytes;
  }
  if (blank(config.homeassistant.button_label)) {
    config.homeassistant.button_label = HomeAssistant::defaults().button_label;
  }
}

std::optional<std::string> judge_config(Config& next, const Config& stored,
                                        const FolderJudges& folders,
                                        const AddressJudges& addresses) {
  // Both steps write to `next` before it is judged, so it may differ from what the caller passed
  // in even when a refusal comes back. The dates must be rewritten before the judgement, which
  // compares whole holidays.
  apply_field_rules(next);
  store_holiday_dates(next.holidays, stored.holidays);
  return config_refusal(next, stored, folders, addresses);
}

std::uint8_t update_hour_in_use(std::uint8_t stored) {
  // The pointer is used without a test, so the row for this key has to stay in kNumberRules. A
  // stored 200 gives 23, a stored 7 stays 7.
  const NumberRule* rule = number_rule("update.window_hour");
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(stored, rule->most));
}

// Milder than apply_field_rules: it touches three fields, and a stored concurrency of 40 or a
// weight above 100 stays as it is. An empty result means that nothing was changed.
std::vector<std::string> use_honoured_values(Config& config) {
  std::vector<std::string> notes;
  auto note = [&notes](std::string_view key, std::uint64_t stored, std::uint64_t used,
                       std::string_view why) {
    notes.push_back(fmt::format("Konfiguration: „{}“ ({}) ist {} – der Dienst nutzt {} ({}).",
                                setting_label(key), key, stored, used, why));
  };
  if (const std::uint8_t hour = update_hour_in_use(config.update.window_hour);
      hour != config.update.window_hour) {
    // Noted before the field is overwritten, since the line names both the stored and the used
    // value.
    note("update.window_hour", config.update.window_hour, hour,
         allowed_words("update.window_hour"));
    config.update.window_hour = hour;
  }
  if (config.https_port == 0) {
    const std::uint16_t port = Config{}.https_port;
    note("https_port", 0, port, range_words(1, 65535));
    config.https_port = port;
  }
  if (config.concurrency_limit == 0) {
    note("concurrency_limit", 0, 1, "mindestens eine Anfrage läuft");
    config.concurrency_limit = 1;
  }
  return notes;
}

std::optional<std::string> nextcloud_path_refusal(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Without a further slash substr takes the whole rest, so the last segment is judged too
    // before the loop ends. "a/../b" is refused at its second segment; "a..b" and "a//b" pass,
    // because only a segment that is exactly "." or ".." counts.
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

// Stops at the first refusal, so one call names one problem even if several values are wrong. The
// order of the blocks decides which one the user sees first.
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
    if (auto why = event_type_refusal(type)) return why;
  }
  if (next.cache.path != stored.cache.path) {
    if (auto why = folder_refusal("Cache-Pfad", "cache.path", next.cache.path, folders.cache)) {
      return why;
    }
  }
  // The callback returns nothing and cannot end the walk over the fields, so the refusal is kept
  // out here, and the test of number_refused lets the first one stand.
  std::optional<std::string> number_refused;
  auto judge_number = [&number_refused](const std::string& key, const auto& mine,
                                        const auto& theirs) {
    using V = std::remove_cvref_t<decltype(mine)>;
    if constexpr (is_number_v<V>) {
      if (!number_refused && mine != theirs) {
        // out_of_rule ignores `clamped`: after judge_config those fields are in range already, but
        // a direct call of config_refusal with a changed concurrency of 40 is refused.
        number_refused = out_of_rule(key, static_cast<std::uint64_t>(mine));
      }
    }
  };
  each_field(std::string(), next, stored, judge_number);
  if (number_refused) return number_refused;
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
  for (const Holiday& holiday : next.holidays) {
    if (!is_new(holiday, stored.holidays)) continue;
    if (auto why = holiday_refusal(holiday)) return why;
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

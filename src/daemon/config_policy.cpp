/*
 * Applies one table of per-field rules to a configuration that a socket peer sends or reads. Both
 * directions walk the record with config::each_field and look up each key: on storing, a field is
 * accepted, overwritten with the stored value or refused; on reading, protected values are masked.
 * Setting a password consults the same rows, so a field's rights change in one place. Keys without
 * a row get the strictest treatment.
 */
#include "daemon/config_policy.hpp"

#include "config/fields.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvendal::daemon {

namespace {

// A row that names only its key takes the defaults of FieldRule: members may change the field,
// read it in full, and it is no password.
constexpr FieldRule kRules[] = {
    {"config_version"},
    {"nextcloud.server_url"},
    {"nextcloud.username"},
    {"nextcloud.app_password"},
    {"event_types"},
    {"cache.path", SocketChange::MarkedCacheForMembers},
    {"cache.upper_limit_bytes"},
    {"cache.lower_limit_bytes"},
    {"cache.weight_age"},
    {"cache.weight_usage"},
    {"cache.fill_interval_hours"},
    {"update.channel"},
    {"update.window_hour"},
    {"update.auto_install"},
    {"update.local_dir", SocketChange::RootOnly},
    {"update.remote_url", SocketChange::RootOnly},
    {"concurrency_limit"},
    {"https_port"},
    {"autoradio_default"},
    {"verify_checksum"},
    {"auto_mount"},
    {"passwords.gui_hash", SocketChange::Kept, PasswordSet::Anyone},
    {"passwords.https_hash", SocketChange::Kept, PasswordSet::RootOnly, true},
    {"holidays"},
    {"homeassistant.url"},
    {"homeassistant.dashboard"},
    {"homeassistant.username"},
    {"homeassistant.password"},
    {"homeassistant.kiosk"},
    {"homeassistant.button_label"},
};

std::string root_only_text(std::string_view key) {
  return fmt::format(
      "Zugriff verweigert: „{}“ ändert nur root oder die Einstellungsseite im Browser.", key);
}

}  // namespace

std::span<const FieldRule> config_field_rules() {
  return kRules;
}

FieldRule config_field_rule(std::string_view key) {
  const auto* row = std::find_if(std::begin(kRules), std::end(kRules),
                                 [key](const FieldRule& r) { return r.key == key; });
  if (row != std::end(kRules)) return *row;
  // Fails closed: a field added to the record without a row can be changed by root alone and is
  // masked for members. The rule's key views the caller's string, so it must not outlive it.
  return FieldRule{key, SocketChange::RootOnly, PasswordSet::RootOnly, true};
}

std::expected<config::Config, std::string> config_to_store(const config::Config& stored,
                                                           config::Config sent, Peer peer,
                                                           const CacheFolderJudge& judge_cache) {
  std::optional<std::string> refused;
  // Called once per field, with the sent value as mine and the stored one as theirs. The first
  // refusal stands; later fields return at once.
  auto judge = [&](const std::string& key, auto& mine, const auto& theirs) {
    if (refused) return;
    const FieldRule rule = config_field_rule(key);
    switch (rule.change) {
      case SocketChange::Anyone:
        return;
      case SocketChange::Kept:
        // Holds for root too, and without an error: a hash marker obtained from a masked read and
        // sent back never replaces the real hash.
        mine = theirs;
        return;
      case SocketChange::RootOnly:
        // An unchanged value passes, so a member can send back the whole configuration with one
        // permitted field altered.
        if (!peer.is_root() && mine != theirs) refused = root_only_text(key);
        return;
      case SocketChange::MarkedCacheForMembers:
        break;
    }
    if (mine == theirs || peer.is_root()) return;
    // each_field passes fields of several types, but the folder judge takes a string; the branch
    // must be settled at compile time for the others to build.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(mine)>, std::string>) {
      // Root creates and fills a new folder with files named by the Nextcloud server, which
      // the group may choose too: a new or empty folder (/root/.ssh, a unit's drop-in
      // folder) comes from root or the site alone. An index alone is no sign: anyone who can
      // copy a file can make one. A folder the judge refuses is refused by the judgement of
      // every stored value, with its words.
      auto judged = judge_cache(mine);
      if (!judged || *judged == cache::CacheFolder::Marked) return;
      refused = fmt::format(
          "Cache-Ordner {} wird nicht verwendet: {}; einen neuen legt die Einstellungsseite im "
          "Browser fest.",
          mine,
          *judged == cache::CacheFolder::Indexed
              ? "Er trägt nicht die Markierung „.korvendal-cache“ des Dienstes"
              : "Er ist noch kein Cache-Ordner");
    } else {
      refused = root_only_text(key);
    }
  };
  // The sent record comes first because the judge writes into it; the stored one is only compared
  // and copied from.
  config::each_field(std::string(), sent, stored, judge);
  if (refused) return std::unexpected(std::move(*refused));
  return sent;
}

config::Config config_as_read_by(config::Config config, Peer peer) {
  if (peer.is_root()) return config;
  // each_field walks two records side by side; this default one merely fills the second place, and
  // hide ignores its values.
  const config::Config same;
  auto hide = [](const std::string& key, auto& value, const auto&) {
    if (!config_field_rule(key).members_read_marker_only) return;
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      // An unset hash stays unset, so members can still tell whether a password exists.
      if (value) value = std::string(kHashSetMarker);
    } else {
      value = M{};
    }
  };
  config::each_field(std::string(), config, same, hide);
  return config;
}

std::optional<std::string> password_refusal(std::string_view key, Peer peer) {
  const FieldRule rule = config_field_rule(key);
  // Any row not marked Anyone needs root, including the fallback for an unknown key.
  if (rule.password == PasswordSet::Anyone || peer.is_root()) return std::nullopt;
  return std::string("Zugriff verweigert: Das HTTPS-Passwort setzt nur root.");
}

}  // namespace korvendal::daemon

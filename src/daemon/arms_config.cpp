#include "daemon/arms.hpp"
#include "daemon/config_policy.hpp"

#include <fmt/core.h>

#include "actions/actions.hpp"
#include "cache/folder.hpp"

namespace korvendal::daemon::arms {

namespace {

constexpr std::string_view kPortZeroRefused =
    "Ungültige Anfrage: „https_port“ muss zwischen 1 und 65535 liegen.";

}  // namespace

Response on(const req::GetConfig&, const Dispatch& d, Peer peer) {
  if (!d.services) return unavailable("GetConfig");
  auto config = d.services->load_config(d.state->config_path);
  if (!config) return error("Konfiguration lesen: " + config.error());
  // The site's password guards the update source: its hash would let the group guess it
  // offline, past the site's delay. The window needs only to know that one is set.
  if (!peer.is_root() && config->passwords.https_hash) {
    config->passwords.https_hash = std::string(kHashSetMarker);
  }
  return resp::Config{std::move(*config)};
}

actions::ConfigStore config_store(const Dispatch& d) {
  const ServiceModules& sv = *d.services;
  return {[&sv, &path = d.state->config_path] { return sv.load_config(path); },
          [&sv, &path = d.state->config_path](const config::Config& c) {
            return sv.save_config(c, path);
          }};
}

Response on(req::SetConfig& r, const Dispatch& d, Peer peer) {
  if (!d.services) return unavailable("SetConfig");
  // The reader gives every missing key its default: a stray or cut-down request would
  // reset the configuration. The window always sends it whole.
  if (!r.sent_as_object || !r.first_missing_key.empty()) {
    std::string text =
        r.sent_as_object
            ? fmt::format("Ungültige Anfrage: In der Konfiguration fehlt „{}“.",
                          r.first_missing_key)
            : std::string("Ungültige Anfrage: Die Konfiguration ist kein JSON-Objekt.");
    d.state->log.warn("Konfiguration nicht gespeichert: " + text);
    return error(std::move(text));
  }
  // Port 0 would start the site on a random port at the next start.
  if (r.config.https_port == 0) {
    std::string text(kPortZeroRefused);
    d.state->log.warn("Konfiguration nicht gespeichert: " + text);
    return error(std::move(text));
  }
  std::optional<std::string> chosen_cache;
  std::function<std::optional<Response>(config::Config&)> change =
      [&r, &d, peer, &chosen_cache](config::Config& stored) -> std::optional<Response> {
    if (r.config.cache.path != stored.cache.path) chosen_cache = r.config.cache.path;
    auto next = config_to_store(stored, std::move(r.config), peer, [&d](const std::string& path) {
      return d.services->judge_cache_folder(path);
    });
    if (!next) return error(std::move(next.error()));
    stored = std::move(*next);
    return std::nullopt;
  };
  auto edited = actions::edit_config(*d.state->config_lock, config_store(d), change);
  if (!edited && edited.error().stage == actions::ConfigStage::Read) {
    return error("Konfiguration lesen: " + edited.error().text);
  }
  if (!edited) {
    std::string text = "Konfiguration speichern: " + edited.error().text;
    d.state->log.error(text);
    return error(std::move(text));
  }
  if (*edited) {
    d.state->log.warn("Konfiguration nicht gespeichert: " +
                      std::get<resp::Error>(**edited).message);
    return std::move(**edited);
  }
  d.state->log.info("Konfiguration gespeichert");
  // Besides the start, the one moment a cache folder is made: its choice.
  if (chosen_cache) {
    if (auto made = d.services->prepare_cache_folder(*chosen_cache); !made) {
      d.state->log.warn(made.error());
    }
  }
  return resp::Ok{};
}

Response on(const req::SetPassword& r, const Dispatch& d, Peer peer) {
  if (!d.services) return unavailable("SetPassword");
  // The site's password opens the settings only root may change (update source and folder),
  // so the socket's group must not choose it.
  if (!r.gui && !peer.is_root()) {
    std::string text = "Zugriff verweigert: Das HTTPS-Passwort setzt nur root.";
    d.state->log.warn(fmt::format("SetPassword von Benutzer {} abgelehnt", peer.uid));
    return error(std::move(text));
  }
  const ServiceModules& sv = *d.services;
  // A file that cannot be read is reported before the slow hash is made for it.
  if (auto stored = sv.load_config(d.state->config_path); !stored) {
    return error("Konfiguration lesen: " + stored.error());
  }
  // The hash takes long: it is made before the configuration lock is taken, so that no
  // other change and no other door waits for it.
  auto hash = sv.hash_password(r.password);
  if (!hash) return error("Passwort-Hash: " + hash.error());
  std::function<std::optional<Response>(config::Config&)> change =
      [&r, &hash](config::Config& config) -> std::optional<Response> {
    (r.gui ? config.passwords.gui_hash : config.passwords.https_hash) = std::move(*hash);
    return std::nullopt;
  };
  auto edited = actions::edit_config(*d.state->config_lock, config_store(d), change);
  if (!edited) {
    const bool read = edited.error().stage == actions::ConfigStage::Read;
    return error((read ? "Konfiguration lesen: " : "Konfiguration speichern: ") +
                 edited.error().text);
  }
  d.state->log.info(fmt::format("{}-Passwort geändert", r.gui ? "GUI" : "HTTPS"));
  return resp::Ok{};
}

}  // namespace korvendal::daemon::arms

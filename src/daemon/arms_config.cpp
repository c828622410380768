#include "daemon/arms.hpp"
#include "daemon/config_policy.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <memory>

#include "actions/actions.hpp"
#include "cache/folder.hpp"
#include "daemon/config_reading.hpp"
#include "daemon/config_repair.hpp"
#include "homeassistant/homeassistant.hpp"
#include "nextcloud/urls.hpp"
#include "update/remote.hpp"

namespace korvendal::daemon {

namespace {

template <class Parse>
config::AddressJudge judge_by(Parse parse) {
  return [parse](std::string_view address) -> std::optional<std::string> {
    auto parsed = parse(address);
    if (parsed) return std::nullopt;
    return parsed.error().words();
  };
}

}  // namespace

config::AddressJudges client_address_judges() {
  return {judge_by(&nextcloud::parse_server_address),
          judge_by(&homeassistant::parse_server_address), judge_by(&update::parse_remote_address)};
}

actions::ConfigChecks config_checks(const Dispatch& d) {
  actions::ConfigChecks checks;
  checks.addresses = client_address_judges();
  if (d.services) {
    checks.folders.cache = [services = d.services](const std::string& dir) {
      auto judged = services->judge_cache_folder(dir);
      return judged ? std::nullopt : std::optional<std::string>(std::move(judged.error()));
    };
    checks.folders.update = [services = d.services](const std::string& dir) {
      return services->update_folder_refusal(dir);
    };
  }
  // The one place the timer follows a changed hour, whichever door saved it; and what the
  // service reads from now on.
  checks.stored = [write = d.write_update_window, state = d.state](const config::Config& before,
                                                                   const config::Config& after) {
    if (write && before.update.window_hour != after.update.window_hour) {
      write(after.update.window_hour);
    }
    note_config_reading(*state, {});
  };
  return checks;
}

}  // namespace korvendal::daemon

namespace korvendal::daemon::arms {

namespace {

// A change to a file that cannot be read: only root's SetConfig replaces it.
constexpr std::string_view kOnlyRootReplaces =
    " – nur root kann die Datei mit SetConfig ersetzen; sie bleibt, wie sie ist.";
constexpr std::string_view kNoPasswordOverIt =
    " – ein Passwort wird erst gesetzt, wenn die Datei lesbar ist (root korrigiert sie oder "
    "ersetzt sie mit SetConfig); sie bleibt, wie sie ist.";

}  // namespace

Response on(const req::GetConfig&, const Dispatch& d, Peer peer) {
  if (!d.services) return unavailable("GetConfig");
  auto config = load_service_config(*d.state, *d.services);
  if (!config) return error("Konfiguration lesen: " + config.error());
  return resp::Config{config_as_read_by(std::move(*config), peer)};
}

// config.json as the socket's arms change it. With `replaces`, a file that cannot be read is
// replaced once a copy of it is kept beside it.
actions::ConfigStore config_store(const Dispatch& d, bool replaces = false) {
  const ServiceModules& sv = *d.services;
  actions::ConfigStore store{[&d] { return load_service_config(*d.state, *d.services); },
                             [&sv, &path = d.state->config_path](const config::Config& c) {
                               return sv.save_config(c, path);
                             },
                             config_checks(d),
                             {},
                             {}};
  if (replaces) {
    // The passwords the replacement keeps, read once, and said in its log line.
    auto passwords = std::make_shared<config::Passwords>();
    store.unreadable_passwords = [&d, passwords] {
      *passwords = passwords_kept_by_repair(std::filesystem::path(d.state->config_path));
      return *passwords;
    };
    store.keep_unreadable = [&d, passwords](const std::string& why) -> std::optional<std::string> {
      auto kept = config::keep_unreadable_config(d.state->config_path);
      if (!kept) return "die Datei ließ sich nicht aufbewahren: " + kept.error();
      const bool locked = passwords->https_hash == config::kHttpsLockedAfterRepair;
      const bool gui_locked = passwords->gui_hash == config::kGuiLockedAfterRepair;
      d.state->log.warn(fmt::format(
          "Konfiguration {} war nicht lesbar ({}) – als {} aufbewahrt und durch SetConfig von "
          "root ersetzt; {}{}",
          d.state->config_path, why, kept->string(),
          locked ? "ihr HTTPS-Passwort war darin nicht lesbar: die Einstellungsseite bleibt "
                   "gesperrt, bis root es mit SetPassword setzt"
                 : "die Passwort-Hashes, die sich aus ihr lesen ließen, bleiben",
          gui_locked ? "; ihr GUI-Passwort war darin nicht lesbar: die Einstellungen im Fenster "
                       "bleiben gesperrt, bis root es mit SetPassword setzt"
                     : ""));
      return std::nullopt;
    };
  }
  return store;
}

Response on(req::SetConfig& r, const Dispatch& d, Peer peer) {
  if (!d.services) return unavailable("SetConfig");
  // The reader gives every missing key its default: a stray or cut-down request would
  // reset the configuration. The window always sends it whole.
  if (!r.sent_as_object || !r.first_missing_key.empty()) {
    std::string text = r.sent_as_object ? fmt::format("{}In der Konfiguration fehlt „{}“.",
                                                      ipc::kInvalidRequest, r.first_missing_key)
                                        : fmt::format("{}Die Konfiguration ist kein JSON-Objekt.",
                                                      ipc::kInvalidRequest);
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
  auto edited =
      actions::edit_config(*d.state->config_lock, config_store(d, peer.is_root()), change);
  if (!edited && edited.error().stage == actions::ConfigStage::Read) {
    std::string text = "Konfiguration lesen: " + edited.error().text;
    if (!peer.is_root()) text += kOnlyRootReplaces;
    d.state->log.warn("Konfiguration nicht gespeichert: " + text);
    return error(std::move(text));
  }
  if (!edited && edited.error().stage == actions::ConfigStage::Refused) {
    d.state->log.warn("Konfiguration nicht gespeichert: " + edited.error().text);
    return error(std::move(edited.error().text));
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
  if (auto refused =
          password_refusal(r.gui ? "passwords.gui_hash" : "passwords.https_hash", peer)) {
    d.state->log.warn(fmt::format("SetPassword von Benutzer {} abgelehnt", peer.uid));
    return error(std::move(*refused));
  }
  const ServiceModules& sv = *d.services;
  // A file that cannot be read is reported before the slow hash is made for it; a password is
  // never written over it unseen.
  if (auto stored = load_service_config(*d.state, sv); !stored) {
    return error("Konfiguration lesen: " + stored.error() + std::string(kNoPasswordOverIt));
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
    const actions::ConfigStage stage = edited.error().stage;
    if (stage == actions::ConfigStage::Refused) return error(std::move(edited.error().text));
    if (stage == actions::ConfigStage::Read) {
      return error("Konfiguration lesen: " + edited.error().text + std::string(kNoPasswordOverIt));
    }
    return error("Konfiguration speichern: " + edited.error().text);
  }
  d.state->log.info(fmt::format("{}-Passwort geändert", r.gui ? "GUI" : "HTTPS"));
  return resp::Ok{};
}

}  // namespace korvendal::daemon::arms

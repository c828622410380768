#include "daemon/dispatcher.hpp"

#include "actions/actions.hpp"
#include "cache/folder.hpp"
#include "daemon/background.hpp"
#include "records/records.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <type_traits>

namespace korvendal::daemon {

namespace {

using ipc::Response;
namespace req = ipc::req;
namespace resp = ipc::resp;

constexpr std::string_view kBusyCopy = "Es läuft bereits ein Kopiervorgang.";
constexpr std::string_view kPortZeroRefused =
    "Ungültige Anfrage: „https_port“ muss zwischen 1 und 65535 liegen.";
constexpr std::string_view kBusyUpdate = "Kopiervorgang läuft – Update später.";
constexpr std::string_view kBusyFill = "Kopiervorgang läuft – Cache-Füllung später.";
constexpr std::string_view kBusyEject = "Kopiervorgang läuft – Stick nicht aushängen.";
constexpr std::string_view kBusyFormatStick =
    "Kopiervorgang läuft auf diesem Stick – nicht formatiert.";
constexpr std::string_view kBusyMountFormatting =
    "USB-Stick wird gerade formatiert – nicht eingebunden.";
constexpr std::string_view kBusyDeleteStick =
    "Kopiervorgang läuft auf diesem Stick – nichts gelöscht.";

Response error(std::string text) {
  return resp::Error{std::move(text)};
}

std::string unavailable_text(std::string_view request) {
  return fmt::format("„{}“ ist in diesem Build nicht verfügbar.", request);
}

Response unavailable(std::string_view request) {
  return error(unavailable_text(request));
}

bool is_busy(const DaemonState& s) {
  auto lock = s.copy_status->lock();
  return lock->active;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// A name that must be a single path component. A NUL byte would cut the name short
// where the system reads it, so that another entry is meant than the one named.
bool is_bad_component(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of("/\\") != std::string_view::npos || has_nul(name);
}

// An album title becomes a folder name later; it must not leave the target.
bool is_bad_album(std::string_view album) {
  return album == "." || album == ".." || album.find('/') != std::string_view::npos;
}

std::string outside_stick_text(std::string_view path) {
  return fmt::format("{} liegt nicht auf einem erkannten USB-Datenträger.", path);
}

// Requests come from any member of the socket group: a path they name must be a stick
// mount point or lie below one, so that no request reads or deletes elsewhere.
std::expected<records::UsbInfo, std::string> confine_to_stick(const ServiceModules& sv,
                                                              const std::string& path) {
  const std::string table = sv.read_mount_table();
  if (auto stick = sv.stick_holding(path, table)) return *stick;
  return std::unexpected(outside_stick_text(path));
}

// The stick of the running copy, when a copy is running.
std::optional<CopyTarget> running_copy_target(const DaemonState& s) {
  if (!is_busy(s)) return std::nullopt;
  auto lock = s.copy_target->lock();
  return *lock;
}

void set_copy_target(const DaemonState& s, std::optional<CopyTarget> target) {
  auto lock = s.copy_target->lock();
  *lock = std::move(target);
}

std::string exit_text(const util::ProcessResult& r) {
  if (r.term_signal != 0) return fmt::format("Signal {}", r.term_signal);
  if (r.timed_out) return "Zeitüberschreitung";
  return std::to_string(r.exit_code);
}

// ---------------------------------------------------------------------------
// Arms concerning the service itself

Response on(const req::Ping&, const Dispatch&) {
  return resp::Pong{};
}

Response on(const req::Version&, const Dispatch& d) {
  return resp::Version{d.state->version};
}

Response on(const req::Status&, const Dispatch& d) {
  auto lock = d.state->copy_status->lock();
  records::CopyStatus out{lock->active, lock->done, lock->total, lock->current, std::nullopt};
  if (lock->last_error) {
    // Every client polls this: it carries the start of a long error, not the whole.
    out.last_error = records::cut_text(lock->last_error->substr(0, records::kMaxLastErrorBytes + 1),
                                       records::kMaxLastErrorBytes);
  }
  return resp::Status{std::move(out)};
}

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
  // The two password hashes change only through SetPassword and the site's first-run
  // form; a stored file that cannot be read is not replaced, lest it lose them. What root
  // runs and where it writes the update come from root or the site alone: the socket's group
  // is the kiosk user. Another cache folder must be one root may fill.
  std::optional<std::string> chosen_cache;
  std::function<std::optional<Response>(config::Config&)> change =
      [&r, &d, peer, &chosen_cache](config::Config& stored) -> std::optional<Response> {
    if (r.config.cache.path != stored.cache.path) {
      chosen_cache = r.config.cache.path;
      auto judged = d.services->judge_cache_folder(r.config.cache.path);
      if (!judged) return error(judged.error());
      // Root creates and fills a new folder with files named by the Nextcloud server, which
      // the group may choose too: a new or empty folder (/root/.ssh, a unit's drop-in
      // folder) comes from root or the site alone; the group may name a cache the service
      // marked. An index alone is no sign: anyone who can copy a file can make one.
      if (!peer.is_root() && *judged != cache::CacheFolder::Marked) {
        return error(
            fmt::format("Cache-Ordner {} wird nicht verwendet: {}; einen neuen legt die "
                        "Einstellungsseite im Browser fest.",
                        r.config.cache.path,
                        *judged == cache::CacheFolder::Indexed
                            ? "Er trägt nicht die Markierung „.korvendal-cache“ des Dienstes"
                            : "Er ist noch kein Cache-Ordner"));
      }
    }
    if (!peer.is_root()) {
      const std::pair<std::string_view, bool> changes[] = {
          {"update.remote_url", r.config.update.remote_url != stored.update.remote_url},
          {"update.local_dir", r.config.update.local_dir != stored.update.local_dir}};
      for (const auto& [field, changed] : changes) {
        if (changed) {
          return error(fmt::format(
              "Zugriff verweigert: „{}“ ändert nur root oder die Einstellungsseite im Browser.",
              field));
        }
      }
    }
    r.config.passwords = std::move(stored.passwords);
    stored = std::move(r.config);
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

Response on(const req::ApplyUpdate&, const Dispatch& d) {
  const bool busy = is_busy(*d.state);
  if (!busy && !d.services) return unavailable("ApplyUpdate");
  const actions::UpdateStart started = actions::start_update(
      busy, "Aktualisierung aus lokalem Ordner angefordert",
      [&d](std::string line) { d.state->log.info(std::move(line)); },
      [&d](std::string_view program, const std::vector<std::string>& args) {
        return d.services->run_program(program, args);
      });
  std::string text;
  switch (started.step) {
    case actions::UpdateStep::CopyRunning:
      return error(std::string(kBusyUpdate));
    case actions::UpdateStep::NotRunnable:
      text = "systemctl nicht ausführbar: " + started.error;
      break;
    case actions::UpdateStep::Failed:
      text = "update.service Exit-Status " + exit_text(started.result);
      break;
    case actions::UpdateStep::Started:
      return resp::Ok{};
  }
  d.state->log.error(text);
  return error(std::move(text));
}

Response on(const req::CancelCopy& r, const Dispatch& d) {
  // The job reads `cancel` first, then `rollback`: store in the opposite order.
  d.state->rollback->store(r.rollback);
  d.state->cancel->store(true);
  d.state->log.info("Kopiervorgang: Abbruch angefordert");
  return resp::Ok{};
}

Response on(const req::Shutdown&, const Dispatch& d) {
  d.state->log.info("Dienst wird beendet (Shutdown)");
  return resp::Ok{};
}

// ---------------------------------------------------------------------------
// Stick, copy and cache arms

Response on(const req::ListUsb&, const Dispatch& d) {
  if (!d.services) return unavailable("ListUsb");
  const ServiceModules& sv = *d.services;
  return resp::Usb{sv.stick_mounts(sv.read_mount_table())};
}

Response on(const req::FreePlan& r, const Dispatch& d) {
  if (!d.services) return unavailable("FreePlan");
  const ServiceModules& sv = *d.services;
  auto stick = confine_to_stick(sv, r.root);
  if (!stick) return error(stick.error());
  auto plan = sv.free_plan({stick->mountpoint, r.root}, r.needed, r.strategy);
  if (!plan) return error("Stick lesen fehlgeschlagen: " + plan.error());
  return resp::FreePlan{std::move(*plan)};
}

Response on(const req::ListStick& r, const Dispatch& d) {
  if (!d.services) return unavailable("ListStick");
  const ServiceModules& sv = *d.services;
  auto stick = confine_to_stick(sv, r.root);
  if (!stick) return error(stick.error());
  auto items = sv.list_stick({stick->mountpoint, r.root});
  if (!items) return error("Stick lesen fehlgeschlagen: " + items.error());
  return resp::StickItems{std::move(*items)};
}

Response on(const req::Delete& r, const Dispatch& d) {
  if (!d.services) return unavailable("Delete");
  const ServiceModules& sv = *d.services;
  auto stick = confine_to_stick(sv, r.root);
  if (!stick) return error(stick.error());
  if (auto target = running_copy_target(*d.state);
      target && target->mountpoint == stick->mountpoint) {
    return error(std::string(kBusyDeleteStick));
  }
  resp::Deleted out;
  records::ErrorList errors;
  for (const std::string& name : r.names) {
    if (is_bad_component(name)) {
      errors.add("Ungültiger Name: " + name);
      continue;
    }
    auto removed = sv.delete_entry({stick->mountpoint, r.root}, name);
    if (removed) {
      out.removed += *removed;
    } else {
      errors.add(name + ": " + removed.error());
    }
  }
  if (errors.count() > 0) {
    d.state->log.warn(fmt::format("Stick: {} gelöscht, {} Fehler", out.removed, errors.count()));
    out.errors = errors.take();
  } else {
    d.state->log.info(fmt::format("Stick: {} Eintrag/Einträge gelöscht", out.removed));
  }
  return out;
}

Response on(const req::FormatUsb& r, const Dispatch& d) {
  if (!d.services) return unavailable("FormatUsb");
  const ServiceModules& sv = *d.services;
  const std::string disk = sv.parent_disk(r.device);
  if (auto target = running_copy_target(*d.state);
      target && sv.parent_disk(target->device) == disk) {
    return error(std::string(kBusyFormatStick));
  }
  d.state->log.info(fmt::format("Formatieren angefordert für {} …", r.device));
  // While the disk is rewritten neither the watcher nor `MountUsb` may mount its partitions;
  // a mount under way finishes first, later ones see the mark.
  {
    std::lock_guard mounting(*d.state->mount_lock);
    auto lock = d.state->formatting->lock();
    lock->insert(disk);
  }
  std::expected<std::string, std::string> result;
  try {
    result = sv.format_usb(r.device, r.label);
  } catch (...) {
    auto lock = d.state->formatting->lock();
    lock->erase(disk);
    throw;
  }
  {
    auto lock = d.state->formatting->lock();
    lock->erase(disk);
  }
  if (!result) {
    d.state->log.error("Formatieren fehlgeschlagen: " + result.error());
    return error(std::move(result.error()));
  }
  d.state->log.info(*result);
  return resp::Formatted{std::move(*result)};
}

Response on(const req::Copy& r, const Dispatch& d) {
  if (!d.services) return unavailable("Copy");
  const ServiceModules& sv = *d.services;
  if (is_bad_album(r.album)) return error("Ungültiger Name: " + r.album);
  for (const std::string& f : r.files) {
    if (is_bad_component(f)) return error("Ungültiger Name: " + f);
  }
  const std::string cache_dir =
      sv.load_config(d.state->config_path).value_or(config::Config{}).cache.path;
  // Root reads what it copies only from the cache it keeps itself: the source folder is
  // opened from the judged cache folder without following a link, and every file is read
  // through that descriptor.
  auto source = cache::open_cache_source(cache_dir, r.source_dir);
  if (!source) return error(source.error());
  auto stick = confine_to_stick(sv, r.target_root);
  if (!stick) return error(stick.error());

  const std::vector<CopyPair> pairs = sv.copy_pairs(r.files, r.album, r.autoradio);
  {
    auto lock = d.state->copy_status->lock();
    if (lock->active) return error(std::string(kBusyCopy));
    lock->current.clear();
    lock->last_error.reset();
    lock->done = 0;
    lock->total = pairs.size();
    lock->active = true;
  }
  set_copy_target(*d.state, CopyTarget{stick->device, stick->mountpoint});
  pass_stick_clears(*d.state);

  std::expected<records::CopyResult, std::string> result;
  try {
    result = sv.copy_listed_files(pairs, *source, {stick->mountpoint, r.target_root},
                                  d.state->copy_status);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unbekannter Fehler"));
  }
  std::size_t failed_files = 0;
  std::optional<std::string> last_error;
  if (!result) {
    last_error = records::cut_text(result.error(), records::kMaxLastErrorBytes);
  } else if (!result->errors.empty()) {
    failed_files = result->errors.size();
    result->errors = records::bounded_errors(std::move(result->errors));
    std::string joined;
    for (const auto& e : result->errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    last_error = records::cut_text(std::move(joined), records::kMaxLastErrorBytes);
  }
  {
    auto lock = d.state->copy_status->lock();
    lock->active = false;
    lock->last_error = last_error;
  }
  set_copy_target(*d.state, std::nullopt);

  if (!result) {
    std::string text = "Kopieren fehlgeschlagen: " + result.error();
    d.state->log.error(text);
    return error(std::move(text));
  }
  if (failed_files == 0) {
    d.state->log.info(fmt::format("Kopiert: „{}“ – {} Datei(en), {} Bytes", r.album, result->copied,
                                  result->bytes));
  } else {
    d.state->log.warn(fmt::format("Kopiert mit Fehlern: „{}“ – {} Datei(en), {} Fehler", r.album,
                                  result->copied, failed_files));
  }
  return std::move(*result);
}

Response on(const req::CopyEvent& r, const Dispatch& d) {
  if (!d.services) return unavailable("CopyEvent");
  if (is_bad_album(r.album)) return error("Ungültiger Name: " + r.album);
  auto stick = confine_to_stick(*d.services, r.target_root);
  if (!stick) return error(stick.error());
  {
    // Check and mark in one step, so that of two requests exactly one is taken.
    auto lock = d.state->copy_status->lock();
    if (lock->active) return error(std::string(kBusyCopy));
    if (!d.spawn) return error("Keine Laufzeitumgebung.");
    lock->active = true;
  }
  d.state->cancel->store(false);
  d.state->rollback->store(false);
  set_copy_target(*d.state, CopyTarget{stick->device, stick->mountpoint});
  pass_stick_clears(*d.state);

  CopyJobArgs args{d.state->config_path, r.event_path, r.target_root,
                   stick->mountpoint,    r.album,      r.autoradio,
                   d.state->copy_status, d.state->log, d.state->cancel,
                   d.state->rollback,    stick->device};
  d.spawn([state = d.state, services = d.services, args = std::move(args)] {
    try {
      services->copy_job(args);
    } catch (...) {
      // A job that fails this way must not leave the service busy for ever.
      std::string text = "Kopieren: interner Fehler";
      state->log.error(text);
      auto lock = state->copy_status->lock();
      lock->active = false;
      lock->last_error = std::move(text);
    }
    set_copy_target(*state, std::nullopt);
  });
  return resp::Ok{};
}

Response on(const req::FillCache&, const Dispatch& d) {
  const actions::FillStart started =
      actions::start_cache_fill(is_busy(*d.state), [&d]() -> std::optional<std::string> {
        if (!d.spawn) return "Keine Laufzeitumgebung für die Cache-Füllung.";
        if (!d.services) return unavailable_text("FillCache");
        // A cache folder that has gone is not made again by a fill: say so at once.
        if (auto config = d.services->load_config(d.state->config_path)) {
          if (auto gone = d.services->cache_folder_gone(config->cache.path)) return gone;
        }
        start_cache_fill(d);
        return std::nullopt;
      });
  switch (started.step) {
    case actions::FillStep::CopyRunning:
      return error(std::string(kBusyFill));
    case actions::FillStep::Refused:
      return error(started.error);
    case actions::FillStep::Started:
      break;
  }
  return resp::Ok{};
}

Response on(const req::Eject& r, const Dispatch& d) {
  if (is_busy(*d.state)) return error(std::string(kBusyEject));
  if (!d.services) return unavailable("Eject");
  const ServiceModules& sv = *d.services;
  const std::string table = sv.read_mount_table();
  bool is_stick = false;
  for (const auto& m : sv.stick_mounts(table)) is_stick = is_stick || m.mountpoint == r.mountpoint;
  if (!is_stick) return error(fmt::format("{} ist kein erkannter USB-Datenträger.", r.mountpoint));
  const std::optional<std::string> device = sv.device_at(table, r.mountpoint);

  // The watcher must not see the stick unmounted before it counts as ejected.
  std::lock_guard mounting(*d.state->mount_lock);
  (void)sv.run_program("sync", {});
  auto run = sv.run_program("umount", {"--", r.mountpoint});
  if (!run) return error("Aushängen: " + run.error());
  if (!run->success()) {
    const std::string t = run->err_text();
    d.state->log.warn(fmt::format("Aushängen {} fehlgeschlagen: {}", r.mountpoint, t));
    return error("Aushängen fehlgeschlagen: " + t);
  }
  if (device) {
    auto lock = d.state->ejected->lock();
    lock->insert(*device);
  }
  d.state->log.info("Stick ausgehängt: " + r.mountpoint);
  return resp::Ok{};
}

Response on(const req::MountUsb&, const Dispatch& d) {
  if (!d.services) return unavailable("MountUsb");
  const ServiceModules& sv = *d.services;
  std::lock_guard mounting(*d.state->mount_lock);
  const std::set<std::string> mounted = sv.mounted_devices(sv.read_mount_table());
  std::set<std::string> formatting;
  {
    auto lock = d.state->formatting->lock();
    formatting = *lock;
  }
  // The partitions of a disk being formatted count as ejected: mounting one now would break
  // the format between partitioning and the new file system.
  std::optional<std::string> chosen;
  bool skipped_formatting = false;
  for (auto& device : sv.list_usb_devices()) {
    if (mounted.contains(device)) continue;
    if (!formatting.empty() && formatting.contains(sv.parent_disk(device))) {
      skipped_formatting = true;
      continue;
    }
    chosen = std::move(device);
    break;
  }
  if (!chosen && skipped_formatting) return error(std::string(kBusyMountFormatting));
  if (!chosen) return error("Kein nicht eingehängter USB-Datenträger gefunden.");
  {
    auto lock = d.state->ejected->lock();
    lock->erase(*chosen);
  }
  auto mounted_at = sv.mount_usb(*chosen, d.state->log);
  if (!mounted_at) {
    d.state->log.warn(fmt::format("Einbinden {} fehlgeschlagen: {}", *chosen, mounted_at.error()));
    return error("Einbinden fehlgeschlagen: " + mounted_at.error());
  }
  // A copy cut off on this stick (pulled out, or the service died) is cleared before the
  // stick is listed.
  clear_after_mount(*d.state, sv, *mounted_at);
  return resp::Ok{};
}

// The first name or path field of a request that holds a NUL byte. Names in a `Delete`
// list are judged one by one in its arm.
std::optional<std::string_view> nul_field(const ipc::Request& request) {
  using Fields = std::vector<std::pair<std::string_view, const std::string*>>;
  Fields fields;
  std::visit(
      [&fields](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::FreePlan> || std::is_same_v<T, req::ListStick> ||
                      std::is_same_v<T, req::Delete>) {
          fields = {{"root", &r.root}};
        } else if constexpr (std::is_same_v<T, req::FormatUsb>) {
          fields = {{"device", &r.device}, {"label", &r.label}};
        } else if constexpr (std::is_same_v<T, req::Copy>) {
          fields = {
              {"source_dir", &r.source_dir}, {"target_root", &r.target_root}, {"album", &r.album}};
          for (const std::string& f : r.files) fields.emplace_back("files", &f);
        } else if constexpr (std::is_same_v<T, req::CopyEvent>) {
          fields = {
              {"event_path", &r.event_path}, {"target_root", &r.target_root}, {"album", &r.album}};
        } else if constexpr (std::is_same_v<T, req::Eject>) {
          fields = {{"mountpoint", &r.mountpoint}};
        } else if constexpr (std::is_same_v<T, req::SetConfig>) {
          fields = {{"cache.path", &r.config.cache.path},
                    {"update.local_dir", &r.config.update.local_dir}};
          for (const auto& t : r.config.event_types) {
            fields.emplace_back("event_types.name", &t.name);
            fields.emplace_back("event_types.nextcloud_path", &t.nextcloud_path);
          }
        }
      },
      request);
  for (const auto& [name, value] : fields) {
    if (has_nul(*value)) return name;
  }
  return std::nullopt;
}

}  // namespace

void start_cache_fill(const Dispatch& d) {
  if (!d.spawn || !d.services) return;
  if (!claim_cache_fill(*d.state)) return;
  d.spawn([state = d.state, services = d.services] { run_cache_fills(*state, *services); });
}

bool is_quick_request(const ipc::Request& request) {
  return std::holds_alternative<req::Ping>(request) ||
         std::holds_alternative<req::Version>(request) ||
         std::holds_alternative<req::Status>(request) ||
         std::holds_alternative<req::CancelCopy>(request) ||
         std::holds_alternative<req::Shutdown>(request);
}

ipc::Response handle_request(ipc::Request request, const Dispatch& dispatch, Peer peer) {
  try {
    if (auto field = nul_field(request)) {
      std::string text = fmt::format("Ungültige Anfrage: „{}“ enthält ein NUL-Zeichen.", *field);
      dispatch.state->log.warn(text);
      return error(std::move(text));
    }
    return std::visit(
        [&](auto& r) -> Response {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, req::GetConfig> || std::is_same_v<R, req::SetConfig> ||
                        std::is_same_v<R, req::SetPassword>) {
            return on(r, dispatch, peer);
          } else {
            return on(r, dispatch);
          }
        },
        request);
  } catch (const std::exception& e) {
    return error(fmt::format("Interner Fehler: {}", e.what()));
  } catch (...) {
    return error("Interner Fehler");
  }
}

}  // namespace korvendal::daemon

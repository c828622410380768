#include "update/run.hpp"

#include <fmt/core.h>

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "update/fetch_folder.hpp"
#include "update/install.hpp"
#include "update/remote.hpp"
#include "update/text.hpp"
#include "util/failure.hpp"
#include "util/redact.hpp"
#include "util/unicode.hpp"

namespace korvendal::update {

bool confirm_daemon_version(std::string_view version,
                            const std::function<std::optional<std::string>()>& service_version,
                            const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int attempt = 0; attempt < kConfirmAttempts; ++attempt) {
    sleep(kConfirmPause);
    if (auto answer = service_version(); answer && *answer == version) return true;
  }
  return false;
}

std::expected<std::filesystem::path, std::string> own_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(util::failure_text(ec));
  return path;
}

bool own_program_replaced(const std::filesystem::path& path) {
  struct stat running {
  }, at_path{};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &at_path) != 0) return true;
  return running.st_dev != at_path.st_dev || running.st_ino != at_path.st_ino;
}

namespace {

// Why a build in the fetch folder is not what the source offers now; nothing when it is.
std::optional<std::string_view> not_offered(const RemoteOffer& offer, const PendingUpdate& build) {
  if (!offer.manifest) return "die entfernte Quelle konnte nicht abgefragt werden";
  if (parse_version(offer.manifest->version) != parse_version(build.version)) {
    return "die entfernte Quelle bietet sie nicht mehr an";
  }
  if (!checksum_matches(offer.manifest->sha256, sha256_hex(build.content))) {
    return "die entfernte Quelle nennt für sie eine andere Prüfsumme";
  }
  return std::nullopt;
}

}  // namespace

void run_update(const UpdateDeps& d) {
  const auto out = [&](std::string line) { d.out(line); };
  const auto err = [&](std::string line) { d.err(line); };
  const UpdateSettings& s = d.settings;
  const auto now = [&] { return d.now ? d.now() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + d.time_limit;

  auto program = d.program_path();
  if (!program) {
    err(fmt::format("Eigenen Programmpfad nicht ermittelbar: {}", program.error()));
    return;
  }
  // Two runs at once would trip over each other's staging files and restarts.
  auto lock = take_update_lock(*program);
  if (!lock) {
    err(fmt::format("Update nicht möglich: {}", lock.error()));
    return;
  }
  if (!*lock) {
    out("Eine Aktualisierung läuft bereits.");
    return;
  }
  // Judged only with the lock held: a run that waited for it while another one installed
  // would otherwise install again, into a file no longer at the program's path.
  if (d.program_replaced(*program)) {
    out("Das Programm wurde inzwischen durch eine andere Aktualisierung ersetzt – nichts zu tun.");
    return;
  }
  // A run that ended before it confirmed its build. When the service answers with that build
  // now, the install stands; otherwise the service's next start puts the previous program back,
  // and installing now would save the unconfirmed build as the backup.
  if (auto unconfirmed = pending_install(*program)) {
    auto running = file_sha256_hex(*program);
    if (!running) {
      err(fmt::format("Update nicht möglich: {}", running.error()));
      return;
    }
    if (*running != unconfirmed->sha256) {
      // The program never became that build (the run ended before it replaced the file), or it
      // was put back already: the record proves nothing.
      if (auto cleared = clear_pending_install(*program); !cleared) {
        err(fmt::format("Vermerk der Installation nicht entfernt: {}", cleared.error()));
        return;
      }
      out(
          fmt::format("Vermerk der Installation von {} entfernt: das Programm ist nicht diese "
                      "Version.",
                      unconfirmed->version));
    } else if (auto answer = d.service_version(); answer && *answer == unconfirmed->version) {
      if (auto cleared = clear_pending_install(*program); !cleared) {
        err(fmt::format("Vermerk der Installation nicht entfernt: {}", cleared.error()));
        return;
      }
      out(fmt::format("Update bestätigt: Dienst läuft mit {}.", unconfirmed->version));
    } else {
      err(
          fmt::format("Die Installation von {} wurde nicht bestätigt; die vorige Version wird beim "
                      "nächsten Start des Dienstes wiederhergestellt. Bis dahin wird nichts "
                      "installiert.",
                      unconfirmed->version));
      return;
    }
  }

  if (auto active = d.copy_active(); active && *active) {
    out("Update verschoben: Kopiervorgang läuft.");
    return;
  }

  const std::string_view remote = util::trim(s.remote_url);
  RemoteOffer offer;
  if (!remote.empty()) {
    std::string base = update_base_url(s.channel, remote);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The journal keeps what the run prints: an address with a password is shown without it.
    const std::string shown = util::redact_url_passwords(base);
    // Judged as configured: "https://" must not pass as "https:/test", the host "test".
    if (auto problem = remote_source_problem(remote)) {
      offer.fetched = std::unexpected(std::move(*problem));
    } else if (auto prepared = prepare_fetch_folder(d.fetch_dir, d.policy); !prepared) {
      offer.fetched = std::unexpected(std::move(prepared.error()));
    } else {
      offer = d.fetch_remote(base, d.fetch_dir, d.version, deadline);
    }
    const auto& fetched = offer.fetched;
    if (!fetched) {
      err(fmt::format("Entfernte Update-Quelle fehlgeschlagen: {}",
                      util::redact_url_passwords(fetched.error())));
    } else if (*fetched) {
      if (offer.transfer) out(*offer.transfer);
      out(fmt::format("Neue Version aus entfernter Quelle geladen ({}).", shown));
    } else {
      out(fmt::format("Entfernte Quelle: nichts Neueres ({}).", shown));
    }
  }

  // A fetched build lies in root's own folder; the local folder is the administrator's.
  std::optional<PendingUpdate> chosen;
  if (!remote.empty()) {
    auto fetched_build = check_local_update(d.fetch_dir, d.version, d.policy);
    if (!fetched_build) {
      err(fmt::format("Update-Prüfung fehlgeschlagen: {}", fetched_build.error()));
    } else if (*fetched_build) {
      // Fetched in an earlier run, perhaps: it counts only while the source still names it.
      if (auto why = not_offered(offer, **fetched_build)) {
        out(fmt::format("Früher geladene Version {} wird nicht installiert: {}.",
                        (*fetched_build)->version, *why));
      } else {
        chosen = std::move(**fetched_build);
      }
    }
  }
  auto local = check_local_update(s.local_dir, d.version, d.policy);
  if (!local) {
    if (remote.empty()) {
      err(fmt::format("Update-Prüfung fehlgeschlagen: {}", local.error()));
      return;
    }
    // Anyone may create the default folder below /tmp first; that must not stop the remote
    // source.
    err(
        fmt::format("Lokaler Update-Ordner übersprungen ({}); die entfernte Quelle wird weiter "
                    "genutzt.",
                    local.error()));
  } else if (*local && (!chosen || version_is_newer((*local)->version, chosen->version))) {
    chosen = std::move(**local);
  }
  if (!chosen) {
    out(fmt::format("Kein neueres Update im lokalen Ordner ({}).", s.local_dir));
    return;
  }
  const PendingUpdate& update = *chosen;
  const FailedBuild build{update.version, sha256_hex(update.content)};

  if (d.unattended) {
    // A build that did not start is not installed, restarted and rolled back every night.
    if (auto failed = failed_build(*program);
        failed && failed->version == build.version && failed->sha256 == build.sha256) {
      out(
          fmt::format("Version {} wurde zurückgerollt, weil sie sich nicht gemeldet hat, und "
                      "wird nicht erneut automatisch installiert.",
                      update.version));
      return;
    }
    if (!s.auto_install) {
      out(fmt::format("Automatische Installation ist ausgeschaltet – {} liegt bereit.",
                      update.version));
      return;
    }
  }
  // Without a backup there is nothing to roll back to, so the install stops here.
  auto backup = save_backup(*program);
  if (!backup) {
    err(fmt::format("Update fehlgeschlagen: {}", backup.error()));
    return;
  }
  const PendingInstall install{build.version, build.sha256, *backup};
  // Recorded once the backup is whole and before the program file changes: whatever ends this
  // run from here on, the service's next start finds the record and puts that backup back.
  if (auto recorded = record_pending_install(*program, install); !recorded) {
    err(fmt::format("Update fehlgeschlagen: {}", recorded.error()));
    return;
  }
  if (auto installed = replace_program(update.content, *program); !installed) {
    err(fmt::format("Update fehlgeschlagen: {}", installed.error()));
    (void)clear_pending_install(*program);
    return;
  }
  out(fmt::format("Aktualisiert auf {} ({}). Starte Dienst neu …", update.version,
                  program->string()));

  if (auto restarted = d.restart_service(); !restarted) {
    // The administrator is asked to start the new build by hand; its start must not undo it.
    (void)clear_pending_install(*program);
    err(fmt::format("Dienst-Neustart nicht möglich ({}). Bitte manuell neu starten.",
                    restarted.error()));
    return;
  }
  if (confirm_daemon_version(update.version, d.service_version, d.sleep)) {
    if (auto cleared = clear_pending_install(*program); !cleared) {
      err(fmt::format("Vermerk der Installation nicht entfernt: {}", cleared.error()));
    }
    out(fmt::format("Update bestätigt: Dienst läuft mit {}.", update.version));
    return;
  }

  err("Neue Version meldet sich nicht – Rollback auf die vorige Version …");
  if (auto kept = remember_failed_build(*program, build); !kept) {
    err(fmt::format("Fehlgeschlagene Version nicht vermerkt: {}", kept.error()));
  }
  if (auto rolled = rollback_binary(*program, install); !rolled) {
    err(fmt::format("Rollback fehlgeschlagen: {}. Bitte manuell eingreifen.", rolled.error()));
    return;
  }
  (void)clear_pending_install(*program);
  (void)d.restart_service();
  err("Zurückgerollt auf die vorige Version.");
}

}  // namespace korvendal::update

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

namespace korvendal::update {

std::chrono::milliseconds confirm_limit(const std::optional<UnitState>& before) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  milliseconds allowed = kDefaultStartLimit;
  if (before) {
    if (before->start_limit) allowed = duration_cast<milliseconds>(*before->start_limit);
    if (before->stop_limit) allowed += duration_cast<milliseconds>(*before->stop_limit);
  }
  return allowed + std::chrono::seconds(5) + allowed / 10;
}

namespace {

// systemd's result of a failed start, in the words the run prints; `otherwise` where systemd
// names no failure.
std::string failure_words(std::string_view result, std::string_view otherwise) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"exit-code", "mit Fehlerstatus beendet"},
      {"signal", "durch ein Signal beendet"},
      {"core-dump", "abgestürzt"},
      {"timeout", "Startzeit überschritten"},
      {"watchdog", "Watchdog abgelaufen"},
      {"protocol", "beendet, ohne sich bereit zu melden"},
      {"oom-kill", "wegen Speichermangels beendet"},
      {"start-limit-hit", "Startlimit erreicht"},
      {"resources", "Ressourcen fehlten"},
  };
  for (const auto& [code, words] : kWords) {
    if (code == result) return std::string(words);
  }
  if (result.empty() || result == "success") return std::string(otherwise);
  return std::string(result);
}

}  // namespace

Confirmation confirm_daemon_version(std::string_view version,
                                    const std::optional<UnitState>& before, const UpdateDeps& d) {
  using Kind = Confirmation::Kind;
  const auto now = [&] { return d.now ? d.now() : std::chrono::steady_clock::now(); };
  const auto limit = confirm_limit(before);
  const auto began = now();
  // The start the run asked for is the first one after `before`, told by its invocation; the
  // old build stopping before it is not judged.
  std::string ours;
  std::uint64_t restarts_then = 0;
  for (;;) {
    d.sleep(kConfirmPause);
    std::optional<UnitState> unit = before && d.unit_state ? d.unit_state() : std::nullopt;
    // Without systemd the socket alone judges.
    bool judged = !before;
    bool active = !before;
    if (unit) {
      if (ours.empty() && !unit->invocation.empty() && unit->invocation != before->invocation) {
        ours = unit->invocation;
        restarts_then = unit->restarts;
      }
      if (!ours.empty()) {
        // Started again, or ended: that start is over without the build serving.
        if (unit->invocation != ours || unit->restarts > restarts_then) {
          return {Kind::Failed, failure_words(unit->result, "beendet und neu gestartet"), {}};
        }
        if (unit->active_state == "failed" || unit->active_state == "inactive" ||
            unit->sub_state == "auto-restart") {
          return {Kind::Failed, failure_words(unit->result, "beendet"), {}};
        }
        judged = true;
      } else if (before->invocation.empty() && unit->invocation.empty()) {
        judged = true;  // a systemd that names no invocations: its state and the socket judge
      }
      active = unit->active_state == "active";
    }
    // Until the unit is active (READY sent) a build that answers has not finished its start.
    if (judged && active) {
      if (auto answer = d.service_version(); answer && *answer == version) {
        return {Kind::Answered, {}, {}};
      }
    }
    if (now() - began >= limit) {
      return {Kind::Silent, {}, std::chrono::duration_cast<std::chrono::seconds>(limit)};
    }
  }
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

// What the run does after a step.
enum class Next { Go, Stop };

// A record left by an earlier install: a build still in its probation, or the record of a run
// that ended before it replaced the program. While the build may still be undone, installing
// now would save it as the backup.
Next settle_earlier_install(const std::filesystem::path& program, const UpdateDeps& d) {
  auto unconfirmed = pending_install(program);
  if (!unconfirmed) return Next::Go;
  auto running = file_sha256_hex(program);
  if (!running) {
    d.err(fmt::format("Update nicht möglich: {}", running.error()));
    return Next::Stop;
  }
  if (*running != unconfirmed->sha256) {
    // The program never became that build (the run ended before it replaced the file), or it
    // was put back already: the record proves nothing.
    if (auto cleared = clear_pending_install(program); !cleared) {
      d.err(fmt::format("Vermerk der Installation nicht entfernt: {}", cleared.error()));
      return Next::Stop;
    }
    d.out(
        fmt::format("Vermerk der Installation von {} entfernt: das Programm ist nicht diese "
                    "Version.",
                    unconfirmed->version));
    return Next::Go;
  }
  if (unconfirmed->probation) {
    // The build clears its record itself once it has served its probation.
    d.out(
        fmt::format("Version {} bewährt sich noch (bisher {} s im Betrieb); bis dahin wird "
                    "nichts installiert.",
                    unconfirmed->version, unconfirmed->probation->served.count()));
    return Next::Stop;
  }
  if (auto answer = d.service_version(); answer && *answer == unconfirmed->version) {
    // An older run's record, judged by one answer as that run would have.
    if (auto cleared = clear_pending_install(program); !cleared) {
      d.err(fmt::format("Vermerk der Installation nicht entfernt: {}", cleared.error()));
      return Next::Stop;
    }
    d.out(fmt::format("Update bestätigt: Dienst läuft mit {}.", unconfirmed->version));
    return Next::Go;
  }
  d.err(
      fmt::format("Die Installation von {} wurde nicht bestätigt; die vorige Version wird beim "
                  "nächsten Start des Dienstes wiederhergestellt. Bis dahin wird nichts "
                  "installiert.",
                  unconfirmed->version));
  return Next::Stop;
}

// Fetches what the remote source offers into root's fetch folder, fetching nothing past
// `deadline`, and says how that went.
RemoteOffer fetch_remote_offer(const UpdateDeps& d, std::string_view remote,
                               std::chrono::steady_clock::time_point deadline) {
  RemoteOffer offer;
  std::string base = update_base_url(d.settings.channel, remote);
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
  for (const std::string& note : offer.notes) d.err(note);
  const auto& fetched = offer.fetched;
  if (!fetched) {
    d.err(fmt::format("Entfernte Update-Quelle fehlgeschlagen: {}",
                      util::redact_url_passwords(fetched.error())));
  } else if (*fetched) {
    if (offer.transfer) d.out(*offer.transfer);
    d.out(fmt::format("Neue Version aus entfernter Quelle geladen ({}).", shown));
  } else {
    d.out(fmt::format("Entfernte Quelle: nichts Neueres ({}).", shown));
  }
  return offer;
}

// The newest build on offer: a fetched one the source still names, or one in the local
// folder. Nothing when there is none or the run must end.
std::optional<PendingUpdate> choose_build(const UpdateDeps& d, bool with_remote,
                                          const RemoteOffer& offer) {
  // A fetched build lies in root's own folder; the local folder is the administrator's.
  std::optional<PendingUpdate> chosen;
  if (with_remote) {
    auto fetched_build = check_local_update(d.fetch_dir, d.version, d.policy);
    if (!fetched_build) {
      d.err(fmt::format("Update-Prüfung fehlgeschlagen: {}", fetched_build.error()));
    } else if (*fetched_build) {
      // Fetched in an earlier run, perhaps: it counts only while the source still names it.
      if (auto why = not_offered(offer, **fetched_build)) {
        d.out(fmt::format("Früher geladene Version {} wird nicht installiert: {}.",
                          (*fetched_build)->version, *why));
      } else {
        chosen = std::move(**fetched_build);
      }
    }
  }
  const UpdateSettings& s = d.settings;
  auto local = check_local_update(s.local_dir, d.version, d.policy);
  if (!local) {
    if (!with_remote) {
      d.err(fmt::format("Update-Prüfung fehlgeschlagen: {}", local.error()));
      return std::nullopt;
    }
    // Anyone may create the default folder below /tmp first; that must not stop the remote
    // source.
    d.err(
        fmt::format("Lokaler Update-Ordner übersprungen ({}); die entfernte Quelle wird weiter "
                    "genutzt.",
                    local.error()));
  } else if (*local && (!chosen || version_is_newer((*local)->version, chosen->version))) {
    chosen = std::move(**local);
  }
  if (!chosen) d.out(fmt::format("Kein neueres Update im lokalen Ordner ({}).", s.local_dir));
  return chosen;
}

// Why the timer's run leaves a build that was put back, in the words it prints.
std::string barred_words(const BarredBecause& why) {
  switch (why.kind) {
    case BarredBecause::Kind::Silent:
      return "weil sie sich nicht gemeldet hat";
    case BarredBecause::Kind::StartFailed:
      return "weil ihr Start gescheitert ist";
    case BarredBecause::Kind::Probation:
      return fmt::format("weil sie sich in {} Starts nicht bewährt hat", why.tries);
    case BarredBecause::Kind::Unconfirmed:
      return "weil ihre Installation nicht bestätigt wurde";
    case BarredBecause::Kind::Unknown:
      break;
  }
  return {};
}

// Whether the timer's run may install `build`; a run that was asked for always may.
Next allowed_unattended(const std::filesystem::path& program, const FailedBuild& build,
                        const UpdateDeps& d) {
  if (!d.unattended) return Next::Go;
  // A build that did not start is not installed, restarted and rolled back every night.
  if (auto failed = failed_build(program);
      failed && failed->version == build.version && failed->sha256 == build.sha256) {
    const std::string why = barred_words(failed->why);
    d.out(
        fmt::format("Version {} wurde zurückgerollt{}{}{} und wird nicht erneut automatisch "
                    "installiert.",
                    build.version, why.empty() ? "" : ", ", why, why.empty() ? "" : ","));
    return Next::Stop;
  }
  if (!d.settings.auto_install) {
    d.out(fmt::format("Automatische Installation ist ausgeschaltet – {} liegt bereit.",
                      build.version));
    return Next::Stop;
  }
  return Next::Go;
}

// Saves the backup, records the install and replaces the program file. The record, when the
// program file is the new build.
std::optional<PendingInstall> install_chosen(const std::filesystem::path& program,
                                             const PendingUpdate& update, const UpdateDeps& d) {
  // The start this run asks for is the build's first try: the recovery step leaves the starts
  // to a run that holds the lock, and judges only those after it.
  auto install = install_build(program, update.content, update.version);
  if (!install) {
    d.err(fmt::format("Update fehlgeschlagen: {}", install.error()));
    return std::nullopt;
  }
  d.out(fmt::format("Aktualisiert auf {} ({}). Starte Dienst neu …", update.version,
                    program.string()));
  return std::move(*install);
}

// Puts the backup back over a build whose start the run saw fail or stay silent.
void roll_back(const std::filesystem::path& program, const FailedBuild& build,
               const PendingInstall& install, const UpdateDeps& d) {
  d.err("Neue Version meldet sich nicht – Rollback auf die vorige Version …");
  // Remembered before the program is put back, so that no end of this run between the two
  // leaves the previous program without the build barred from the timer.
  if (auto kept = remember_failed_build(program, build); !kept) {
    d.err(fmt::format("Fehlgeschlagene Version nicht vermerkt: {}", kept.error()));
  }
  if (auto rolled = rollback_binary(program, install); !rolled) {
    d.err(fmt::format("Rollback fehlgeschlagen: {}. Bitte manuell eingreifen.", rolled.error()));
    return;
  }
  (void)clear_pending_install(program);
  (void)d.restart_service();
  d.err("Zurückgerollt auf die vorige Version.");
}

// Restarts the service with the new build and judges its start: a build that answered is
// never undone by the run.
void restart_and_judge(const std::filesystem::path& program, FailedBuild build,
                       const PendingInstall& install, const UpdateDeps& d) {
  const std::optional<UnitState> before = d.unit_state ? d.unit_state() : std::nullopt;
  if (auto restarted = d.restart_service(); !restarted) {
    // The administrator is asked to start the new build by hand; its start must not undo it.
    (void)clear_pending_install(program);
    d.err(fmt::format("Dienst-Neustart nicht möglich ({}). Bitte manuell neu starten.",
                      restarted.error()));
    return;
  }
  const Confirmation confirmed = confirm_daemon_version(build.version, before, d);
  switch (confirmed.kind) {
    case Confirmation::Kind::Answered:
      // Its record stays until the build has served its probation, or the recovery step finds
      // that it keeps falling over.
      d.out(fmt::format("Update bestätigt: Dienst läuft mit {}.", build.version));
      d.out(
          fmt::format("Die vorige Version bleibt als Sicherung bereit, bis sich {} im Betrieb "
                      "bewährt hat.",
                      build.version));
      return;
    case Confirmation::Kind::Failed:
      d.err(fmt::format("Der Dienst ist mit Version {} gescheitert ({}).", build.version,
                        confirmed.detail));
      build.why = {BarredBecause::Kind::StartFailed, 0};
      break;
    case Confirmation::Kind::Silent:
      d.err(fmt::format("Der Dienst hat sich innerhalb von {} s nicht mit Version {} gemeldet.",
                        confirmed.waited.count(), build.version));
      build.why = {BarredBecause::Kind::Silent, 0};
      break;
  }
  roll_back(program, build, install, d);
}

}  // namespace

void run_update(const UpdateDeps& d) {
  const auto now = [&] { return d.now ? d.now() : std::chrono::steady_clock::now(); };
  const auto deadline = now() + d.time_limit;

  auto program = d.program_path();
  if (!program) {
    d.err(fmt::format("Eigenen Programmpfad nicht ermittelbar: {}", program.error()));
    return;
  }
  // Two runs at once would trip over each other's staging files and restarts.
  auto lock = take_update_lock(*program);
  if (!lock) {
    d.err(fmt::format("Update nicht möglich: {}", lock.error()));
    return;
  }
  if (!*lock) {
    d.out("Eine Aktualisierung läuft bereits.");
    return;
  }
  // Judged only with the lock held: a run that waited for it while another one installed
  // would otherwise install again, into a file no longer at the program's path.
  if (d.program_replaced(*program)) {
    d.out(
        "Das Programm wurde inzwischen durch eine andere Aktualisierung ersetzt – nichts zu "
        "tun.");
    return;
  }
  if (settle_earlier_install(*program, d) == Next::Stop) return;
  if (auto active = d.copy_active(); active && *active) {
    d.out("Update verschoben: Kopiervorgang läuft.");
    return;
  }

  // Taken as the file holds it: an address with white space around it is refused by the
  // source's own judge, as every door refuses it, never trimmed into one it was not.
  const std::string_view remote = d.settings.remote_url;
  const RemoteOffer offer =
      remote.empty() ? RemoteOffer{} : fetch_remote_offer(d, remote, deadline);
  const std::optional<PendingUpdate> chosen = choose_build(d, !remote.empty(), offer);
  if (!chosen) return;
  const FailedBuild build{chosen->version, sha256_hex(chosen->content)};
  if (allowed_unattended(*program, build, d) == Next::Stop) return;
  const auto install = install_chosen(*program, *chosen, d);
  if (!install) return;
  restart_and_judge(*program, build, *install, d);
}

}  // namespace korvendal::update

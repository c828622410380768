#include "update/run.hpp"

#include <fmt/core.h>

#include <system_error>

#include "update/install.hpp"
#include "update/remote.hpp"
#include "update/text.hpp"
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
  if (ec) return std::unexpected(ec.message());
  return path;
}

void run_update(const UpdateDeps& d) {
  const auto out = [&](std::string line) { d.out(line); };
  const auto err = [&](std::string line) { d.err(line); };
  const UpdateSettings& s = d.settings;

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

  if (auto active = d.copy_active(); active && *active) {
    out("Update verschoben: Kopiervorgang läuft.");
    return;
  }

  const std::string_view remote = util::trim(s.remote_url);
  if (!remote.empty()) {
    std::string base = update_base_url(s.channel, remote);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The journal keeps what the run prints: an address with a password is shown without it.
    const std::string shown = util::redact_url_passwords(base);
    std::expected<bool, std::string> fetched;
    if (auto problem = remote_source_problem(base)) {
      fetched = std::unexpected(std::move(*problem));
    } else {
      fetched = d.fetch_remote(base, s.local_dir, d.version);
    }
    if (!fetched) {
      err(fmt::format("Entfernte Update-Quelle fehlgeschlagen: {}",
                      util::redact_url_passwords(fetched.error())));
    } else if (*fetched) {
      out(fmt::format("Neue Version aus entfernter Quelle geladen ({}).", shown));
    } else {
      out(fmt::format("Entfernte Quelle: nichts Neueres ({}).", shown));
    }
  }

  auto pending = check_local_update(s.local_dir, d.version, d.policy);
  if (!pending) {
    err(fmt::format("Update-Prüfung fehlgeschlagen: {}", pending.error()));
    return;
  }
  if (!*pending) {
    out(fmt::format("Kein neueres Update im lokalen Ordner ({}).", s.local_dir));
    return;
  }
  const PendingUpdate& update = **pending;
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
  if (auto installed = install_binary(update.content, *program); !installed) {
    err(fmt::format("Update fehlgeschlagen: {}", installed.error()));
    return;
  }
  out(fmt::format("Aktualisiert auf {} ({}). Starte Dienst neu …", update.version,
                  program->string()));

  if (auto restarted = d.restart_service(); !restarted) {
    err(fmt::format("Dienst-Neustart nicht möglich ({}). Bitte manuell neu starten.",
                    restarted.error()));
    return;
  }
  if (confirm_daemon_version(update.version, d.service_version, d.sleep)) {
    out(fmt::format("Update bestätigt: Dienst läuft mit {}.", update.version));
    return;
  }

  err("Neue Version meldet sich nicht – Rollback auf die vorige Version …");
  if (auto kept = remember_failed_build(*program, build); !kept) {
    err(fmt::format("Fehlgeschlagene Version nicht vermerkt: {}", kept.error()));
  }
  if (auto rolled = rollback_binary(*program); !rolled) {
    err(fmt::format("Rollback fehlgeschlagen: {}. Bitte manuell eingreifen.", rolled.error()));
    return;
  }
  (void)d.restart_service();
  err("Zurückgerollt auf die vorige Version.");
}

}  // namespace korvendal::update

#include "daemon/arms.hpp"

#include <fmt/core.h>

#include <exception>

#include "actions/actions.hpp"
#include "daemon/background.hpp"

namespace korvendal::daemon::arms {

namespace {

constexpr std::string_view kBusyFill = "Kopiervorgang läuft – Cache-Füllung später.";

constexpr std::string_view kTooLateToCancel =
    "Abbruch nicht mehr möglich – der Kopiervorgang wird abgeschlossen.";

constexpr std::string_view kWaitingForClear = "Warte auf das Aufräumen des USB-Sticks …";

// Waits for a clear of a stick under way before the copy writes, and says so meanwhile.
void wait_for_stick_clears(const DaemonState& state) {
  if (state.clear_lock->try_lock()) {
    state.clear_lock->unlock();
    return;
  }
  {
    auto lock = state.copy_status->lock();
    lock->current = std::string(kWaitingForClear);
  }
  pass_stick_clears(state);
}

}  // namespace

Response on(const req::CancelCopy& r, const Dispatch& d) {
  {
    // Under the status lock, where the job decides whether its files take their places: the
    // cancel is either seen by the job or refused here, never answered and then ignored.
    auto lock = d.state->copy_status->lock();
    if (d.state->finishing->load()) return error(std::string(kTooLateToCancel));
    // The job reads `cancel` first, then `rollback`: store in the opposite order.
    d.state->rollback->store(r.rollback);
    d.state->cancel->store(true);
  }
  d.state->log.info("Kopiervorgang: Abbruch angefordert");
  return resp::Ok{};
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
  auto source = sv.open_cache_source(cache_dir, r.source_dir);
  if (!source) return error(source.error());
  auto stick = confine_to_stick(sv, r.target_root);
  if (!stick) return error(stick.error());

  const std::vector<CopyPair> pairs = sv.copy_pairs(r.files, r.album, r.autoradio);
  {
    auto lock = d.state->copy_status->lock();
    if (lock->active) return error(std::string(kBusyCopy));
    // No value of an earlier copy's ending stays: this request reports only its texts.
    *lock = records::CopyStatus{};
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
    // What the request left on the stick: the files it copied, not the pairs it went through.
    auto lock = d.state->copy_status->lock();
    lock->active = false;
    lock->done = result ? result->copied : 0;
    if (!result) {
      lock->current = std::string(records::kCopyFailedText);
    } else if (failed_files > 0) {
      lock->current = fmt::format("Kopiert mit Fehlern: {}", r.album);
    } else {
      lock->current = fmt::format("{}{}", records::kCopyFinishedPrefix, r.album);
    }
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
  // Root downloads whatever the event folder holds: a member may name only an event of a
  // configured type, never the Nextcloud root or another user's share.
  auto config = d.services->load_config(d.state->config_path);
  if (!config) return error("Konfiguration lesen: " + config.error());
  if (!config::event_type_holding(config->event_types, r.event_path)) {
    std::string text = fmt::format(
        "„{}“ liegt in keinem Nextcloud-Ordner einer eingerichteten Veranstaltungsart – nichts "
        "kopiert.",
        r.event_path);
    d.state->log.warn("CopyEvent abgelehnt: " + text);
    return error(std::move(text));
  }
  auto stick = confine_to_stick(*d.services, r.target_root);
  if (!stick) return error(stick.error());
  {
    // Check and mark in one step, so that of two requests exactly one is taken.
    auto lock = d.state->copy_status->lock();
    if (lock->active) return error(std::string(kBusyCopy));
    if (!d.spawn) return error("Keine Laufzeitumgebung.");
    lock->active = true;
    // The values of the last ending were that copy's.
    lock->outcome.reset();
  }
  d.state->cancel->store(false);
  d.state->rollback->store(false);
  d.state->finishing->store(false);
  set_copy_target(*d.state, CopyTarget{stick->device, stick->mountpoint});

  CopyJobArgs args{d.state->config_path, r.event_path,  r.target_root,
                   stick->mountpoint,    r.album,       r.autoradio,
                   d.state->copy_status, d.state->log,  d.state->cancel,
                   d.state->rollback,    stick->device, d.state->finishing};
  // The reply goes out at once; a clear of a stick under way is waited for in the job, where
  // the window follows it in the status.
  d.spawn([state = d.state, services = d.services, args = std::move(args)] {
    try {
      wait_for_stick_clears(*state);
      services->copy_job(args);
    } catch (...) {
      // A job that fails this way must not leave the service busy for ever.
      std::string text = "Kopieren: interner Fehler";
      state->log.error(text);
      auto lock = state->copy_status->lock();
      lock->active = false;
      lock->current = std::string(records::kCopyFailedText);
      lock->last_error = std::move(text);
    }
    state->finishing->store(false);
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

}  // namespace korvendal::daemon::arms

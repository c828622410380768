// The staged files onto the stick: space check, copy, verification and the files taking their
// places.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "copyjob/job.hpp"
#include "mounts/copy_marker.hpp"
#include "mounts/read_only.hpp"

namespace korvendal::copyjob {

namespace fs = std::filesystem;

// The refusal when the stick has less free space than `pairs` take there: each file in the
// stick's whole clusters, the entries of the folders that name them and the mark, so that a
// copy of many small files is refused before it writes. A `df` that fails skips the check.
std::optional<std::string> Job::room_on_stick(
    std::span<const fsops::CopyPair> pairs,
    const std::function<std::uint64_t(const fsops::CopyPair&)>& size_of) const {
  // A stick the system stopped writing to takes nothing, whatever its free space.
  if (stick_set_read_only()) {
    return fmt::format("Kopieren fehlgeschlagen: {}", mounts::kSetReadOnlyText);
  }
  const fs::path stick = req_.stick_root.empty() ? req_.target_root : req_.stick_root;
  // Asked at the mount point: "df" would follow a link below it.
  const auto free = fsops::disk_free(stick, ctx_.search_path);
  if (!free) return std::nullopt;
  std::vector<fsops::PlannedFile> planned;
  planned.reserve(pairs.size() + 1);
  std::uint64_t mark = 256;
  for (const fsops::CopyPair& p : pairs) {
    planned.push_back({p.target, size_of(p)});
    mark += p.target.size() + 8;
  }
  planned.push_back({mounts::kCopyMarkerName, mark});
  const std::uint64_t needed = fsops::room_needed(planned, fsops::allocation_unit(stick));
  if (*free >= needed) return std::nullopt;
  return fmt::format(
      "Nicht genug Platz auf dem USB-Stick: benötigt {}, frei {}. Bitte Speicher freigeben.",
      fsops::human_size(needed), fsops::human_size(*free));
}

// Past this point the files take their places and a cancel could undo nothing: decided
// inside a status update, under the lock `CancelCopy` takes too. False: a cancel came first.
bool Job::pass_point_of_no_return() {
  bool decided = false;
  bool passed = false;
  const auto decide = [&] {
    decided = true;
    passed = !cancelled();
    if (passed && ctx_.finishing) ctx_.finishing->store(true);
  };
  if (ctx_.update_status) ctx_.update_status([&](records::CopyStatus&) { decide(); });
  if (!decided) decide();
  return passed;
}

// The album is marked unfinished on the stick from before its first file is created until
// its last one is verified; rolled back on cancel.
void Job::copy_to_stick(const config::Config& config, const std::vector<fsops::CopyPair>& pairs,
                        const std::string& album_dir) {
  auto begun = begin_stick_write(pairs, album_dir);
  if (!begun) return;
  const StickWrite& write = *begun;
  const std::size_t writes = write.writes().size();
  const LoopOutcome loop = write_files(write, config.verify_checksum);
  const std::vector<bool> failed = count_on_stick(loop, writes);
  // Nothing more reaches a pulled stick: its mark stays, and the next mount clears what
  // this copy left.
  if (stick_removed()) return fail(stick_removed_text(req_.album), on_stick_);
  if (cancelled()) return cancelled_ending([&] { return settle_cancel(write); });
  if (auto failure = loop_failure_text(write, loop)) {
    if (removed_meanwhile()) return fail(stick_removed_text(req_.album), on_stick_);
    if (loop.phase) note_failed_files(write, *loop.phase);
    const bool written = loop.phase ? loop.phase->report.copied > 0 : loop.reached > 1;
    failure = on_stick(std::move(*failure));
    return fail(with_what_stays(std::move(*failure), settle_failure(write, failed, written)));
  }
  finish(write, *loop.phase);
}

// The checks before anything is written, and the stick write begun: its target folder, the
// mark and the planned names. Nothing when it ended the job.
std::optional<StickWrite> Job::begin_stick_write(const std::vector<fsops::CopyPair>& pairs,
                                                 const std::string& album_dir) {
  // A stick pulled out while the files were prepared leaves its bare mount point behind:
  // what went there would land on this machine, not on a stick.
  if (stick_removed()) {
    fail(stick_removed_text(req_.album));
    return std::nullopt;
  }
  // Space again, now from what was staged (the staging folder holds exactly this copy's
  // files), and the stick may have filled meanwhile.
  const auto refused = room_on_stick(pairs, [&](const fsops::CopyPair& p) -> std::uint64_t {
    const auto it = staged_sizes_.find(p.source);
    return it == staged_sizes_.end() ? 0 : it->second;
  });
  if (refused) {
    fail(*refused);
    return std::nullopt;
  }
  const fs::path stick = req_.stick_root.empty() ? req_.target_root : req_.stick_root;

  status([n = pairs.size()](records::CopyStatus& s) {
    s.current = "Kopiere auf USB …";
    s.done = 0;
    s.total = n;
  });

  // Everything on the stick goes through the target folder's descriptor, reached from
  // the mount point: a link on the stick is never followed.
  auto opened = req_.stick_root.empty()
                    ? fsops::ConfinedDir::open(req_.target_root)
                    : fsops::ConfinedDir::open_below(req_.stick_root, req_.target_root);
  if (!opened) {
    const fs::path top = req_.stick_root.empty() ? req_.target_root : req_.stick_root;
    fail(fmt::format(
        "Kopieren fehlgeschlagen: {}",
        fsops::open_below_failure(top, req_.target_root, opened.error(), "nicht überschrieben")));
    return std::nullopt;
  }
  const auto target = std::make_shared<const fsops::ConfinedDir>(std::move(*opened));
  // The mark lies in the stick's root, whatever folder the album goes into.
  auto root = fsops::ConfinedDir::open(stick);
  if (!root) {
    fail(fmt::format("Kopieren fehlgeschlagen: {}", fsops::failure_text(root.error())));
    return std::nullopt;
  }
  const std::string folder =
      req_.stick_root.empty()
          ? std::string()
          : fsops::ConfinedDir::relative_below(req_.stick_root, req_.target_root).value_or("");
  auto begun = StickWrite::begin(
      {std::make_shared<const fsops::ConfinedDir>(std::move(*root)), target, folder,
       stick.string()},
      pairs, req_.autoradio ? std::nullopt : std::optional<std::string>(album_dir),
      [&](std::string line) { log(LogLevel::Warn, std::move(line)); });
  if (!begun) {
    if (stick_removed()) {
      fail(stick_removed_text(req_.album));
    } else {
      fail(on_stick("Kopieren fehlgeschlagen: " + begun.error()));
    }
    return std::nullopt;
  }
  return std::move(*begun);
}

// The copy loop and its checks. The loop stops at a cancel and once the stick is gone, both
// asked after each file.
Job::LoopOutcome Job::write_files(const StickWrite& write, bool verify_checksum) {
  std::atomic<bool> stop{cancelled()};
  const std::function<void(const StatusEdit&)> watched = [&](const StatusEdit& edit) {
    status(edit);
    if (cancelled() || stick_removed()) stop.store(true);
  };
  LoopOutcome out;
  try {
    out.phase = copy_files_blocking(write.target(), write.writes(), *staging_, stop, watched,
                                    verify_checksum, out.reached);
  } catch (const std::exception& e) {
    out.task_failure = e.what();
  } catch (...) {
    out.task_failure = "unbekannter Fehler";
  }
  out.reached = std::min<std::uint64_t>(out.reached, write.writes().size());
  return out;
}

// The files whose write or check failed: all that were started when the loop itself ended
// by an error. The others are on the stick whole, and `done` says how many at every ending.
std::vector<bool> Job::count_on_stick(const LoopOutcome& loop, std::size_t writes) {
  const auto& phase = loop.phase;
  std::vector<bool> failed(writes, false);
  std::uint64_t whole = 0;
  for (std::size_t i = 0; i < loop.reached; ++i) {
    failed[i] = !phase || i >= phase->report.written.size() || !phase->report.written[i] ||
                (i < phase->verify_failed.size() && phase->verify_failed[i]);
    if (!failed[i]) ++whole;
  }
  on_stick_ = whole;
  return failed;
}

// Why the copy did not succeed, in words; nothing when every file was written and checked.
std::optional<std::string> Job::loop_failure_text(const StickWrite& write,
                                                  const LoopOutcome& loop) const {
  const auto& phase = loop.phase;
  if (loop.task_failure) return fmt::format("Kopier-Task abgebrochen: {}", *loop.task_failure);
  if (!phase) return "Kopieren fehlgeschlagen: " + write.loop_failure(phase.error().error);
  if (!phase->report.errors.empty()) {
    const std::size_t n = phase->report.errors.size();
    return n <= kNamedFailures
               ? fmt::format("Kopiert mit Fehlern: {}", named_failures(phase->report.errors))
               : fmt::format("Kopiert mit Fehlern: {} von {} Dateien – {}", n,
                             write.writes().size(), named_failures(phase->report.errors));
  }
  if (!phase->verify_errors.empty()) {
    std::vector<std::string> texts;
    for (const std::string& t : phase->verify_errors) texts.push_back(write.album_name(t));
    return fmt::format("Kopiert, aber unvollständig ({} Datei(en) fehlerhaft): {}", texts.size(),
                       named_failures(texts));
  }
  return std::nullopt;
}

// Every file verified: past the point of no return, the files take their places, the mark
// goes and the copy says "Fertig".
void Job::finish(const StickWrite& write, const CopyPhaseResult& phase) {
  if (!pass_point_of_no_return()) {
    return cancelled_ending([&] { return settle_cancel(write); });
  }
  if (auto placed = write.put_in_place(std::vector<bool>(write.writes().size(), true))) {
    if (removed_meanwhile()) return fail(stick_removed_text(req_.album));
    return fail(on_stick(fmt::format("Kopieren fehlgeschlagen: {}", *placed)));
  }
  if (auto gone = write.unmark(); !gone) {
    if (removed_meanwhile()) return fail(stick_removed_text(req_.album));
    return fail(on_stick(fmt::format("Kopieren fehlgeschlagen: {}: {}", mounts::kCopyMarkerName,
                                     fsops::failure_text(gone.error()))));
  }
  // Files left out for their names are not on the stick: the ending says so, and never
  // "vollständig".
  const std::string left_out =
      left_out_ == 0
          ? std::string()
          : fmt::format(" – {} Datei(en) ausgelassen (Name nicht verwendbar)", left_out_);
  log(LogLevel::Info, fmt::format("Kopiert: „{}“ – {} Datei(en), {} Bytes ({}){}", req_.album,
                                  phase.report.copied, phase.report.bytes,
                                  left_out_ == 0 ? "vollständig geprüft" : "geprüft", left_out));
  status([&](records::CopyStatus& s) {
    s.current = fmt::format("{}{}{}", records::kCopyFinishedPrefix, req_.album, left_out);
    s.active = false;
    s.last_error.reset();
    ending(s);
  });
}

std::expected<CopyPhaseResult, CopyPhaseError> copy_files_blocking(
    const fsops::ConfinedDir& target, std::span<const fsops::CopyPair> pairs,
    const fsops::ConfinedDir& staging, const std::atomic<bool>& cancel,
    const std::function<void(const StatusEdit&)>& update_status, bool verify_checksum,
    std::uint64_t& reached) {
  auto status = [&](const StatusEdit& edit) {
    if (update_status) update_status(edit);
  };
  reached = 0;
  bool loop_ended = false;
  // A loop that stops by an error or an exception has started the pair after
  // the last one it reported.
  auto count_failed_pair = [&] {
    if (!loop_ended) reached = std::min<std::uint64_t>(reached + 1, pairs.size());
  };
  try {
    auto report = fsops::copy_files(
        pairs, staging, target, cancel,
        [&](std::uint64_t done, std::uint64_t total, const std::string& current) {
          reached = done;
          status([&](records::CopyStatus& s) {
            s.done = done;
            s.total = total;
            s.current = current;
          });
        },
        verify_checksum);
    if (!report) {
      count_failed_pair();
      return std::unexpected(CopyPhaseError{report.error()});
    }
    loop_ended = true;
    CopyPhaseResult result{std::move(*report), {}, {}};
    if (!result.report.errors.empty() || cancel.load()) return result;
    Verification checked = verify_written(
        pairs, staging, target, result.report.source_sha256, verify_checksum, {}, cancel,
        [&](std::string_view step) {
          status([step](records::CopyStatus& s) { s.current = std::string(step); });
        },
        result.report.source_size);
    result.verify_errors = std::move(checked.errors);
    result.verify_failed = std::move(checked.failed);
    return result;
  } catch (...) {
    count_failed_pair();
    throw;
  }
}

}  // namespace korvendal::copyjob

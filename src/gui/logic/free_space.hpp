#pragma once
// The free-space dialog and the completeness check without Qt: entry marks, rows, the summary
// line, the megabyte field, the delete outcome, and the completeness candidates and texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_folder.hpp"
#include "gui/logic/transport.hpp"
#include "ipc/messages.hpp"
#include "nextcloud/walks.hpp"
#include "records/records.hpp"

namespace korvendal::gui::logic {

inline constexpr std::string_view kStickListAtStartText = "Liste wird beim Öffnen geladen.";
inline constexpr std::string_view kNoStickText = "Kein USB-Speicher erkannt.";
inline constexpr std::string_view kNoEntriesText = "Keine löschbaren Einträge auf dem Stick.";
inline constexpr std::string_view kNothingSelectedText = "Nichts ausgewählt.";

// Bytes per megabyte typed into the preselection field (sizes shown use 1,000,000).
inline constexpr std::uint64_t kTypedMegabyte = 1024 * 1024;

struct StickItem {
  std::string name;
  std::uint64_t size = 0;
  bool selected = false;
  bool operator==(const StickItem&) const = default;
};

struct StickRow {
  std::string name;
  std::string size_text;  // "{} MB", bytes / 1,000,000 rounded down
  bool selected = false;
  bool operator==(const StickRow&) const = default;
};

// "{} MB" of bytes / 1,000,000 (integer division).
std::string mb_text(std::uint64_t bytes);

// The entries of a `StickItems` reply, all unmarked.
std::vector<StickItem> stick_items_from(const std::vector<records::FreeItem>& items);
std::vector<StickRow> stick_rows(const std::vector<StickItem>& items);
// "{n} Einträge · {k} ausgewählt ({mb} MB)" over the marked sizes' sum ("1 Eintrag · …" for one),
// or kNoEntriesText.
std::string stick_summary_text(const std::vector<StickItem>& items);

// The preselection field: trimmed, "," read as ".", a decimal number (no locale); not a number,
// NaN and negative numbers give 0; the amount × 1,048,576 bytes, saturating.
std::uint64_t needed_bytes_from_mb_text(std::string_view text);
// 0 → OldestEvent, any other value → EarliestCopied.
ipc::FreeStrategy free_strategy(int strategy);

// A proposal replaces every mark: marked exactly the entries whose name was proposed.
void apply_free_plan(std::vector<StickItem>& items, const std::vector<std::string>& proposed);
void select_all_items(std::vector<StickItem>& items, bool selected);
// Inverts the mark of entry max(row, 0) when it exists.
void toggle_item(std::vector<StickItem>& items, int row);
// Names of the marked entries in list order.
std::vector<std::string> marked_names(const std::vector<StickItem>& items);

// The outcome of a `Deleted` reply: "{} Eintrag/Einträge gelöscht." or "{} gelöscht, {} Fehler.".
std::string deleted_text(const records::Deleted& deleted);

// --- Completeness check ----------------------------------------------------------------------

inline constexpr std::string_view kCompletenessNoStickText = "Vollständigkeit: kein USB-Speicher.";
inline constexpr std::string_view kCompletenessNoCandidatesText =
    "Vollständigkeit: keine kopierten Veranstaltungen gefunden.";
inline constexpr std::string_view kCompletenessUncheckableText =
    "Vollständigkeit: nicht prüfbar (keine Verbindung?).";

struct CompletenessCandidate {
  std::string path;   // the event folder on Nextcloud
  std::string album;  // its album folder on the stick
  bool operator==(const CompletenessCandidate&) const = default;
};

// The events whose album folder is on the stick and whose path is known, list by list in type
// order, each list in its stored order (an event in two lists counts twice).
std::vector<CompletenessCandidate> completeness_candidates(
    const std::vector<std::vector<event::EventFolder>>& type_events,
    const std::vector<std::string>& stick_names);

// "Prüfe Vollständigkeit ({} Termine) …".
std::string completeness_start_text(std::size_t candidates);

struct AudioTotals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const AudioTotals&) const = default;
};
// Audio files (by the name after the last "/") of a Nextcloud listing and of a stick folder.
AudioTotals source_audio_totals(const std::vector<nextcloud::RemoteFile>& files);
AudioTotals stick_audio_totals(const std::vector<records::FreeItem>& items);

// The stick folder of an album: the mount point without trailing "/", "/", the album.
std::string album_root(std::string_view mount_point, std::string_view album);

// "{album} ({stick count}/{source count} Dateien)" when count or bytes differ, else nothing.
std::optional<std::string> completeness_report_entry(std::string_view album,
                                                     const AudioTotals& source,
                                                     const AudioTotals& stick);
// "{album} (Quelle nicht lesbar)".
std::string unreadable_source_entry(std::string_view album);

// The check's line when the service gave it nothing: "Vollständigkeit: " with the service's words
// (`reported`, as the answer rule made them) when it answered, else the header's short words
// for its silence or absence, whose cause the stick panel shows.
std::string completeness_service_text(ServiceState state, std::string_view reported);

// The final status line: uncheckable when nothing was compared, else all complete or the
// incomplete ones joined by ", ".
std::string completeness_result_text(const std::vector<std::string>& report, std::size_t compared,
                                     std::size_t candidates);

}  // namespace korvendal::gui::logic

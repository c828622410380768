/*
 * Computes the marks, byte counts and German texts of the free-space dialog and of the
 * completeness check, from data the caller has already fetched. In the dialog, stick items start
 * unmarked, a plan, select-all or a toggle changes the marks in place, and the summary and the
 * marked names are read from them. In the check, events whose album name is on the stick become
 * candidates, the audio totals of both sides are compared, and a difference becomes a report entry
 * that the final text joins.
 */
#include "gui/logic/free_space.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/logic/event_list.hpp"
#include "nextcloud/listing.hpp"
#include "util/audio.hpp"
#include "util/unicode.hpp"

namespace korvendal::gui::logic {

namespace {

// A decimal number as a plain number parser reads it: an optional sign, digits with an optional
// fraction and exponent, or inf / infinity / nan; no locale, no hex, no white space.
std::optional<double> parse_number(std::string_view text) {
  // from_chars takes a leading "-" but no "+", so the sign is cut off here and applied to the
  // finished value.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is refused here, because from_chars would still accept the "-5" left over from
  // "+-5".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // from_chars also takes "nan(…)"; a plain number has no parentheses.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // The whole text must be used up: "12x" stops at the "x" and is refused. This holds for
  // out-of-range numbers too, since from_chars then also points behind the number.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero.
    const auto e = text.find_first_of("eE");
    // from_chars leaves `value` untouched when the number is out of range, so the direction is
    // read from the exponent's sign: "1e-999" gives 0, "1e999" infinity.
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string mb_text(std::uint64_t bytes) {
  return fmt::format("{} MB", bytes / 1'000'000);
}

std::vector<StickItem> stick_items_from(const std::vector<records::FreeItem>& items) {
  std::vector<StickItem> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back({i.name, i.size, false});
  return out;
}

std::vector<StickRow> stick_rows(const std::vector<StickItem>& items) {
  std::vector<StickRow> rows;
  rows.reserve(items.size());
  for (const auto& i : items) rows.push_back({i.name, mb_text(i.size), i.selected});
  return rows;
}

std::string stick_summary_text(const std::vector<StickItem>& items) {
  if (items.empty()) return std::string(kNoEntriesText);
  std::size_t marked = 0;
  std::uint64_t bytes = 0;
  for (const auto& i : items) {
    if (!i.selected) continue;
    ++marked;
    // Compares with the room left before adding, because an unsigned sum would wrap round to a
    // small number; once full, the sum stays at the maximum.
    bytes = i.size > std::numeric_limits<std::uint64_t>::max() - bytes
                ? std::numeric_limits<std::uint64_t>::max()
                : bytes + i.size;
  }
  return fmt::format("{} {} · {} ausgewählt ({})", items.size(),
                     items.size() == 1 ? "Eintrag" : "Einträge", marked, mb_text(bytes));
}

std::uint64_t needed_bytes_from_mb_text(std::string_view text) {
  std::string number(util::trim(text));
  // The German decimal comma: "1,5" becomes "1.5" and gives 1.5 × 1,048,576 = 1,572,864 bytes.
  // "1.000,5" turns into "1.000.5", which is no number, and gives 0.
  std::ranges::replace(number, ',', '.');
  const auto value = parse_number(number);
  // NaN needs its own test: `NaN <= 0` is false, so it would get as far as the integer cast, which
  // is undefined for it.
  if (!value || std::isnan(*value) || *value <= 0) return 0;
  const double bytes = *value * static_cast<double>(kTypedMegabyte);
  // 2^64 is exactly representable; anything at or above it saturates.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Defined only because the value is above 0 and below 2^64 here, infinity having been caught by
  // the cap; a fraction of a byte is dropped.
  return static_cast<std::uint64_t>(bytes);
}

ipc::FreeStrategy free_strategy(int strategy) {
  return strategy == 0 ? ipc::FreeStrategy::OldestEvent : ipc::FreeStrategy::EarliestCopied;
}

void apply_free_plan(std::vector<StickItem>& items, const std::vector<std::string>& proposed) {
  // An empty proposal clears the marks, and a proposed name that is not in the list has no effect.
  for (auto& i : items) i.selected = std::ranges::find(proposed, i.name) != proposed.end();
}

void select_all_items(std::vector<StickItem>& items, bool selected) {
  for (auto& i : items) i.selected = selected;
}

void toggle_item(std::vector<StickItem>& items, int row) {
  // Limited before the conversion, because -1 cast straight to size_t would be a huge index; so -1
  // switches entry 0, while a row past the end changes nothing.
  const std::size_t i = row < 0 ? 0 : static_cast<std::size_t>(row);
  if (i < items.size()) items[i].selected = !items[i].selected;
}

std::vector<std::string> marked_names(const std::vector<StickItem>& items) {
  std::vector<std::string> names;
  for (const auto& i : items) {
    if (i.selected) names.push_back(i.name);
  }
  return names;
}

std::string deleted_text(const records::Deleted& deleted) {
  if (deleted.errors.empty()) return fmt::format("{} Eintrag/Einträge gelöscht.", deleted.removed);
  return fmt::format("{} gelöscht, {} Fehler.", deleted.removed, deleted.errors.size());
}

std::vector<CompletenessCandidate> completeness_candidates(
    const std::vector<std::vector<event::EventFolder>>& type_events,
    const std::vector<std::string>& stick_names) {
  std::vector<CompletenessCandidate> out;
  for (const auto& list : type_events) {
    for (const auto& e : list) {
      if (e.path.empty()) continue;
      std::string album = event_album_name(e);
      if (std::ranges::find(stick_names, album) == stick_names.end()) continue;
      out.push_back({e.path, std::move(album)});
    }
  }
  return out;
}

std::string completeness_start_text(std::size_t candidates) {
  return fmt::format("Prüfe Vollständigkeit ({} Termine) …", candidates);
}

AudioTotals source_audio_totals(const std::vector<nextcloud::RemoteFile>& files) {
  AudioTotals t;
  for (const auto& f : files) {
    // A remote file carries a path, so its own name is cut out first; stick items are tested by
    // `name` directly. Both sides then pass the same audio test, which makes their totals
    // comparable.
    if (!util::is_audio_name(nextcloud::own_name(f.path))) continue;
    ++t.count;
    t.bytes += f.size;
  }
  return t;
}

AudioTotals stick_audio_totals(const std::vector<records::FreeItem>& items) {
  AudioTotals t;
  for (const auto& i : items) {
    if (!util::is_audio_name(i.name)) continue;
    ++t.count;
    t.bytes += i.size;
  }
  return t;
}

std::string album_root(std::string_view mount_point, std::string_view album) {
  while (!mount_point.empty() && mount_point.back() == '/') mount_point.remove_suffix(1);
  // A mount point of "/" has been trimmed to "" by now, so the result is "/album" and not
  // "//album".
  return fmt::format("{}/{}", mount_point, album);
}

std::optional<std::string> completeness_report_entry(std::string_view album,
                                                     const AudioTotals& source,
                                                     const AudioTotals& stick) {
  // Compares bytes as well as counts, so an entry can read "(12/12 Dateien)" when the number of
  // files agrees but their sizes do not.
  if (source == stick) return std::nullopt;
  return fmt::format("{} ({}/{} Dateien)", album, stick.count, source.count);
}

std::string unreadable_source_entry(std::string_view album) {
  return fmt::format("{} (Quelle nicht lesbar)", album);
}

std::string completeness_service_text(ServiceState state, std::string_view reported) {
  if (state == ServiceState::Answered) return fmt::format("Vollständigkeit: {}", reported);
  return fmt::format("Vollständigkeit: {}.", service_state_words(state));
}

std::string completeness_result_text(const std::vector<std::string>& report, std::size_t compared,
                                     std::size_t candidates) {
  // Tested before the report: with nothing compared the report can be empty as well, and that
  // would read as everything complete.
  if (compared == 0) return std::string(kCompletenessUncheckableText);
  if (report.empty()) {
    return fmt::format("Vollständigkeit: alle {} kopierten Termine vollständig. ✓", candidates);
  }
  return fmt::format("Vollständigkeit: {} von {} unvollständig – {}", report.size(), candidates,
                     fmt::join(report, ", "));
}

}  // namespace korvendal::gui::logic

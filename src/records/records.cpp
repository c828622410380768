/*
 * Converts records to and from JSON text and builds the German texts that report how a copy ended.
 * copy_stick_removed_text starts with the prefix that copy_ending tests, so wording and
 * classification must change together. Error texts take a separate path: ErrorList shortens each
 * with cut_text as it is added, and take hands out the list and resets it.
 */
#include "records/records.hpp"

#include <string>

#include <fmt/format.h>

namespace korvendal::records {

std::string stored_entries_serialize_pretty(const std::vector<StoredEntry>& entries) {
  return json::to_json(entries, json::Style::Pretty);
}

std::expected<std::vector<StoredEntry>, std::string> stored_entries_deserialize(
    std::string_view text) {
  return json::from_json<std::vector<StoredEntry>>(text);
}

std::expected<Manifest, std::string> manifest_deserialize(std::string_view bytes) {
  return json::from_json<Manifest>(bytes);
}

std::string copy_stick_removed_text(std::string_view album) {
  return fmt::format(
      "{} – „{}“ ist nicht vollständig auf dem Stick und muss erneut kopiert werden.",
      kCopyStickRemovedPrefix, album);
}

std::string kept_album_text(std::string_view kept) {
  return fmt::format("Die übrigen Dateien bleiben als „{}“ auf dem USB-Stick.", kept);
}

std::string left_on_stick_text(LeftOnStick left) {
  switch (left) {
    case LeftOnStick::Removed:
      return "Nichts davon ist auf dem USB-Stick geblieben.";
    case LeftOnStick::Restored:
      return "Alles, was dieser Kopiervorgang geschrieben hatte, ist wieder entfernt – der "
             "USB-Stick ist wie vorher.";
    case LeftOnStick::Marked:
      break;
  }
  return "Was geschrieben wurde, bleibt als unfertig markiert auf dem USB-Stick und wird beim "
         "nächsten Einstecken entfernt.";
}

CopyEnding copy_ending(const CopyStatus& status) {
  // The order decides: a running copy counts as Running even with an error set, and an error
  // outranks whatever `current` says.
  if (status.active) return CopyEnding::Running;
  if (status.last_error)
    return status.last_error->starts_with(kCopyStickRemovedPrefix) ? CopyEnding::StickRemoved
                                                                   : CopyEnding::Failed;
  if (status.current.starts_with(kCopyFinishedPrefix)) return CopyEnding::Finished;
  if (status.current == kCopyCancelledText) return CopyEnding::Cancelled;
  return CopyEnding::None;
}

std::string cut_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  constexpr std::string_view kEllipsis = "…";
  // The ellipsis takes three bytes in UTF-8, so a max of 10 leaves 7 for text. If byte 7 continues
  // a character, the cut moves back to that character's start and drops it whole.
  std::size_t end = max > kEllipsis.size() ? max - kEllipsis.size() : 0;
  // Not inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kEllipsis;
  text.shrink_to_fit();
  return text;
}

void ErrorList::add(std::string text) {
  // Counted before the limit is checked, so take can tell how many were left out.
  ++count_;
  if (listed_.size() < max_listed_) listed_.push_back(cut_text(std::move(text), max_bytes_));
}

std::vector<std::string> ErrorList::take() {
  std::vector<std::string> out = std::move(listed_);
  // With a limit of 20 and 25 errors added, 20 are listed and a 21st entry says "… und 5 weitere".
  if (count_ > out.size())
    out.push_back("… und " + std::to_string(count_ - out.size()) + " weitere");
  // A moved-from vector has unspecified contents; clearing it makes the list usable again.
  listed_.clear();
  count_ = 0;
  return out;
}

std::vector<std::string> bounded_errors(std::vector<std::string> errors) {
  ErrorList list;
  for (std::string& e : errors) list.add(std::move(e));
  return list.take();
}

}  // namespace korvendal::records

#include "gui/logic/copy_outcome.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvendal::gui::logic {

namespace {

constexpr std::string_view kErrorWording = "Fehler: {}";
// A cancelled copy that kept what it wrote in a folder of its own: without a word the user
// would find a renamed folder and not know why.
constexpr std::string_view kKeptText = "{} – angefangenes Album auf dem Stick behalten als „{}“";

std::string_view without_stop(std::string_view text) {
  while (text.ends_with('.') && !text.ends_with("…")) text.remove_suffix(1);
  return text;
}

// "28 von 30 Dateien fehlgeschlagen – a.mp3, b.mp3 … und 26 weitere: {reason}." when the
// listed files share their reason, else each named file with its own in brackets; `named` files
// by name (none: the count alone), with the reason unless `reasons` is false.
std::string failed_files_text(const records::CopyOutcome& outcome, std::uint64_t total,
                              std::size_t named, bool reasons) {
  const std::vector<records::FailedFile>& files = outcome.failed_files;
  const std::uint64_t count = std::max<std::uint64_t>(outcome.failed_count, files.size());
  named = std::min(named, files.size());
  const bool one_reason = std::ranges::all_of(
      files, [&](const records::FailedFile& f) { return f.reason == files.front().reason; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < named; ++i) {
    names.push_back(one_reason || !reasons
                        ? files[i].name
                        : fmt::format("{} ({})", files[i].name, without_stop(files[i].reason)));
  }
  std::string text = total >= count ? fmt::format("{} von {} Dateien fehlgeschlagen", count, total)
                                    : fmt::format("{} Dateien fehlgeschlagen", count);
  if (named > 0) {
    text += fmt::format(" – {}", fmt::join(names, ", "));
    if (count > named) text += fmt::format(" … und {} weitere", count - named);
  }
  if (reasons && one_reason) text += fmt::format(": {}", without_stop(files.front().reason));
  return text + ".";
}

// The failure's sentence: its files, then what stayed on the stick.
std::string failure_text(const records::CopyOutcome& outcome, std::uint64_t total,
                         std::size_t named, bool reasons) {
  std::string text = failed_files_text(outcome, total, named, reasons);
  if (outcome.kept_album) {
    text += " " + records::kept_album_text(*outcome.kept_album);
  } else if (outcome.left_on_stick) {
    text += " " + records::left_on_stick_text(*outcome.left_on_stick);
  }
  return fmt::format(fmt::runtime(kErrorWording), text);
}

}  // namespace

std::string copy_outcome_text(const records::CopyStatus& status, const TextFits& fits) {
  const std::optional<records::CopyOutcome>& outcome = status.outcome;
  switch (records::copy_ending(status)) {
    case records::CopyEnding::Cancelled:
      if (outcome && outcome->kept_album)
        return fmt::format(fmt::runtime(kKeptText), status.current, *outcome->kept_album);
      return status.current;
    case records::CopyEnding::Failed:
      if (outcome && !outcome->failed_files.empty()) {
        // The failure list gives way, name by name, then its reason: never the album's name.
        for (std::size_t named = kNamedFailedFiles + 1; named-- > 0;) {
          std::string text = failure_text(*outcome, status.total, named, true);
          if (!fits || fits(text)) return text;
        }
        return failure_text(*outcome, status.total, 0, false);
      }
      [[fallthrough]];
    case records::CopyEnding::StickRemoved:
      return fmt::format(fmt::runtime(kErrorWording), status.last_error.value_or(""));
    case records::CopyEnding::Finished:
    case records::CopyEnding::Running:
    case records::CopyEnding::None:
      break;
  }
  return status.current;
}

}  // namespace korvendal::gui::logic

#pragma once
// The line under the event column once a followed copy has ended, built from the values of its
// status. The window never looks on the stick for what a copy left: the service says it.
#include <functional>
#include <string>
#include <string_view>

#include "records/records.hpp"

namespace korvendal::gui::logic {

// A failed copy names at most this many of its failed files.
inline constexpr std::size_t kNamedFailedFiles = 5;

// Whether a text fits where the ending is shown (none: any does).
using TextFits = std::function<bool(std::string_view)>;

// One sentence per ending: the service's item text for a finished copy ("Fertig: {album}"),
// "Abgebrochen" with the album it kept, "Fehler: {}" with the failed files (the first five by
// name, "… und K weitere", each reason once) and what stayed on the stick, or with the service's
// own text where it gave no values (an older service, a failure before any file). A failure that
// does not fit names fewer files, down to none, and at last leaves out their reason; the album's
// name is never shortened.
std::string copy_outcome_text(const records::CopyStatus& status, const TextFits& fits = {});

}  // namespace korvendal::gui::logic

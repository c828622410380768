#pragma once
// The line under the event column once a followed copy has ended, built from the values of its
// status. The window never looks on the stick for what a copy left: the service says it.
#include <string>
#include <string_view>

#include "records/records.hpp"

namespace korvendal::gui::logic {

// A failed copy names at most this many of its failed files.
inline constexpr std::size_t kNamedFailedFiles = 5;

// One sentence per ending: the service's item text for a finished copy ("Fertig: {album}"),
// "Abgebrochen" with the album it kept, "Fehler: {}" with the failed files (the first five by
// name, "… und K weitere", each reason once) and what stayed on the stick, or with the service's
// own text where it gave no values (an older service, a failure before any file).
std::string copy_outcome_text(const records::CopyStatus& status);

}  // namespace korvendal::gui::logic

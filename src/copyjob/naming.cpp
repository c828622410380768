// The names the job gives: distinct names in the staging folder, the staging folder's own, and
// the name an unfinished album is kept under.
#include <stdio.h>

#include <set>

#include <fmt/format.h>

#include "copyjob/job.hpp"
#include "fsops/names.hpp"
#include "util/unicode.hpp"

namespace korvendal::copyjob {

std::string unfinished_album_name(std::string_view album_dir, std::uint64_t n) {
  const std::string tail =
      n <= 1 ? std::string(" (unvollständig)") : fmt::format(" (unvollständig {})", n);
  // The marker is passed apart from the album name so that shortening takes from the album's part;
  // n of 0 or 1 gives no number, 2 gives " (unvollständig 2)".
  return fsops::fit_name("", album_dir, tail, fsops::kAnyFileSystem, fsops::Shortened::Plain);
}

std::optional<std::string> rename_unfinished(const fsops::ConfinedDir& target,
                                             const std::string& album) {
  for (std::uint64_t n = 1; n <= 1000; ++n) {
    std::string name = unfinished_album_name(album, n);
    // Checked first because renameat would silently replace an empty folder of that name.
    if (is_taken(target, name)) continue;
    // A refused rename ends the search; keep_unfinished then leaves the mark in place.
    if (::renameat(target.fd(), album.c_str(), target.fd(), name.c_str()) != 0) {
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

std::string staging_folder_name(std::string_view album_dir) {
  return fsops::fit_name("", album_dir, "", fsops::kAnyFileSystem);
}

// Returns one name per input in the same order, as list_audio_files assigns them by index.
// {"a.mp3", "A.mp3", "a (2).mp3"} gives "a.mp3", "A (3).mp3", "a (2).mp3".
std::vector<std::string> distinct_names(const std::vector<std::string>& names) {
  std::set<std::string> taken;
  // All given names are reserved up front, so a numbered name cannot take one that comes later in
  // the list.
  for (const std::string& n : names) taken.insert(util::to_lower(n));
  std::set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (seen.insert(util::to_lower(name)).second) {
      out.push_back(name);
      continue;
    }
    const std::size_t dot = name.rfind('.');
    // Without a dot the count is npos, so the stem is the whole name.
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    for (std::uint64_t k = 2;; ++k) {
      // Cut to fit: the suffix never makes a name the cache and the stick hold too long.
      std::string candidate = fsops::fit_name("", stem, fmt::format(" ({}){}", k, ext),
                                              fsops::kAnyFileSystem, fsops::Shortened::Plain);
      std::string folded = util::to_lower(candidate);
      if (taken.contains(folded)) continue;
      // Reserved so that a third equal name moves on to the next number.
      taken.insert(folded);
      seen.insert(std::move(folded));
      out.push_back(std::move(candidate));
      break;
    }
  }
  return out;
}

}  // namespace korvendal::copyjob

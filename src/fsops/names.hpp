#pragma once
// Names the service builds from a user's name (a download's part file, the copy written beside
// a file, the staging folder, car-radio names) must fit the file system they are made on, or a
// name the stick could hold would fail for the service's own additions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvendal::fsops {

// ext4 and tmpfs hold names of up to 255 bytes; FAT, exFAT and NTFS up to 255 UTF-16 units.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxNameUnits = 255;

struct NameLimit {
  std::size_t bytes;
  std::size_t utf16_units;
};
// Fits every file system the service writes to (UTF-8 never takes fewer bytes than UTF-16
// units, so this is the byte limit).
inline constexpr NameLimit kAnyFileSystem{kMaxNameBytes, kMaxNameUnits};
// Fits a FAT stick.
inline constexpr NameLimit kFatStick{SIZE_MAX, kMaxNameUnits};

bool name_fits(std::string_view name, NameLimit limit = kAnyFileSystem);
// A name longer than any stick's file system holds: no copy can have written it.
bool beyond_any_stick(std::string_view name);

enum class Shortened {
  Plain,   // the cut alone: the rest of the name keeps it apart (a track number)
  Tagged,  // "~" and 8 hex digits of a hash of the whole borrowed part follow the cut
};

// "{head}{borrowed}{tail}" when that fits `limit`; otherwise `borrowed` is cut at a code point
// boundary until the name fits, with the tag of `how`; a plain cut also loses the white space
// at its end. Head and tail stay whole (when they alone are too long, the whole name is cut
// instead). The same input gives the same name.
std::string fit_name(std::string_view head, std::string_view borrowed, std::string_view tail,
                     NameLimit limit, Shortened how = Shortened::Tagged);

// "{folder}/{name}" → ("{folder}", "{name}"), split at the last "/"; a bare name has no folder.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

}  // namespace korvendal::fsops

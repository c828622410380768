#pragma once
// The mark of an unfinished copy on a stick. A copy writes it into the stick's root, and
// flushes it to the device, before it creates its first file, and removes it only once its
// last file is verified (or once a cancel or failure has settled what stays). While it is
// there, what it names is no copied entry: the stick's listing leaves it out. A mark that
// outlives its copy (the service died, the stick was pulled) names what that copy created,
// and the service removes exactly that when it starts and when the stick is next mounted;
// files that were on the stick before are never named in it.
//
// It lies in the stick's root, whatever folder the copy writes into: car-radio names put
// their files straight into the root, a rollback may remove the album folder, and one look
// into the root finds it. Its name starts with a dot, which no album folder name and no
// car-radio name can (both drop leading dots), and FAT32 stores it as a long name.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/confined.hpp"

namespace korvendal::mounts {

inline constexpr std::string_view kCopyMarkerName = ".korvendal-kopie";
// A copy writes its file beside one that is there as ".{name}.korvendal-neu" (cut to fit).
inline constexpr std::string_view kBesideSuffix = ".korvendal-neu";
// The most files one copy marks. A copy's files all go into one folder, and a FAT folder,
// the file system sticks are formatted with, holds no more than 65,536 entries; a mark that
// names more was written by no copy.
inline constexpr std::size_t kMaxCopyFiles = 65'536;
// The largest mark written and read: room for kMaxCopyFiles names of 256 bytes. A copy whose
// mark would be larger is refused before it writes anything; a larger file is no mark.
inline constexpr std::size_t kMaxCopyMarkerBytes = std::size_t{16} << 20;

struct CopyMarker {
  std::string folder;                // the copy's target folder below the stick's root; "" = root
  std::optional<std::string> album;  // plain names: the album folder's name in `folder`
  bool album_new = false;            // the copy creates the album folder
  std::vector<std::string> created;  // files the copy creates, relative to `folder`
  bool operator==(const CopyMarker&) const = default;
};

// A mark found in a stick's root. One that does not read back as a mark (cut short before
// it reached the device) names nothing: it was written before the first file was created.
// Nor does one that no copy could have written: a folder deeper than fsops::kMaxTreeDepth,
// more than kMaxCopyFiles names, or a name that is a path (other than "{album}/{name}"),
// holds a NUL byte, or is "." or "..". Judging a mark takes time linear in its size.
struct FoundMarker {
  bool readable = false;
  CopyMarker marker;
  bool operator==(const FoundMarker&) const = default;
};

// Writes the mark into the stick's root (replacing one that is there) and flushes the file
// and the root folder to the device. A mark the reader would judge to name nothing, or one
// larger than kMaxCopyMarkerBytes, is refused with a German text and nothing is written.
std::expected<void, fsops::IoError> write_copy_marker(const fsops::ConfinedDir& stick,
                                                      const CopyMarker& marker);

// The mark in the stick's root; none when there is none.
std::expected<std::optional<FoundMarker>, fsops::IoError> read_copy_marker(
    const fsops::ConfinedDir& stick);

enum class ReservedName { Free, Full };
// Makes the reserved name `rel` below `dir` (the mark's, a beside name) free of what the
// service did not write there: an empty folder goes, and so does a link, a FIFO or any other
// special file (the entry itself, never what it points to). A regular file stays when
// `files_are_ours` (the mark's own kind, which the clear reads) and goes otherwise. A folder
// with content: Full.
std::expected<ReservedName, fsops::IoError> free_reserved_name(const fsops::ConfinedDir& dir,
                                                               std::string_view rel,
                                                               bool files_are_ours);

// Removes the mark (none there is no error) and flushes the root folder.
std::expected<void, fsops::IoError> remove_copy_marker(const fsops::ConfinedDir& stick);

// The names in the folder `listed` (below the stick's root, "" for the root) that belong to
// an unfinished copy and are no entries of the stick: the mark itself, the album folder
// being written and the files the copy creates.
std::set<std::string> unfinished_names(const std::optional<FoundMarker>& found,
                                       std::string_view listed);

// What every listing of the stick's folder `listed` leaves out: the names of an unfinished
// copy. A mark no running copy holds (`copy_running` false) is one the clear could not remove
// (a write-protected stick): it never hides the stick for good, so the mark and the album it
// names stay listed and can be deleted, while the files it names stay hidden, so that the
// album never looks complete. Only a file under the mark's name can be a mark.
std::set<std::string> unlisted_names(const fsops::ConfinedDir& stick, std::string_view listed,
                                     bool copy_running);

struct ClearedCopy {
  std::optional<std::string> album;  // the album folder the copy was writing
  std::uint64_t removed = 0;         // files removed
  bool unusable = false;             // the mark named nothing: cut short or written by no copy
  bool operator==(const ClearedCopy&) const = default;
};

// Removes what an interrupted copy left: the files its mark names, the album folder it
// created once that is empty, then the mark. The folder is opened once from the stick's
// root without following links and every name removed below it, so the time is linear in
// the mark's size. A mark that names nothing is removed alone (`unusable`). None when there is no
// mark. When a removal fails the mark stays (the next start or mount tries again) and the error
// text is returned.
std::expected<std::optional<ClearedCopy>, std::string> clear_interrupted_copy(
    const fsops::ConfinedDir& stick);

// The log line for a cleared copy, naming the stick's mount point.
std::string cleared_copy_text(const ClearedCopy& cleared, std::string_view mountpoint);

}  // namespace korvendal::mounts

#pragma once
// The one loop over a folder's entries. A folder that cannot be read whole is never taken for
// one with fewer entries: a failed read ends the loop with its error, and every caller says
// what that error means for its work (a judgement fails, a clearing stops and keeps what it
// did not see, a listing says it is incomplete).
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fsops/confined.hpp"
#include "fsops/errors.hpp"
#include "fsops/mount_judge.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops {

// The open folder `fd` opened afresh: a description of its own, so that reading through it
// moves no position the holder relies on (a dup would share it, and a second listing through
// the holder would find the folder empty).
std::expected<util::Fd, IoError> reopen(int fd);

// One entry of the folder being read; never "." or "..".
struct DirEntry {
  int folder;  // the folder's descriptor, for *at calls on the entry
  const char* name;
  unsigned char type;  // d_type; DT_UNKNOWN where the file system does not tell
};

enum class Next { Go, Stop };
using EntryFn = std::function<Next(const DirEntry&)>;

// Hands every entry of `folder` (taken over) to `on_entry` until it says Stop. The error: the
// folder is not there to read, or a read failed part way (what was handed out before stays
// handed out; what came after was not seen).
[[nodiscard]] std::expected<void, IoError> for_each_entry(std::expected<util::Fd, IoError> folder,
                                                          const EntryFn& on_entry);

// One entry met by walk_tree.
struct TreeEntry {
  int folder;             // its folder's descriptor, for *at calls on the entry
  const char* name;       // never "." or ".."
  std::string_view path;  // below the walk's start: "album/sub/name"
  std::size_t depth;      // its level: one below its folder's
  unsigned char type;     // d_type; DT_UNKNOWN where the file system does not tell
  // The entry's own metadata (a link as a link), looked up once; the error when that failed.
  std::expected<const struct stat*, IoError> stat() const;

  mutable std::optional<struct stat> st_{};  // stat()'s answer, once asked
};

// What a walk does below an entry: Enter walks into a folder (judged by stat()); Pass, and
// Enter for what is no folder, goes on with the next entry.
enum class Visit { Enter, Pass };

// Why a walk did not go below a folder it was to enter.
enum class Skip {
  OtherMount,  // another file system or a bind mount lies there: never entered
  Unreadable,  // it could not be opened or read whole: nothing below it was handed out
};

// The rules of one walk over a held folder's tree, and what it does at each entry. A walk
// never leaves the mount it starts on: a folder on another mount is not entered, whatever
// the caller asks.
struct TreeWalk {
  // Folders deeper than this below the start are not walked into ...
  std::size_t max_depth = kMaxTreeDepth;
  // ... and meeting one fails the walk with too_deep_error().
  bool too_deep_fails = true;
  // Every entry; an error stops the walk with it.
  std::function<std::expected<Visit, IoError>(const TreeEntry&)> entry;
  // A folder the visitor entered, after everything below it (also when it lay below the depth
  // cap and was not walked into); an error stops the walk with it.
  std::function<std::expected<void, IoError>(const TreeEntry&)> leave;
  // A folder the walk did not go below, and why (`error` for Unreadable); it is not left
  // either. An error stops the walk with it. Empty: another mount is passed by, and an
  // unreadable folder stops the walk with its error.
  std::function<std::expected<void, IoError>(const TreeEntry&, Skip, const IoError& error)> skipped;
};

// Walks the tree below `folder` (taken over; `depth` is its own level) without following a
// link, one folder at a time through its parent's descriptor: each folder is opened first and
// the descriptor it gave is judged (another mount is closed and skipped), so what is read is
// what was judged. Each folder is read whole before any of its entries is handed out, so a
// folder not read whole is judged on nothing.
// A folder that vanished meanwhile is skipped; the start itself not read whole fails the walk.
[[nodiscard]] std::expected<void, IoError> walk_tree(std::expected<util::Fd, IoError> folder,
                                                     const TreeWalk& walk, std::size_t depth = 0);

// Reading a folder made to fail on purpose: after how many entries it fails, and with which
// error.
struct ReadFailure {
  std::size_t after = 0;
  int err = 0;
};
// Asked with every folder before it is read; none: it is read as it is.
using ReadFailureHook = std::optional<ReadFailure> (*)(int folder);
// Installs `hook` for every reading from now on (nullptr: none) and gives the one it replaces.
// The seam through which tests show what a caller does with a folder not read whole.
ReadFailureHook set_read_failure_hook(ReadFailureHook hook);

}  // namespace korvendal::fsops

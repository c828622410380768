#pragma once
// The one loop over a folder's entries. A folder that cannot be read whole is never taken for
// one with fewer entries: a failed read ends the loop with its error, and every caller says
// what that error means for its work (a judgement fails, a clearing stops and keeps what it
// did not see, a listing says it is incomplete).
#include <dirent.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>

#include "fsops/errors.hpp"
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

// Tests: while one lives, reading the folder at `folder` (told by device and inode, in any
// thread) fails with `err` once `after` entries were handed out.
class ReadFaultForTests {
 public:
  ReadFaultForTests(const std::filesystem::path& folder, int err, std::size_t after = 0);
  ~ReadFaultForTests();
  ReadFaultForTests(const ReadFaultForTests&) = delete;
  ReadFaultForTests& operator=(const ReadFaultForTests&) = delete;

 private:
  std::size_t id_;
};

}  // namespace korvendal::fsops

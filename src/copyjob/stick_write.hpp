#pragma once
// What every copy onto a stick does around its copy loop, for the copy job and the socket's
// `Copy` alike:
// - the service's reserved names are its own again: something else under the mark's name or
//   a beside name is removed when that is safe (an empty folder, a link, a FIFO; never
//   followed), and a folder with content refuses the copy before anything is written;
// - the mark lies in the stick's root from before the first file until the copy is settled,
//   naming every file the copy creates;
// - a file that is on the stick already gets the new one beside it (".{name}.korvendal-neu"),
//   which takes its place only once verified, so nothing is overwritten in place;
// - what failed goes: no file whose write or verification failed stays under its real name.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/fsops.hpp"
#include "mounts/copy_marker.hpp"

namespace korvendal::copyjob {

// Beside a file that was on the stick before, the copy writes its own under this name.
inline constexpr std::string_view kBesideSuffix = mounts::kBesideSuffix;

// Something is at `rel` below `dir` (a file, a folder, a link), or it cannot be told: either
// way it is not this copy's to remove, nor a name it may take.
bool is_taken(const fsops::ConfinedDir& dir, std::string_view rel);

// "{folder}/{name}" → "{folder}/.{name}.korvendal-neu".
std::string beside_name(std::string_view target);

// The checks of what the loop wrote: first every size, then (with `checksum`) the SHA-256 of
// every file whose size held, read back from the device.
struct Verification {
  std::vector<std::string> errors;  // in pair order
  std::vector<bool> failed;         // per pair
};
// Pairs with `skip[i]` set (not written) are left out; `step` is told "Prüfe
// Vollständigkeit …" and "Prüfe Prüfsummen …"; a set `cancel` ends the checks early.
// `known_sha256` and `known_size` are the sources' as the copy loop read them (CopyReport).
Verification verify_written(std::span<const fsops::CopyPair> pairs,
                            const fsops::ConfinedDir& source, const fsops::ConfinedDir& target,
                            std::span<const std::string> known_sha256, bool checksum,
                            const std::vector<bool>& skip, const std::atomic<bool>& cancel,
                            const std::function<void(std::string_view step)>& step,
                            std::span<const std::optional<std::uint64_t>> known_size = {});

class StickWrite {
 public:
  struct Place {
    std::shared_ptr<const fsops::ConfinedDir> root;    // the stick's root: the mark lies there
    std::shared_ptr<const fsops::ConfinedDir> target;  // the folder the pairs' targets lie in
    std::string folder;                                // `target` below `root`; "" = root
    std::string mountpoint;                            // for texts
  };

  // Makes the reserved names free, clears what an interrupted copy left (`note` gets its log
  // line), plans where each pair is written and writes the mark. The error text when the
  // copy cannot start; nothing of this copy is on the stick then.
  static std::expected<StickWrite, std::string> begin(Place place,
                                                      std::vector<fsops::CopyPair> pairs,
                                                      std::optional<std::string> album_dir,
                                                      const std::function<void(std::string)>& note);

  const std::vector<fsops::CopyPair>& pairs() const { return pairs_; }
  // Where the loop writes each pair: its own name, or beside the file that is there.
  const std::vector<fsops::CopyPair>& writes() const { return writes_; }
  bool beside(std::size_t i) const { return writes_[i].target != pairs_[i].target; }
  // Per pair: something was there under the pair's name that the copy does not replace (a
  // link, a folder): it is never this copy's to remove.
  const std::vector<bool>& existed() const { return existed_; }
  const std::optional<std::string>& album_dir() const { return album_dir_; }
  bool album_new() const { return album_new_; }
  const fsops::ConfinedDir& target() const { return *place_.target; }
  const std::shared_ptr<const fsops::ConfinedDir>& target_ptr() const { return place_.target; }
  const fsops::ConfinedDir& root() const { return *place_.root; }

  // `text` with a beside name at its start turned into the name the album has.
  std::string album_name(std::string text) const;
  // Why the copy loop as a whole ended (a folder it could not make), in words.
  std::string loop_failure(const fsops::IoError& ec) const;

  // Removes what this copy wrote for pair `i` (its beside copy, or the file it created);
  // what was there before stays.
  std::expected<void, fsops::IoError> drop(std::size_t i) const;
  // Every beside copy goes; the old files stay as they were.
  std::expected<void, fsops::IoError> drop_besides() const;
  // The beside copies of the pairs with `keep[i]` (verified) take their old files' places;
  // the error text naming the file when the stick refuses.
  std::optional<std::string> put_in_place(const std::vector<bool>& keep) const;
  // Everything this copy created goes (its beside copies among them), and its album folder
  // when it made it and that is empty, then the mark: the stick is as before the copy. The
  // number of files removed.
  std::expected<std::uint64_t, std::string> undo() const;
  // The mark goes: what is on the stick now stays.
  std::expected<void, fsops::IoError> unmark() const;

 private:
  StickWrite() = default;
  Place place_;
  std::vector<fsops::CopyPair> pairs_;
  std::vector<fsops::CopyPair> writes_;
  std::vector<bool> existed_;
  std::optional<std::string> album_dir_;
  bool album_new_ = false;
};

}  // namespace korvendal::copyjob

/*
 * Replaces files on a stick in steps: new data goes under a beside name next to an existing
 * regular file, which keeps its content until the rename. `begin` clears an earlier copy's
 * remains, plans the names and writes the mark; the caller copies to `writes()` and has the result
 * checked by `verify_written`. Then `put_in_place` renames and flushes, and `unmark` ends the
 * copy, in that order; `undo` works from the mark instead. `pairs_`, `writes_` and `existed_`
 * share one index: the final names, the names written to, and what is not this copy's to remove.
 */
#include "copyjob/stick_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "fsops/names.hpp"
#include "mounts/copy_marker.hpp"

namespace korvendal::copyjob {

namespace {

using fsops::last_error;

std::string joined(std::string_view folder, std::string_view rel) {
  return folder.empty() ? std::string(rel) : fmt::format("{}/{}", folder, rel);
}

// The refusal of a reserved name held by a folder with content. `rel` is below the target
// folder, whose listing ("Speicher freigeben …") shows its first component.
std::string refusal_text(std::string_view folder, std::string_view rel) {
  const std::string path = joined(folder, rel);
  // Without a slash `find` gives npos and `top` is all of `rel`. For "Album/x" it is "Album",
  // which the window can delete; the full path is then named for a computer.
  const std::string_view top = rel.substr(0, rel.find('/'));
  const std::string how = top == rel
                              ? fmt::format(
                                    "„{}“ im Fenster unter „Speicher freigeben …“ oder an einem "
                                    "Computer löschen",
                                    top)
                              : fmt::format(
                                    "„{}“ im Fenster unter „Speicher freigeben …“ löschen oder den "
                                    "Ordner „{}“ an einem Computer entfernen",
                                    top, path);
  return fmt::format(
      "Der Ordner „{}“ auf dem USB-Stick ist nicht leer und trägt einen Namen, den das Kopieren "
      "selbst braucht – nichts kopiert. Bitte {}.",
      path, how);
}

std::string reserved_failure(std::string_view folder, std::string_view rel,
                             const fsops::IoError& ec) {
  return fmt::format("„{}“ auf dem USB-Stick nicht entfernbar: {}", joined(folder, rel),
                     fsops::failure_text(ec));
}

}  // namespace

// An error other than "not found" counts as taken, so a name that cannot be looked at is not
// mistaken for a free one.
bool is_taken(const fsops::ConfinedDir& dir, std::string_view rel) {
  auto st = dir.lstat(rel);
  return st || st.error() != std::errc::no_such_file_or_directory;
}

std::string beside_name(std::string_view target) {
  auto [folder, name] = fsops::split_target(target);
  // Cut to fit: the beside name never makes a name the stick holds too long.
  std::string beside = fsops::fit_name(".", name, kBesideSuffix, fsops::kAnyFileSystem);
  return folder.empty() ? beside : fmt::format("{}/{}", folder, beside);
}

// Sizes are checked for the files not skipped, checksums just for those that passed, so a file has
// at most one text. `failed` follows the index of `pairs`. After a cancel the unchecked files are
// not marked failed: the caller has to look at `cancel` before it takes an empty result as
// success. `skip`, `known_sha256` and `known_size` may be shorter than `pairs`.
Verification verify_written(std::span<const fsops::CopyPair> pairs,
                            const fsops::ConfinedDir& source, const fsops::ConfinedDir& target,
                            std::span<const std::string> known_sha256, bool checksum,
                            const std::vector<bool>& skip, const std::atomic<bool>& cancel,
                            const std::function<void(std::string_view step)>& step,
                            std::span<const std::optional<std::uint64_t>> known_size) {
  Verification out;
  out.failed.assign(pairs.size(), false);
  std::vector<std::vector<std::string>> texts(pairs.size());
  auto skipped = [&](std::size_t i) { return i < skip.size() && skip[i]; };
  if (step) step("Prüfe Vollständigkeit …");
  {
    std::vector<fsops::CopyPair> todo;
    std::vector<std::optional<std::uint64_t>> sizes;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (skipped(i)) continue;
      todo.push_back(pairs[i]);
      sizes.push_back(i < known_size.size() ? known_size[i] : std::nullopt);
      at.push_back(i);
    }
    std::vector<std::string> each = fsops::check_each_size(todo, source, target, sizes);
    for (std::size_t k = 0; k < each.size(); ++k) {
      if (each[k].empty()) continue;
      texts[at[k]] = {std::move(each[k])};
      out.failed[at[k]] = true;
    }
  }
  if (checksum && !cancel.load()) {
    if (step) step("Prüfe Prüfsummen …");
    // A few files at a time, so that the device reads ahead within each group and a cancel
    // is seen between groups.
    constexpr std::size_t kGroup = 32;
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!skipped(i) && !out.failed[i]) todo.push_back(i);
    }
    for (std::size_t from = 0; from < todo.size() && !cancel.load(); from += kGroup) {
      std::vector<fsops::CopyPair> group;
      std::vector<std::string> known;
      for (std::size_t k = from; k < todo.size() && k < from + kGroup; ++k) {
        group.push_back(pairs[todo[k]]);
        known.push_back(todo[k] < known_sha256.size() ? known_sha256[todo[k]] : std::string());
      }
      std::vector<std::string> each = fsops::verify_each_checksum(group, source, target, known);
      for (std::size_t k = 0; k < each.size(); ++k) {
        if (each[k].empty()) continue;
        const std::size_t i = todo[from + k];
        texts[i] = {std::move(each[k])};
        out.failed[i] = true;
      }
    }
  }
  for (auto& t : texts) {
    for (auto& e : t) out.errors.push_back(std::move(e));
  }
  return out;
}

// The order matters: remains of an earlier copy are cleared before the target names are looked up,
// or they would pass for files that were there before. An error can therefore come back after old
// remains were removed, but before a file of this copy is written.
std::expected<StickWrite, std::string> StickWrite::begin(
    Place place, std::vector<fsops::CopyPair> pairs, std::optional<std::string> album_dir,
    const std::function<void(std::string)>& note) {
  // These refer to the folders behind the pointers, not to `place`, so `root` can still be used
  // after `place` has moved into the result.
  const fsops::ConfinedDir& root = *place.root;
  const fsops::ConfinedDir& target = *place.target;
  // An album name the stick refuses fails the copy before anything is written.
  if (album_dir && !fsops::fat_refused_chars(*album_dir).empty() &&
      fsops::refuses_fat_chars(target.fd())) {
    return std::unexpected(fsops::fat_name_refusal(*album_dir));
  }
  // The mark's name first: the clear reads it.
  auto mark = mounts::free_reserved_name(root, mounts::kCopyMarkerName, true);
  if (!mark) return std::unexpected(reserved_failure("", mounts::kCopyMarkerName, mark.error()));
  if (*mark == mounts::ReservedName::Full)
    return std::unexpected(refusal_text("", mounts::kCopyMarkerName));
  // What an earlier copy left unfinished goes first: this copy's mark takes the place of its.
  if (auto cleared = mounts::clear_interrupted_copy(root); !cleared) {
    // The mark stays; the listings show it, so that it can be removed there.
    return std::unexpected(fmt::format(
        "Reste eines unterbrochenen Kopiervorgangs nicht entfernt: {}. Bitte „{}“ im Fenster "
        "unter „Speicher freigeben …“ löschen.",
        cleared.error(), mounts::kCopyMarkerName));
  } else if (*cleared && note) {
    note(mounts::cleared_copy_text(**cleared, place.mountpoint));
  }

  // An album name no stick holds would fail every file: nothing is written, no mark either.
  if (album_dir && fsops::beyond_any_stick(*album_dir)) {
    return std::unexpected(
        fmt::format("Der Name „{}“ ist zu lang für den USB-Stick – nichts kopiert.",
                    place.folder.empty() ? *album_dir : joined(place.folder, *album_dir)));
  }
  StickWrite w;
  w.album_dir_ = std::move(album_dir);
  w.album_new_ = w.album_dir_ && !is_taken(target, *w.album_dir_);
  w.writes_ = pairs;
  w.existed_.assign(pairs.size(), false);
  // An album's pairs share its folder: looked at from its descriptor, name by name.
  fsops::HeldFolder held(target);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto st = held.lstat(pairs[i].target);
    // `lstat` does not follow a link in the last component, so a link or a folder is not a regular
    // file and takes the other branch: its name stays the target and it counts as existing.
    if (st && S_ISREG(st->st_mode)) {
      const std::string beside = beside_name(pairs[i].target);
      const auto [folder, leaf] = fsops::split_target(beside);
      const auto& dir = held.at(folder);
      auto freed =
          dir ? mounts::free_reserved_name(*dir, leaf, false)
              : std::expected<mounts::ReservedName, fsops::IoError>(std::unexpected(dir.error()));
      if (!freed) return std::unexpected(reserved_failure(place.folder, beside, freed.error()));
      if (*freed == mounts::ReservedName::Full)
        return std::unexpected(refusal_text(place.folder, beside));
      // `existed_` stays false here: it speaks of the beside file, which this copy creates and may
      // remove, not of the old file it will replace.
      w.writes_[i].target = beside;
    } else {
      // Something is there, or it cannot be told: not this copy's to remove.
      w.existed_[i] = st || st.error() != std::errc::no_such_file_or_directory;
    }
  }
  w.pairs_ = std::move(pairs);
  w.place_ = std::move(place);
  // With nothing to copy no mark is written, and `undo` and `unmark` return early to match.
  if (w.pairs_.empty()) return w;

  mounts::CopyMarker marker{w.place_.folder, w.album_dir_, w.album_new_, {}};
  for (std::size_t i = 0; i < w.writes_.size(); ++i) {
    // Lists beside names rather than the names they will take, so an old file being replaced is
    // not recorded as created by this copy.
    if (!w.existed_[i]) marker.created.push_back(w.writes_[i].target);
  }
  if (auto marked = mounts::write_copy_marker(root, marker); !marked) {
    // A mark cut short names nothing; none is left behind.
    (void)mounts::remove_copy_marker(root);
    return std::unexpected(fsops::failure_text(marked.error()));
  }
  return w;
}

std::string StickWrite::album_name(std::string text) const {
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    // The colon keeps a name from matching a longer one that starts with it. A text "W: reason"
    // for the written name W becomes "Album/a.mp3: reason" when that is the pair's target.
    if (beside(i) && text.starts_with(writes_[i].target + ":")) {
      return pairs_[i].target + text.substr(writes_[i].target.size());
    }
  }
  return text;
}

// The more telling causes come first: something other than a folder in the album's path, a name
// too long, a name the stick refuses. Without an album path the first two fall through to the
// general texts.
std::string StickWrite::loop_failure(const fsops::IoError& ec) const {
  const std::string album = album_dir_ ? joined(place_.folder, *album_dir_) : place_.folder;
  if ((ec == std::errc::not_a_directory || ec == std::errc::file_exists) && !album.empty()) {
    return fmt::format("„{}“ auf dem USB-Stick ist kein Ordner – nichts kopiert.", album);
  }
  if (fsops::classify(ec) == fsops::Failure::NameTooLong && !album.empty()) {
    return fmt::format("Der Name „{}“ ist zu lang für den USB-Stick – nichts kopiert.", album);
  }
  if (album_dir_) {
    if (std::string named = fsops::name_failure(*album_dir_, ec); !named.empty()) return named;
  }
  switch (fsops::classify(ec)) {
    case fsops::Failure::NoSpace:
      return "Kein Platz mehr auf dem USB-Stick.";
    case fsops::Failure::ReadOnly:
      return "Der USB-Stick ist schreibgeschützt.";
    case fsops::Failure::DeviceGone:
      return "Der USB-Stick wurde entfernt oder ist nicht lesbar.";
    default:
      return fsops::failure_text(ec);
  }
}

// A file already gone counts as removed, so a second call does no harm; one that existed before is
// left alone and reported as success.
std::expected<void, fsops::IoError> StickWrite::drop(std::size_t i) const {
  if (existed_[i]) return {};
  auto gone = target().remove(writes_[i].target);
  if (!gone && gone.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(gone.error());
  }
  return {};
}

std::expected<void, fsops::IoError> StickWrite::drop_besides() const {
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (!beside(i)) continue;
    if (auto gone = drop(i); !gone) return gone;
  }
  return {};
}

// Returns the failure's text, or nothing on success. Renames made before a failure are not taken
// back, and the mark is not touched here. An index past the end of `keep` counts as not kept.
std::optional<std::string> StickWrite::put_in_place(const std::vector<bool>& keep) const {
  // The folders that name what stays, each flushed once after its renames: the target folder
  // (it names the album folder) and every folder a kept file lies in.
  std::vector<std::string> folders{""};
  auto note_folder = [&](const std::string& folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  };
  fsops::HeldFolder held(target());
  for (std::size_t i = 0; i < writes_.size(); ++i) {
    if (i >= keep.size() || !keep[i]) continue;
    const auto [folder, name] = fsops::split_target(pairs_[i].target);
    // Noted before the beside check: a file written straight to its final name needs no rename,
    // but the folder entry that names it still has to be flushed.
    note_folder(std::string(folder));
    if (!beside(i)) continue;
    const auto [unused, beside_leaf] = fsops::split_target(writes_[i].target);
    const auto& dir = held.at(folder);
    if (!dir) return fmt::format("{}: {}", pairs_[i].target, fsops::failure_text(dir.error()));
    if (::renameat(dir->fd(), std::string(beside_leaf).c_str(), dir->fd(),
                   std::string(name).c_str()) != 0) {
      return fmt::format("{}: {}", pairs_[i].target, fsops::failure_text(last_error()));
    }
  }
  for (const std::string& folder : folders) {
    auto dir = target().dir(folder);
    // A folder that does not support fsync (EINVAL) has nothing to flush.
    if (!dir || (::fsync(dir->fd()) != 0 && errno != EINVAL)) {
      // Read before the text is built, as later calls can change `errno`.
      const fsops::IoError ec = dir ? last_error() : dir.error();
      const std::string shown = joined(place_.folder, folder);
      return fmt::format("„{}“: Schreibfehler auf dem USB-Stick ({})",
                         shown.empty() ? place_.mountpoint : shown, fsops::failure_text(ec));
    }
  }
  return std::nullopt;
}

// Goes by the mark on the stick, not by this object's lists, and gives the number removed: 0 when
// there was nothing to clear.
std::expected<std::uint64_t, std::string> StickWrite::undo() const {
  if (pairs_.empty()) return 0;
  auto cleared = mounts::clear_interrupted_copy(root());
  if (!cleared) return std::unexpected(cleared.error());
  return *cleared ? (*cleared)->removed : 0;
}

// Comes last: once the mark is gone `undo` has nothing to go by, so the kept files must be in
// their places and flushed before.
std::expected<void, fsops::IoError> StickWrite::unmark() const {
  if (pairs_.empty()) return {};
  return mounts::remove_copy_marker(root());
}

}  // namespace korvendal::copyjob

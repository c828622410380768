#include "mounts/copy_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "fsops/names.hpp"
#include "json/json.hpp"

template <>
struct korvendal::json::Record<korvendal::mounts::CopyMarker> {
  using T = korvendal::mounts::CopyMarker;
  static constexpr std::string_view name = "CopyMarker";
  static constexpr auto fields =
      std::make_tuple(field("folder", &T::folder), field("album", &T::album),
                      field("album_new", &T::album_new), field("created", &T::created));
};

namespace korvendal::mounts {

namespace {

using fsops::last_error;

// A mark a copy could not have written, with the German text of why.
class MarkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvendal.mark"; }
  std::string message(int code) const override {
    switch (code) {
      case 1:
        return fmt::format("Zielordner zu tief verschachtelt (mehr als {} Ebenen)",
                           fsops::kMaxTreeDepth);
      case 2:
        return fmt::format("Zu viele Dateien für einen Kopiervorgang (mehr als {})", kMaxCopyFiles);
      case 4:
        return fmt::format(
            "Zu viele oder zu lange Dateinamen für einen Kopiervorgang (zusammen mehr als {} MiB)",
            kMaxCopyMarkerBytes >> 20);
      default:
        return "Ungültiger Datei- oder Ordnername";
    }
  }
};

enum class Fault { TooDeep = 1, TooMany = 2, BadName = 3, TooLarge = 4 };

fsops::IoError fault_error(Fault f) {
  static const MarkCategory category;
  return {static_cast<int>(f), category};
}

// One component as a copy writes it: no path, no NUL byte, not "." or "..", and no longer
// than a stick's file system holds.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         !fsops::beyond_any_stick(name);
}

// The components of a folder below the stick's root, empty ones and "." dropped; none for
// an absolute path, "..", a NUL byte, or more than the walks' depth.
std::expected<std::vector<std::string_view>, Fault> folder_parts(std::string_view rel) {
  std::vector<std::string_view> parts;
  if (rel.find('\0') != std::string_view::npos || (!rel.empty() && rel.front() == '/')) {
    return std::unexpected(Fault::BadName);
  }
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." || fsops::beyond_any_stick(part)) return std::unexpected(Fault::BadName);
    if (parts.size() == fsops::kMaxTreeDepth) return std::unexpected(Fault::TooDeep);
    parts.push_back(part);
  }
  return parts;
}

// What a mark names, judged once in time linear in its size: the folder's components, the
// files directly in the folder and those in the album folder. A mark no copy could have
// written (see write_copy_marker) names nothing.
struct Named {
  std::vector<std::string_view> folder;
  std::vector<std::string_view> in_folder;
  std::vector<std::string_view> in_album;
};

// The beside name an older build wrote uncut: ".{name}.korvendal-neu" over a name a stick
// holds. The stick refused it, so it names no file, but the rest of its mark stays good.
bool uncut_beside_name(std::string_view name) {
  if (name.size() <= kBesideSuffix.size() + 1 || name.front() != '.' ||
      !name.ends_with(kBesideSuffix)) {
    return false;
  }
  name.remove_prefix(1);
  name.remove_suffix(kBesideSuffix.size());
  return plain_name(name);
}

std::expected<Named, Fault> judge(const CopyMarker& m) {
  auto folder = folder_parts(m.folder);
  if (!folder) return std::unexpected(folder.error());
  if (m.album && !plain_name(*m.album)) return std::unexpected(Fault::BadName);
  if (m.created.size() > kMaxCopyFiles) return std::unexpected(Fault::TooMany);
  Named named{std::move(*folder), {}, {}};
  for (const std::string& c : m.created) {
    std::string_view name = c;
    const bool in_album = m.album && name.size() > m.album->size() && name.starts_with(*m.album) &&
                          name[m.album->size()] == '/';
    if (in_album) name.remove_prefix(m.album->size() + 1);
    if (!plain_name(name)) {
      if (fsops::beyond_any_stick(name) && uncut_beside_name(name)) continue;
      return std::unexpected(Fault::BadName);
    }
    (in_album ? named.in_album : named.in_folder).push_back(name);
  }
  return named;
}

std::expected<void, fsops::IoError> flush_folder(const fsops::ConfinedDir& dir) {
  if (::fsync(dir.fd()) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

// Gone already, or something the copy never makes (a folder): nothing of the copy's is
// there.
bool nothing_to_remove(int err) {
  return err == ENOENT || err == EISDIR || err == ENOTDIR;
}

// A name this file system cannot hold (too long for it, or with characters it refuses) names
// no file on it. Read from errno directly until the errors have one home.
bool name_not_held(int err) {
  return err == ENAMETOOLONG || err == EILSEQ || err == EINVAL;
}

// Removes the plain `names` from `dir` (never through a link: unlinkat removes a link
// itself), counting what went; the first other failure ends it with its text. The folder is
// read once and only the names that are there are removed: on FAT every lookup of an absent
// name reads the whole folder, and a name the file system cannot hold is simply not there.
std::expected<void, std::string> remove_names(const fsops::ConfinedDir& dir,
                                              const std::vector<std::string_view>& names,
                                              std::string_view prefix, std::uint64_t& removed) {
  if (names.empty()) return {};
  const std::unordered_set<std::string_view> named(names.begin(), names.end());
  std::vector<std::string> present;
  // Read through a description of its own, so the held descriptor's position stays. A folder
  // not read whole fails the removal: what was not seen would stay behind unnamed.
  auto read = fsops::for_each_entry(fsops::reopen(dir.fd()), [&](const fsops::DirEntry& e) {
    if (named.contains(e.name)) present.emplace_back(e.name);
    return fsops::Next::Go;
  });
  if (!read)
    return std::unexpected(fmt::format("{}: {}", prefix, fsops::failure_text(read.error())));
  for (const std::string& name : present) {
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) {
      ++removed;
    } else if (!nothing_to_remove(errno)) {
      const fsops::IoError ec = last_error();
      // A file something is mounted on (a bind mount) stays with what is mounted there.
      if (auto spot = fsops::mount_spot(dir.fd());
          spot && fsops::mount_in_the_way(dir.fd(), name.c_str(), ec, *spot)) {
        return std::unexpected(
            fsops::mount_point_refusal(fmt::format("{}{}", prefix, name), "nicht gelöscht"));
      }
      return std::unexpected(fmt::format("{}{}: {}", prefix, name, fsops::failure_text(ec)));
    }
  }
  return {};
}

// The folder `parts` below `base` (at `shown` below the stick's root), walked once without
// following links; none when it is not there as a folder (then nothing of the copy's is in
// it). A folder on another mount is no folder of the stick's: nothing is removed there.
std::expected<std::optional<fsops::ConfinedDir>, std::string> open_parts(
    const fsops::ConfinedDir& base, const std::vector<std::string_view>& parts,
    std::string_view shown = {}) {
  std::string rel;
  for (std::string_view p : parts) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  auto dir = base.dir_on_mount(rel);
  if (dir) return std::optional<fsops::ConfinedDir>(std::move(*dir));
  const fsops::IoError& ec = dir.error().code;
  if (ec == fsops::other_mount_error()) {
    const std::string& mount = dir.error().mount_point;
    const std::string path = shown.empty() ? mount : fmt::format("{}/{}", shown, mount);
    return std::unexpected(fsops::mount_point_refusal(path, "nicht gelöscht"));
  }
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      fsops::is_link_error(ec) ||
      (ec.category() == std::system_category() && name_not_held(ec.value()))) {
    return std::optional<fsops::ConfinedDir>();
  }
  return std::unexpected(fmt::format("{}: {}", rel, fsops::failure_text(ec)));
}

}  // namespace

std::expected<void, fsops::IoError> write_copy_marker(const fsops::ConfinedDir& stick,
                                                      const CopyMarker& marker) {
  // What the reader would judge to name nothing is never written: such a copy would leave
  // its files unmarked.
  if (auto named = judge(marker); !named) return std::unexpected(fault_error(named.error()));
  const std::string text = json::to_json(marker, json::Style::Pretty) + "\n";
  // Nor is what the reader would not take in.
  if (text.size() > kMaxCopyMarkerBytes) return std::unexpected(fault_error(Fault::TooLarge));
  auto fd = stick.open_file(kCopyMarkerName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = util::write_all(fd->get(), text); !written) return written;
  if (::fsync(fd->get()) != 0) return std::unexpected(last_error());
  if (auto ec = fd->close(); ec) return std::unexpected(ec);
  return flush_folder(stick);
}

std::expected<std::optional<FoundMarker>, fsops::IoError> read_copy_marker(
    const fsops::ConfinedDir& stick) {
  auto fd = stick.open_file(kCopyMarkerName, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    // Something else under the mark's name (a link, a folder): it names nothing.
    if (fsops::is_link_error(fd.error()) || fd.error() == std::errc::is_a_directory) {
      return FoundMarker{};
    }
    return std::unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxCopyMarkerBytes) {
    return FoundMarker{};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t r = ::read(fd->get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (r == 0) break;
    text.append(buf, static_cast<std::size_t>(r));
    if (text.size() > kMaxCopyMarkerBytes) return FoundMarker{};
  }
  auto marker = json::from_json<CopyMarker>(text);
  if (!marker || !judge(*marker)) return FoundMarker{};
  return FoundMarker{true, std::move(*marker)};
}

std::expected<ReservedName, fsops::IoError> free_reserved_name(const fsops::ConfinedDir& dir,
                                                               std::string_view rel,
                                                               bool files_are_ours) {
  auto st = dir.lstat(rel);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory) return ReservedName::Free;
    return std::unexpected(st.error());
  }
  if (S_ISREG(st->st_mode) && files_are_ours) return ReservedName::Free;
  if (!S_ISDIR(st->st_mode)) {
    auto gone = dir.remove(rel);
    if (!gone && gone.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(gone.error());
    }
    return ReservedName::Free;
  }
  const auto [folder, name] = fsops::split_target(rel);
  auto parent = dir.dir(folder);
  if (!parent) return std::unexpected(parent.error());
  auto emptied = fsops::remove_empty_folder(*parent, name);
  if (!emptied) return std::unexpected(emptied.error());
  return *emptied ? ReservedName::Free : ReservedName::Full;
}

std::expected<void, fsops::IoError> remove_copy_marker(const fsops::ConfinedDir& stick) {
  // An empty folder under the mark's name is no one's; one with content is left to the user.
  auto freed = free_reserved_name(stick, kCopyMarkerName, false);
  if (!freed) return std::unexpected(freed.error());
  if (*freed == ReservedName::Full) {
    return std::unexpected(std::make_error_code(std::errc::directory_not_empty));
  }
  return flush_folder(stick);
}

std::set<std::string> unfinished_names(const std::optional<FoundMarker>& found,
                                       std::string_view listed) {
  std::set<std::string> names;
  if (!found) return names;
  auto folder = folder_parts(listed);
  if (!folder) return names;
  if (folder->empty()) names.emplace(kCopyMarkerName);
  if (!found->readable) return names;
  auto named = judge(found->marker);
  if (!named) return names;
  const CopyMarker& m = found->marker;
  auto take = [&](const std::vector<std::string_view>& in) {
    for (std::string_view n : in) names.emplace(n);
  };
  if (*folder == named->folder) {
    if (m.album) names.insert(*m.album);
    take(named->in_folder);
  } else if (m.album && folder->size() == named->folder.size() + 1 && folder->back() == *m.album &&
             std::equal(named->folder.begin(), named->folder.end(), folder->begin())) {
    take(named->in_album);
  }
  return names;
}

std::set<std::string> unlisted_names(const fsops::ConfinedDir& stick, std::string_view listed,
                                     bool copy_running) {
  std::set<std::string> names;
  if (auto found = read_copy_marker(stick); found && *found) {
    names = unfinished_names(*found, listed);
    if (!copy_running) {
      names.erase(std::string(kCopyMarkerName));
      if ((*found)->readable && (*found)->marker.album) names.erase(*(*found)->marker.album);
    }
  }
  if (auto st = stick.lstat(kCopyMarkerName); !st || !S_ISREG(st->st_mode)) {
    names.erase(std::string(kCopyMarkerName));
  }
  return names;
}

std::expected<std::optional<ClearedCopy>, std::string> clear_interrupted_copy(
    const fsops::ConfinedDir& stick) {
  auto found = read_copy_marker(stick);
  if (!found) return std::unexpected(fsops::failure_text(found.error()));
  if (!*found) return std::nullopt;
  // A folder with content under the mark's name was not written by a copy and holds nothing a
  // copy made: it stays, the listing shows it and the next copy onto the stick names it.
  if (auto st = stick.lstat(kCopyMarkerName); st && S_ISDIR(st->st_mode)) {
    if (auto emptied = fsops::remove_empty_folder(stick, kCopyMarkerName); emptied && !*emptied) {
      return std::nullopt;
    }
  }
  ClearedCopy cleared;
  std::expected<Named, Fault> named = std::unexpected(Fault::BadName);
  if ((*found)->readable) named = judge((*found)->marker);
  cleared.unusable = !named;
  if (named) {
    const CopyMarker& m = (*found)->marker;
    cleared.album = m.album;
    // The folder is walked once and every name removed below its descriptor.
    auto folder = open_parts(stick, named->folder);
    if (!folder) return std::unexpected(folder.error());
    if (*folder) {
      if (auto gone = remove_names(**folder, named->in_folder, "", cleared.removed); !gone) {
        return std::unexpected(gone.error());
      }
      if (m.album) {
        std::string folder_path;
        for (std::string_view p : named->folder) {
          if (!folder_path.empty()) folder_path += '/';
          folder_path += p;
        }
        auto album = open_parts(**folder, {std::string_view(*m.album)}, folder_path);
        if (!album) return std::unexpected(album.error());
        if (*album) {
          if (auto gone = remove_names(**album, named->in_album, *m.album + "/", cleared.removed);
              !gone) {
            return std::unexpected(gone.error());
          }
        }
        // Only once empty: whatever else lies in it now was not made by the copy.
        if (m.album_new) (void)fsops::remove_empty_folder(**folder, *m.album);
      }
    }
  }
  if (auto gone = remove_copy_marker(stick); !gone) {
    return std::unexpected(fsops::failure_text(gone.error()));
  }
  return cleared;
}

std::string cleared_copy_text(const ClearedCopy& cleared, std::string_view mountpoint) {
  if (cleared.unusable) {
    return fmt::format(
        "Unbrauchbare Markierung „{}“ auf {} entfernt – sie stammt von keinem Kopiervorgang, "
        "keine andere Datei entfernt",
        kCopyMarkerName, mountpoint);
  }
  if (cleared.album) {
    return fmt::format(
        "Unterbrochener Kopiervorgang auf {}: „{}“ war nicht fertig – {} ungeprüfte Datei(en) "
        "entfernt",
        mountpoint, *cleared.album, cleared.removed);
  }
  return fmt::format("Unterbrochener Kopiervorgang auf {}: {} ungeprüfte Datei(en) entfernt",
                     mountpoint, cleared.removed);
}

}  // namespace korvendal::mounts

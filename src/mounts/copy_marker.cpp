#include "mounts/copy_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fsops/fsops.hpp"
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

// A mark is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxMarkerBytes = 1 << 20;

fsops::IoError last_error() {
  return {errno, std::system_category()};
}

std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    if (!part.empty() && part != ".") out.emplace_back(part);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// `rel` below `folder`, as one path below the stick's root.
std::string below(std::string_view folder, std::string_view rel) {
  std::vector<std::string> parts = components(folder);
  for (std::string& p : components(rel)) parts.push_back(std::move(p));
  return joined(parts, parts.size());
}

std::expected<void, fsops::IoError> flush_folder(const fsops::ConfinedDir& dir) {
  if (::fsync(dir.fd()) != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Gone already, something the copy never makes (a folder), or a path no copy writes (through
// a link, out of the stick): nothing of the copy's is there.
bool nothing_to_remove(const fsops::IoError& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::is_a_directory ||
         ec == std::errc::not_a_directory || ec == std::errc::invalid_argument ||
         fsops::is_link_error(ec);
}

}  // namespace

std::expected<void, fsops::IoError> write_copy_marker(const fsops::ConfinedDir& stick,
                                                      const CopyMarker& marker) {
  auto fd = stick.open_file(kCopyMarkerName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  const std::string text = json::to_json(marker, json::Style::Pretty) + "\n";
  if (!write_all(fd->get(), text) || ::fsync(fd->get()) != 0) {
    return std::unexpected(last_error());
  }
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
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxMarkerBytes) {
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
    if (text.size() > kMaxMarkerBytes) return FoundMarker{};
  }
  auto marker = json::from_json<CopyMarker>(text);
  if (!marker) return FoundMarker{};
  return FoundMarker{true, std::move(*marker)};
}

std::expected<void, fsops::IoError> remove_copy_marker(const fsops::ConfinedDir& stick) {
  if (auto gone = stick.remove(kCopyMarkerName);
      !gone && gone.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(gone.error());
  }
  return flush_folder(stick);
}

std::set<std::string> unfinished_names(const std::optional<FoundMarker>& found,
                                       std::string_view listed) {
  std::set<std::string> names;
  if (!found) return names;
  const std::string folder = joined(components(listed), components(listed).size());
  if (folder.empty()) names.emplace(kCopyMarkerName);
  if (!found->readable) return names;
  // The name of `path` (below the root) when it lies directly in the listed folder.
  auto take = [&](const std::string& path) {
    const std::vector<std::string> parts = components(path);
    if (parts.empty() || joined(parts, parts.size() - 1) != folder) return;
    names.insert(parts.back());
  };
  const CopyMarker& m = found->marker;
  if (m.album) take(below(m.folder, *m.album));
  for (const std::string& c : m.created) take(below(m.folder, c));
  return names;
}

std::expected<std::optional<ClearedCopy>, std::string> clear_interrupted_copy(
    const fsops::ConfinedDir& stick) {
  auto found = read_copy_marker(stick);
  if (!found) return std::unexpected(fsops::error_text(found.error()));
  if (!*found) return std::nullopt;
  ClearedCopy cleared;
  if ((*found)->readable) {
    const CopyMarker& m = (*found)->marker;
    cleared.album = m.album;
    for (const std::string& c : m.created) {
      auto gone = stick.remove(below(m.folder, c));
      if (gone) {
        ++cleared.removed;
      } else if (!nothing_to_remove(gone.error())) {
        return std::unexpected(fmt::format("{}: {}", c, fsops::error_text(gone.error())));
      }
    }
    // The album folder's name is one component, as the copy writes it; a mark that says
    // otherwise was not written by a copy.
    const bool one_component = m.album && !m.album->empty() && *m.album != "." &&
                               *m.album != ".." && m.album->find('/') == std::string::npos &&
                               m.album->find('\0') == std::string::npos;
    if (one_component && m.album_new) {
      // Only once empty: whatever else lies in it now was not made by the copy.
      if (auto parent = stick.dir(m.folder); parent) {
        ::unlinkat(parent->fd(), m.album->c_str(), AT_REMOVEDIR);
      }
    }
  }
  if (auto gone = remove_copy_marker(stick); !gone) {
    return std::unexpected(fsops::error_text(gone.error()));
  }
  return cleared;
}

std::string cleared_copy_text(const ClearedCopy& cleared, std::string_view mountpoint) {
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

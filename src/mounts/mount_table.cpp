/*
 * Turns mount-table text into MountEntry records and answers questions about them: which are
 * sticks, and which mount holds a path. Text is cut into lines, then fields, and escapes are
 * decoded only after the split, so an encoded blank cannot break a field apart. The path questions
 * compare text alone, except stick_mount_holding, which first resolves the path on the file
 * system. No state is kept between calls. Several results are views or pointers into the caller's
 * data, which must stay alive and unchanged while they are used.
 */
#include "mounts/mount_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "fsops/stick_places.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::mounts {

namespace {

// Fields of a line split at runs of Unicode white space. Bytes that are not valid UTF-8 are
// never white space and stay in their field.
template <typename F>
void for_each_field(std::string_view line, std::size_t max_fields, F&& take) {
  std::size_t count = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    // next_code_point moves i past the whole character, so its start is kept here to end a field
    // before the white space.
    const std::size_t at = i;
    const char32_t c = util::next_code_point(line, i);
    if (util::is_white_space(c)) {
      if (start != std::string_view::npos) {
        take(line.substr(start, at - start));
        start = std::string_view::npos;
        // Stops as soon as enough fields are complete: with a limit of 3, "a b c d" gives a, b and
        // c, and d is never looked at.
        if (++count == max_fields) return;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // A field that runs to the end of the line has no white space after it to close it.
  if (start != std::string_view::npos) take(line.substr(start));
}

bool is_octal(char c) {
  return c >= '0' && c <= '7';
}

std::string_view without_trailing_slashes(std::string_view m) {
  while (!m.empty() && m.back() == '/') m.remove_suffix(1);
  return m;
}

}  // namespace

// The views point into text. Empty lines are kept, so "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  return collect_mount_entries(split_lines(text));
}

std::vector<MountEntry> collect_mount_entries(const std::vector<std::string_view>& lines) {
  std::vector<MountEntry> entries;
  for (auto line : lines) {
    if (auto e = parse_mount_line(line)) entries.push_back(std::move(*e));
  }
  return entries;
}

std::optional<MountEntry> parse_mount_line(std::string_view line) {
  std::string_view fields[3];
  std::size_t n = 0;
  // The limit of 3 passed here is what keeps n inside the array.
  for_each_field(line, 3, [&](std::string_view f) { fields[n++] = f; });
  if (n < 3) return std::nullopt;
  return MountEntry{decode_mount_field(fields[0]), decode_mount_field(fields[1]),
                    std::string(fields[2])};
}

std::string decode_mount_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The length test comes first so that all three digits exist before they are read; a cut-off
    // escape is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. Output is not scanned again: "\134040" becomes
      // a backslash followed by "040".
      const auto c = static_cast<char32_t>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                           (text[i + 3] - '0'));
      util::append_utf8(out, c);
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

const std::vector<std::string>& default_stick_prefixes() {
  return fsops::stick_places();
}

bool is_stick_mount(const MountEntry& entry) {
  return is_stick_mount(entry, default_stick_prefixes());
}

bool is_stick_mount(const MountEntry& entry, const std::vector<std::string>& prefixes) {
  const auto& t = entry.fstype;
  if (t != "vfat" && t != "exfat" && t != "ntfs" && t != "ntfs3") return false;
  for (const auto& p : prefixes) {
    if (entry.mountpoint.starts_with(p)) return true;
  }
  return false;
}

std::vector<const MountEntry*> stick_mounts(const std::vector<MountEntry>& entries) {
  return stick_mounts(entries, default_stick_prefixes());
}

// The pointers refer to elements of entries, so they dangle once that vector is destroyed or
// reallocated.
std::vector<const MountEntry*> stick_mounts(const std::vector<MountEntry>& entries,
                                            const std::vector<std::string>& prefixes) {
  std::vector<const MountEntry*> out;
  for (const auto& e : entries) {
    if (is_stick_mount(e, prefixes)) out.push_back(&e);
  }
  return out;
}

std::vector<records::UsbInfo> to_usb_infos(const std::vector<const MountEntry*>& sticks) {
  std::vector<records::UsbInfo> out;
  out.reserve(sticks.size());
  for (const auto* e : sticks) out.push_back({e->device, e->mountpoint, e->fstype});
  return out;
}

std::optional<MountEntry> find_by_mountpoint(const std::vector<MountEntry>& entries,
                                             std::string_view path) {
  for (const auto& e : entries) {
    if (e.mountpoint == path) return e;
  }
  return std::nullopt;
}

const MountEntry* mount_for_path(std::string_view path, const std::vector<MountEntry>& entries) {
  const MountEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& e : entries) {
    if (!path_is_under(path, e.mountpoint)) continue;
    const std::size_t len = without_trailing_slashes(e.mountpoint).size();
    // With "/" (length 0) and two mounts at "/media/a" (length 8), "/media/a/x" gets the second of
    // the two: a later line is mounted over an earlier one.
    if (best == nullptr || len >= best_len) {
      best = &e;
      best_len = len;
    }
  }
  return best;
}

bool path_is_under(std::string_view path, std::string_view mountpoint) {
  // Stripped of its slash, "/" would be empty, and an empty path would then count as lying under
  // it.
  if (mountpoint == "/") return path.starts_with('/');
  const auto m = without_trailing_slashes(mountpoint);
  if (path == m) return true;
  // The character after the prefix must be a slash, so "/media/ab" is not under "/media/a". The
  // size test keeps that index in range.
  return path.size() > m.size() && path.starts_with(m) && path[m.size()] == '/';
}

std::set<std::string> mounted_device_set(std::string_view text) {
  std::set<std::string> set;
  collect_first_fields(split_lines(text), set);
  return set;
}

void collect_first_fields(const std::vector<std::string_view>& lines, std::set<std::string>& set) {
  for (auto line : lines) {
    for_each_field(line, 1, [&](std::string_view f) { set.emplace(f); });
  }
}

std::string read_mount_table(const std::string& path) {
  return util::read_whole_file(path).value_or(std::string());
}

std::optional<MountEntry> stick_mount_holding(const std::string& path,
                                              const std::vector<MountEntry>& entries,
                                              const std::vector<std::string>& prefixes) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  // Resolved before any comparison, because path_is_under does not interpret ".." or symlinks. A
  // missing path sets ec instead of throwing.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const auto* holder = mount_for_path(real.string(), entries);
  // Only the innermost mount is judged: a path on another file system mounted inside a stick gives
  // none.
  if (holder == nullptr || !is_stick_mount(*holder, prefixes)) return std::nullopt;
  return *holder;
}

fsops::StickRule stick_rule(std::vector<std::string> roots, std::string table_path) {
  fsops::StickRule rule;
  rule.roots = std::move(roots);
  rule.mount_type =
      [table = std::move(table_path)](const std::string& path) -> std::optional<std::string> {
    const auto entries = parse_mounts(read_mount_table(table));
    const MountEntry* holder = mount_for_path(path, entries);
    if (!holder) return std::nullopt;
    return holder->fstype;
  };
  return rule;
}

}  // namespace korvendal::mounts

/*
 * Turns the text of a mount table into entries and picks the one that holds a path. Parsing
 * decodes device and mount point, so the lookup compares real path text; it works on strings alone
 * and resolves neither links nor "..".
 */
#include "httpd/mount_lookup.hpp"

namespace korvendal::httpd::detail {

namespace {
std::string decode_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a space. A first digit of at most 3 keeps the value
        // within one byte.
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

std::vector<MountLine> parse_mount_table(std::string_view text) {
  std::vector<MountLine> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size() && fields.size() < 3) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() == 3) {
      out.push_back({decode_field(fields[0]), decode_field(fields[1]), std::string(fields[2])});
    }
    start = end + 1;
  }
  return out;
}

// The result points into `entries` and is valid only as long as that vector is unchanged; null
// when nothing holds the path.
const MountLine* mount_for_path(std::string_view path, const std::vector<MountLine>& entries) {
  const MountLine* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& e : entries) {
    const std::string_view mp = strip_trailing_slashes(e.mountpoint);
    bool holds;
    if (mp.empty()) {
      // "/" is stripped to nothing, so the root mount is recognised here and counts with length 0.
      holds = e.mountpoint.starts_with('/') && path.starts_with('/');
    } else {
      // The slash check keeps "/mnt/a" from holding "/mnt/ab".
      holds =
          path == mp || (path.starts_with(mp) && path.size() > mp.size() && path[mp.size()] == '/');
    }
    // With >= the later of equal entries wins, as a later mount covers the earlier one.
    if (holds && (best == nullptr || mp.size() >= best_len)) {
      best = &e;
      best_len = mp.size();
    }
  }
  return best;
}

}  // namespace korvendal::httpd::detail

// Relative paths read as text: their parts, a join that stays below its root, the part of a path
// below a folder.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fsops/confined.hpp"
#include "fsops/fsops.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

// Treats paths purely as text: the disk is not consulted and links are not resolved.
// path_components cuts a path into plain names and refuses "..", and safe_join appends those names
// to a root. relative_below goes the other way, normalising two paths and returning what the
// second has beyond the first.
std::expected<std::vector<std::string>, PathFault> path_components(std::string_view rel) {
  // System calls end a path at the first NUL, so the name checked and the name opened would
  // differ.
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(PathFault::NulByte);
  std::vector<std::string> parts;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    // "a//./b/" gives a and b; an empty path gives an empty list, not an error.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(PathFault::DotDot);
    parts.emplace_back(part);
  }
  return parts;
}

std::optional<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  auto parts = path_components(relative);
  if (!parts) return std::nullopt;
  fs::path out = root;
  for (const std::string& part : *parts) out /= part;
  return out;
}

std::optional<std::string> ConfinedDir::relative_below(const fs::path& top, const fs::path& path) {
  if (top.native().find('\0') != std::string::npos ||
      path.native().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  auto parts_of = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.lexically_normal()) {
      if (!c.empty() && c != ".") out.push_back(c.string());
    }
    return out;
  };
  const auto t = parts_of(top);
  const auto p = parts_of(path);
  // Whole parts are compared, so "/media/stick2" is not below "/media/stick". Equal paths give an
  // empty string, which differs from nullopt.
  if (p.size() < t.size() || !std::equal(t.begin(), t.end(), p.begin())) return std::nullopt;
  std::string rel;
  for (std::size_t i = t.size(); i < p.size(); ++i) {
    // Normalising leaves ".." at the front of a relative path, so with "." as top, "../x" would
    // otherwise pass; "/x" is caught by its "/" part.
    if (p[i] == ".." || p[i] == "/") return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += p[i];
  }
  return rel;
}

}  // namespace korvendal::fsops

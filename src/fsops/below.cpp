// Reaching a path below a held folder.
#include "fsops/below.hpp"

#include <limits>

#include "fsops/confined.hpp"

namespace korvendal::fsops::below {

namespace {

// Splits a relative path into parts and walks from an open folder descriptor to the folder they
// lead to. leaf_of ties the rest together: components vets the path, joined rebuilds its leading
// part as text, and walk hands that to walk_folder_at under the limits set by rules. Errors found
// before a walk starts are wrapped here, so callers get one error type.
std::unexpected<WalkError> refused(const IoError& ec) {
  return std::unexpected(WalkError{ec, failure_text(ec), {}});
}

}  // namespace

std::expected<Parts, IoError> components(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto parts = path_components(rel);
  if (!parts) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return std::move(*parts);
}

// A count beyond the parts is capped: {a, b, c} with 2 gives "a/b", with 9 "a/b/c".
std::string joined(const Parts& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

WalkRules rules(std::optional<mode_t> create, bool same_mount) {
  WalkRules r;
  r.create = create;
  r.max_depth = std::numeric_limits<std::size_t>::max();
  r.same_mount = same_mount;
  return r;
}

std::expected<util::Fd, WalkError> walk(int start, const Parts& parts, std::size_t count,
                                        const WalkRules& rules) {
  return walk_folder_at(start, joined(parts, count), rules);
}

std::expected<Leaf, WalkError> leaf_of(int start, std::string_view rel, bool same_mount) {
  auto parts = components(rel);
  if (!parts) return refused(parts.error());
  if (parts->empty()) return refused(std::make_error_code(std::errc::invalid_argument));
  // Must be built before the last part is moved out below.
  std::string shown = joined(*parts, parts->size());
  // `walked` stays empty here, so parent() falls back to `start`, which the caller must keep open.
  if (parts->size() == 1)
    return Leaf{util::Fd(), start, std::move(parts->back()), std::move(shown)};
  auto parent = walk(start, *parts, parts->size() - 1, rules(std::nullopt, same_mount));
  if (!parent) return std::unexpected(std::move(parent.error()));
  return Leaf{std::move(*parent), start, std::move(parts->back()), std::move(shown)};
}

}  // namespace korvendal::fsops::below

#pragma once
// Reaching a path below a held folder, for the files of fsops that work below a ConfinedDir: the
// path's parts, and the folder its leading parts lead to, walked from the held descriptor.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/errors.hpp"
#include "fsops/walk.hpp"
#include "util/fd.hpp"

namespace korvendal::fsops::below {

using Parts = std::vector<std::string>;

// The components of a relative path; a leading "/", "..", and NUL bytes are refused
// (invalid_argument).
std::expected<Parts, IoError> components(std::string_view rel);

// The parts joined with "/".
std::string joined(const Parts& parts, std::size_t count);

// The rules of a walk below a held folder: no links, no depth cap (it holds one descriptor at a
// time); with `create` missing folders are made; with `same_mount` no step may lie on another
// mount than the held folder.
WalkRules rules(std::optional<mode_t> create = std::nullopt, bool same_mount = false);

// The folder reached by the first `count` parts from `start`.
std::expected<util::Fd, WalkError> walk(int start, const Parts& parts, std::size_t count,
                                        const WalkRules& rules);

// The parent folder of the last part of a path, and that part's name. A name directly in the
// held folder is reached from its descriptor as it is: no step to walk, nothing to open.
struct Leaf {
  util::Fd walked;  // the parent when it had to be walked to
  int start = -1;
  std::string name;
  std::string shown;  // the whole path, its parts joined with "/"
  int parent() const { return walked ? walked.get() : start; }
};
// An empty path has no leaf (invalid_argument).
std::expected<Leaf, WalkError> leaf_of(int start, std::string_view rel, bool same_mount = false);

}  // namespace korvendal::fsops::below

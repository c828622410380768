#pragma once
// What an earlier copy of an album with the same folder name left in its staging folder.
#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "fsops/confined.hpp"

namespace korvendal::copyjob {

// Removes the entries of `dir` not named in `keep`: left behind, they would count in the
// space check and keep evicted cache files alive. A folder not read whole is left as it is:
// the error says so. Another file system or a bind mount there stays whole: the texts that
// name them.
std::expected<std::vector<std::string>, fsops::IoError> prune_staging(
    const fsops::ConfinedDir& dir, const std::unordered_set<std::string>& keep);

}  // namespace korvendal::copyjob

// The size check: every target's size against its source's.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "fsops/fsops.hpp"
#include "fsops/source_dir.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

namespace {

// Per pair: why its size does not hold, or nothing.
std::vector<std::string> each_size(std::span<const CopyPair> pairs, const SourceDir& source,
                                   const ConfinedDir& target,
                                   std::span<const std::optional<std::uint64_t>> known_size) {
  // Slot i belongs to pair i; an empty string means its size holds.
  std::vector<std::string> errors(pairs.size());
  HeldFolder folder(target);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const CopyPair& pair = pairs[i];
    // The source's size is that of the file opened without following a link.
    std::optional<off_t> src_size;
    // The span may be shorter than the pairs or have gaps; such pairs have their source opened
    // instead.
    if (i < known_size.size() && known_size[i]) {
      src_size = static_cast<off_t>(*known_size[i]);
    } else if (safe_join(fs::path(), pair.source)) {
      // A refused path or failed open leaves src_size empty, which is told apart from a wrong size
      // below.
      if (auto src = source.open(pair.source)) src_size = src->st.st_size;
    }
    auto tst = folder.lstat(pair.target);
    // The target is judged first, so a pair with both sides unreadable reports only the target.
    // Since lstat does not follow links, a link to a file of the right size counts as missing too.
    if (!tst || !S_ISREG(tst->st_mode)) {
      errors[i] = fmt::format("{}: Zieldatei fehlt", pair.target);
    } else if (!src_size) {
      errors[i] = fmt::format("{}: Quelle nicht lesbar", pair.source);
    } else if (tst->st_size != *src_size) {
      errors[i] = fmt::format("{}: Größe {} statt {} Bytes", pair.target, tst->st_size, *src_size);
    }
  }
  return errors;
}

}  // namespace

std::vector<std::string> check_sizes(std::span<const CopyPair> pairs, const ConfinedDir& source,
                                     const ConfinedDir& target) {
  // With no known sizes passed, each source is opened for its size.
  std::vector<std::string> errors = each_size(pairs, SourceDir(source), target, {});
  // Dropping the empty slots breaks the match between index and pair, so callers can only use the
  // texts.
  std::erase_if(errors, [](const std::string& e) { return e.empty(); });
  return errors;
}

std::vector<std::string> check_each_size(
    std::span<const CopyPair> pairs, const ConfinedDir& source, const ConfinedDir& target,
    std::span<const std::optional<std::uint64_t>> known_source_size) {
  // The empty slots stay, so result i can be matched to pair i.
  return each_size(pairs, SourceDir(source), target, known_source_size);
}

}  // namespace korvendal::fsops

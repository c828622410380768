// Names cut to fit a file system's limit.
#include "fsops/names.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace korvendal::fsops {

namespace {

bool within(std::size_t bytes, std::size_t units, NameLimit limit) {
  return bytes <= limit.bytes && units <= limit.utf16_units;
}

// The longest start of `s`, whole code points only, that fits in the room left.
std::string_view cut(std::string_view s, std::size_t bytes, std::size_t units) {
  std::size_t pos = 0;
  std::size_t used_units = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    const std::size_t u = util::next_code_point(s, next) > 0xFFFF ? 2 : 1;
    if (next > bytes || used_units + u > units) break;
    pos = next;
    used_units += u;
  }
  return s.substr(0, pos);
}

// FNV-1a: stable across builds and machines, so a name cut once is cut the same way again.
std::uint32_t name_hash(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

bool name_fits(std::string_view name, NameLimit limit) {
  return within(name.size(), util::utf16_length(name), limit);
}

bool beyond_any_stick(std::string_view name) {
  return util::utf16_length(name) > kMaxNameUnits;
}

std::string fit_name(std::string_view head, std::string_view borrowed, std::string_view tail,
                     NameLimit limit, Shortened how) {
  std::string whole = fmt::format("{}{}{}", head, borrowed, tail);
  if (name_fits(whole, limit)) return whole;
  const std::string tag =
      how == Shortened::Tagged ? fmt::format("~{:08x}", name_hash(borrowed)) : std::string();
  std::size_t fixed_bytes = head.size() + tag.size() + tail.size();
  std::size_t fixed_units =
      util::utf16_length(head) + util::utf16_length(tag) + util::utf16_length(tail);
  if (!within(fixed_bytes, fixed_units, limit)) {
    // Head and tail leave no room: the whole name is the borrowed part.
    borrowed = whole;
    head = tail = {};
    fixed_bytes = tag.size();
    fixed_units = tag.size();
  }
  const std::size_t bytes = limit.bytes - fixed_bytes;
  const std::size_t units = limit.utf16_units - fixed_units;
  std::string_view kept = cut(borrowed, bytes, units);
  // A name a person sees loses the white space at its cut end, or it would stand before the
  // tail ("… Süd mit  (unvollständig)"). The tagged names are the service's own hidden ones,
  // cut as they always were.
  if (how == Shortened::Plain) kept = util::trim_end(kept);
  return fmt::format("{}{}{}{}", head, kept, tag, tail);
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const std::size_t slash = target.rfind('/');
  if (slash == std::string_view::npos) return {{}, target};
  return {target.substr(0, slash), target.substr(slash + 1)};
}

}  // namespace korvendal::fsops

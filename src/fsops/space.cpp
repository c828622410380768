// Free space: df's answer, the allocation unit, the room a copy takes on a stick, and sizes
// in words.
#include <sys/statvfs.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "fsops/fsops.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

// Answers how much room a file system has, how much a planned copy will take, and how to say such
// sizes in words. disk_free runs df and passes its text to parse_df_output, where an unreadable
// answer becomes nullopt. room_needed rounds to the unit it is given, and allocation_unit reads
// one from a mounted file system; both fall back to 1, which turns the rounding off. No state
// outlives a call.
std::optional<std::uint64_t> parse_df_output(std::string_view output) {
  std::string text = util::to_utf8_lossy(output);
  std::string_view rest = text;
  if (rest.empty()) return std::nullopt;
  if (rest.back() == '\n') rest.remove_suffix(1);
  if (auto nl = rest.rfind('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);

  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string_view field;
  int index = 0;
  std::size_t i = 0;
  while (i < rest.size() && index < 4) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (start == i) break;
    field = rest.substr(start, i - start);
    ++index;
  }
  // A row with fewer than four fields has no available column, so a shorter text is refused
  // instead of yielding its last field.
  if (index < 4) return std::nullopt;
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked ahead of the multiplication, so a number above UINT64_MAX gives nullopt
    // and not a small wrapped value.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> disk_free(const fs::path& path,
                                       const std::optional<std::string>& search_path) {
  util::RunOptions options;
  options.search_path = search_path;
  options.max_output = 1 << 20;
  auto result = util::run_process("df", {"-P", "-B1", "--", path.string()}, options);
  if (!result || !result->success()) return std::nullopt;
  return parse_df_output(result->out);
}

std::uint64_t allocation_unit(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 1;
  // f_frsize is the unit in which statvfs counts blocks; f_bsize, the preferred transfer size,
  // stands in when it is zero.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return unit == 0 ? 1 : unit;
}

// Sums file contents and folder entries, each in whole units. With a unit of 4096, "a/b.mp3" of
// 5000 bytes takes 8192 for its content, 4096 for folder "a" (64 for the entry, 64 for its dots)
// and 4096 for the top folder's entry of "a": 16384 in all.
std::uint64_t room_needed(std::span<const PlannedFile> files, std::uint64_t unit) {
  if (unit == 0) unit = 1;
  const auto whole_units = [unit](std::uint64_t bytes) { return (bytes + unit - 1) / unit * unit; };
  // A FAT entry: 32 bytes, and one more per 13 UTF-16 units of its long name.
  const auto entry_bytes = [](std::string_view name) -> std::uint64_t {
    // Adding 12 rounds up: 13 units need one extra slot (64 bytes), 14 need two (96).
    return 32 * (1 + (util::utf16_length(name) + 12) / 13);
  };
  std::map<std::string_view, std::uint64_t> folders;  // folder → bytes of its entries
  std::uint64_t total = 0;
  for (const PlannedFile& f : files) {
    total += whole_units(f.size);
    std::string_view path = f.target;
    // Climbs from the file towards the top, charging each leaf to its folder. At a folder already
    // met the climb ends, because its own entry was charged upwards the first time; a second file
    // in "a" adds just its own entry.
    for (;;) {
      const std::size_t slash = path.rfind('/');
      const std::string_view folder =
          slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
      const auto [it, fresh] = folders.try_emplace(folder, 0);
      it->second += entry_bytes(leaf);
      // A folder met for the first time gets "." and "..", and its own entry one level up.
      if (!fresh || folder.empty()) break;
      it->second += 64;
      path = folder;
    }
  }
  // Folders are rounded once their entries are summed, since entries share units: rounding each
  // one would charge 100 short names 100 units.
  for (const auto& [folder, bytes] : folders) total += whole_units(bytes);
  return total;
}

std::optional<std::string> low_space_warning(std::uint64_t cache_size, std::uint64_t lower_limit,
                                             std::uint64_t free) {
  // Warns when the free space cannot lift the cache to its lower limit; free space equal to the
  // gap is enough. A cache at or above the limit gives no warning, however little is free.
  if (cache_size < lower_limit && free < lower_limit - cache_size) {
    return fmt::format("Wenig Speicher: Cache {} (unter Mindestgröße {}), nur {} frei.",
                       human_size(cache_size), human_size(lower_limit), human_size(free));
  }
  return std::nullopt;
}

// Below 1024 the count is exact; above, one decimal is kept, so 1048575 reads "1024.0 KB" because
// the unit is chosen before rounding.
std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  const char* unit = "KB";
  if (value >= 1024.0) {
    value /= 1024.0;
    unit = "MB";
    if (value >= 1024.0) {
      value /= 1024.0;
      unit = "GB";
    }
  }
  // glibc rounds the exact binary value, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
  return buf;
}

}  // namespace korvendal::fsops

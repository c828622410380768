// Free space, size texts, path joins, the audio-name test and leftovers of replaced files.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::fsops {

namespace fs = std::filesystem;

// Gathers small helpers around disk room and paths. The free space comes from running df and
// reading the fourth field of its last output line; whatever cannot be read as a whole number ends
// as nullopt, not as zero. The warning compares that kind of figure with the cache's shortfall and
// words it through human_size. The path join works on text alone, while the clearing of leftovers
// lists the target's folder and unlinks in it. Nothing is kept between calls.
std::optional<std::uint64_t> parse_df_output(std::string_view output) {
  std::string text = util::to_utf8_lossy(output);
  std::string_view rest = text;
  if (rest.empty()) return std::nullopt;
  if (rest.back() == '\n') rest.remove_suffix(1);
  // The header df prints first is dropped here: what follows the last inner newline is the row to
  // read.
  if (auto nl = rest.rfind('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);

  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string_view field;
  int index = 0;
  std::size_t i = 0;
  // Stops with `field` on the fourth column: "/dev/sda1 1000 600 400 60% /mnt" gives 400, the
  // available bytes.
  while (i < rest.size() && index < 4) {
    while (i < rest.size() && is_space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i])) ++i;
    if (start == i) break;
    field = rest.substr(start, i - start);
    ++index;
  }
  if (index < 4) return std::nullopt;
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a 5 still fits, a 6 does not.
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
  // -B1 makes the counts bytes, -P keeps each row on one line, and "--" stops a path with a
  // leading dash from being read as an option.
  auto result = util::run_process("df", {"-P", "-B1", "--", path.string()}, options);
  if (!result || !result->success()) return std::nullopt;
  return parse_df_output(result->out);
}

std::optional<std::string> low_space_warning(std::uint64_t cache_size, std::uint64_t lower_limit,
                                             std::uint64_t free) {
  // The first test keeps the subtraction from wrapping. With 2 GB cached and a limit of 5 GB, 3 GB
  // are missing: 2 GB free warns, 3 GB does not.
  if (cache_size < lower_limit && free < lower_limit - cache_size) {
    return fmt::format("Wenig Speicher: Cache {} (unter Mindestgröße {}), nur {} frei.",
                       human_size(cache_size), human_size(lower_limit), human_size(free));
  }
  return std::nullopt;
}

// Steps are of 1024 and end at GB: 1536 gives "1.5 KB", 2 TiB gives "2048.0 GB".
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

std::optional<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  // path_components would drop a leading slash and read "/etc" as "etc", so absolute paths are
  // refused first.
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  auto parts = path_components(relative);
  if (!parts) return std::nullopt;
  fs::path out = root;
  for (const std::string& part : *parts) out /= part;
  return out;
}

std::expected<std::size_t, std::string> remove_write_leftovers(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : ".";
  const std::string name = file.filename().string();
  util::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    // A folder that does not exist holds no leftovers, which counts as success.
    if (errno == ENOENT) return 0;
    return std::unexpected(failure_text(last_error()));
  }
  std::size_t removed = 0;
  // A read that fails part way stops the clearing: what was not seen stays, and the caller
  // hears that some may be left.
  auto read = for_each_entry(std::move(folder), [&](const DirEntry& e) {
    if (!util::is_atomic_write_leftover(e.name, name)) return Next::Go;
    struct stat st {};
    // The entry is looked at without following a link, so links and folders with a matching name
    // stay. A failed look or unlink is passed over and merely missing from the count.
    if (::fstatat(e.folder, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return Next::Go;
    }
    if (::unlinkat(e.folder, e.name, 0) == 0) ++removed;
    return Next::Go;
  });
  if (!read) return std::unexpected(failure_text(read.error()));
  return removed;
}

}  // namespace korvendal::fsops

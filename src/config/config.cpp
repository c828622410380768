/*
 * Finds the configuration file, reads and writes it as JSON and words load failures in German.
 * Loading runs from the file's text through the JSON parser to either a Config or a LoadFailure,
 * whose fault the text functions turn into a sentence with line and column. Saving replaces the
 * whole file. The functions here take no lock themselves: file_lock hands out a mutex per path for
 * callers to hold.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "config/text.hpp"
#include "config/validate.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"
#include "util/unicode.hpp"

namespace korvendal::config {

std::string config_serialize_compact(const Config& config) {
  return json::to_json(config, json::Style::Compact);
}

std::string config_serialize_pretty(const Config& config) {
  return json::to_json(config, json::Style::Pretty);
}

std::expected<Config, std::string> config_deserialize(std::string_view text) {
  return json::from_json<Config>(text);
}

namespace {

// Leading, doubled and trailing slashes leave no segment, so "/a//b/" and "a/b" give the same
// list. The views point into the argument, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    std::string_view segment = path.substr(0, end);
    if (!segment.empty()) out.push_back(segment);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

// The first type in list order whose folder lies above the event wins. Whole segments are
// compared: folder "Events/Wedding" holds "/Events/Wedding/Smith", but neither
// "Events/Weddings/Smith" nor the folder itself.
std::optional<std::size_t> event_type_holding(const std::vector<EventType>& types,
                                              std::string_view event_path) {
  const auto event = path_segments(event_path);
  for (std::string_view segment : event) {
    // Segments are compared as written, so a path like "Events/Wedding/../Other" would otherwise
    // be matched to a folder it leaves.
    if (segment == "." || segment == "..") return std::nullopt;
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto folder = path_segments(types[i].nextcloud_path);
    if (event.size() > folder.size() && std::equal(folder.begin(), folder.end(), event.begin())) {
      return i;
    }
  }
  return std::nullopt;
}

std::string setting_mismatch_text(const json::Mismatch& mismatch) {
  return mismatch_refusal(mismatch);
}

std::string HomeAssistant::dashboard_url() const {
  std::string_view rest = util::trim(dashboard);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // A path of nothing but slashes and spaces (" / / ") names no dashboard.
  if (util::trim(rest).empty()) return url;
  // Slashes are stripped on both sides of the join so that exactly one separates them: a dashboard
  // " /wall/ " is appended as "/wall".
  std::string_view base = url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += '/';
  out += rest;
  return out;
}

// --- config_path --------------------------------------------------------------

std::optional<std::uint32_t> effective_uid_from_status(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A Uid line that turns out malformed further down does not end the search; the loop goes on
    // to the next line.
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    // Fields: real, effective, saved, file-system uid.
    std::string_view fields[2];
    int found = 0;
    while (found < 2) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t n = 0;
      while (n < line.size() && !is_space(line[n])) ++n;
      fields[found++] = line.substr(0, n);
      line.remove_prefix(n);
    }
    if (found < 2) continue;
    std::string_view f = fields[1];
    // std::from_chars accepts no plus sign, so a single one is dropped here; the next check then
    // demands a digit.
    if (f.starts_with('+')) f.remove_prefix(1);
    if (f.empty() || f.front() < '0' || f.front() > '9') continue;
    std::uint32_t uid = 0;
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), uid);
    // The whole field must be a number that fits 32 bits: "0x" and "4294967296" are both passed
    // over rather than cut short.
    if (ec != std::errc{} || ptr != f.data() + f.size()) continue;
    return uid;
  }
  return std::nullopt;
}

// Root always gets the system path, whatever the environment says. For others XDG_CONFIG_HOME
// comes before HOME, and /etc is the last resort. A status file that cannot be read or parsed
// counts as not root.
std::filesystem::path config_path(const ConfigPathEnv& env) {
  auto usable = [](const std::optional<std::string>& v) -> const std::string* {
    // An empty or non-UTF-8 variable is treated as unset, so the next choice applies.
    if (!v || v->empty() || !util::is_valid_utf8(*v)) return nullptr;
    return &*v;
  };
  const std::filesystem::path system_path = "/etc/korvendal/config.json";

  std::optional<std::uint32_t> uid;
  {
    std::ifstream in(env.proc_status, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (!in.bad()) uid = effective_uid_from_status(ss.str());
    }
  }
  if (uid && *uid == 0) return system_path;

  std::filesystem::path base;
  if (const std::string* xdg = usable(env.xdg_config_home)) {
    base = *xdg;
  } else if (const std::string* home = usable(env.home)) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    base = "/etc";
  }
  return base / "korvendal" / "config.json";
}

std::filesystem::path config_path() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return config_path(ConfigPathEnv{get("XDG_CONFIG_HOME"), get("HOME")});
}

// --- load and save ------------------------------------------------------------

std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  auto loaded = load_config_with_fault(path);
  if (!loaded) return std::unexpected(std::move(loaded.error().text));
  return std::move(*loaded);
}

std::expected<Config, LoadFailure> load_config_with_fault(const std::filesystem::path& path) {
  auto text = detail::read_text_file(path);
  if (!text) {
    // Only a missing file means defaults; any other read failure stays an error, so that an
    // existing configuration is not mistaken for a first start.
    if (text.error().missing) return Config::defaults();
    return std::unexpected(LoadFailure{std::move(text.error().message), std::nullopt,
                                       text.error().not_utf8, text.error().line,
                                       text.error().column});
  }
  auto read = json::from_json_with_fault<Config>(*text);
  if (!read)
    return std::unexpected(LoadFailure{std::move(read.error().text), read.error().fault, false});
  return std::move(*read);
}

std::string config_fault_text(const json::Fault& fault, bool with_value) {
  using Kind = json::Fault::Kind;
  const std::string where = fmt::format(" (Zeile {}, Spalte {})", fault.line, fault.column);
  const std::string section =
      fault.path.empty() ? std::string("der Konfiguration") : "„" + fault.path + "“";
  switch (fault.kind) {
    case Kind::Mismatch:
      // An empty path means the top-level value itself has the wrong type, so there is no setting
      // to name.
      if (fault.mismatch && !fault.mismatch->path.empty()) {
        std::string text = mismatch_refusal(*fault.mismatch, with_value);
        // The full stop is taken off so that the position can follow within the sentence.
        if (text.ends_with('.')) text.pop_back();
        return text + where;
      }
      return "Die Konfiguration ist kein JSON-Objekt" + where;
    case Kind::MissingField:
      return "In " + section + " fehlt das Feld „" + fault.subject + "“" + where;
    case Kind::DuplicateField:
      return "In " + section + " steht das Feld „" + fault.subject + "“ doppelt" + where;
    case Kind::InvalidLength:
      return "In " + section + " fehlen Werte" + where;
    case Kind::UnexpectedEnd:
      return "Die Datei endet mitten in einem Wert" + where;
    case Kind::ExpectedValue:
      return "An dieser Stelle fehlt ein Wert" + where;
    case Kind::TrailingCharacters:
      return "Nach dem Ende der Konfiguration folgen weitere Zeichen" + where;
    case Kind::TooDeep:
      return "Die Datei ist zu tief verschachtelt" + where;
    // Leaves the switch for the general text at the end.
    case Kind::Syntax:
      break;
  }
  return "Die Datei ist kein gültiges JSON" + where;
}

// A parser fault comes first because it has the most precise position; the stored text is used
// only when there is neither a fault nor a UTF-8 error.
std::string load_failure_text(const LoadFailure& failure, bool with_value) {
  if (failure.fault) return config_fault_text(*failure.fault, with_value);
  if (failure.not_utf8) {
    return fmt::format("Die Datei ist kein UTF-8-Text (Zeile {}, Spalte {})", failure.line,
                       failure.column);
  }
  return failure.text;
}

// Copies the bytes to a sibling, config.json to config.json.unlesbar, and leaves the original in
// place. The copy's name is returned for the caller to report.
std::expected<std::filesystem::path, std::string> keep_unreadable_config(
    const std::filesystem::path& path) {
  std::filesystem::path kept = path;
  kept += ".unlesbar";
  // O_NONBLOCK keeps the open from hanging on a FIFO before the type check below can refuse it.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(util::os_failure_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::os_failure_text(errno));
  // Only a file's bytes can be kept; a folder or a device in its place stays for root.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        fmt::format("{} ist keine Datei; root entfernt sie von Hand.", path.string()));
  }
  auto bytes = util::read_all(fd.get());
  if (!bytes) return std::unexpected(util::os_failure_text(bytes.error()));
  // The copy can hold the same credentials as the configuration, so it gets the same 0600 mode as
  // in save_config.
  if (auto written = util::write_file_atomic(kept, *bytes, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return kept;
}

std::expected<void, std::string> save_config(const Config& config,
                                             const std::filesystem::path& path) {
  // The parent folders must exist first, as on a first save there may be none.
  if (auto dirs = util::create_parent_dirs(path); !dirs) return dirs;
  return util::write_file_atomic(path, config_serialize_pretty(config), 0600);
}

// Spellings such as "/a/x/../c.json" and "/a/c.json" share one mutex, because the key is made
// absolute and normalised. Entries are never removed and each mutex sits on the heap, so the
// returned reference stays valid when the map grows. The registry lock covers only the lookup; the
// caller locks the result.
std::mutex& file_lock(const std::filesystem::path& path) {
  static std::mutex registry_lock;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard guard(registry_lock);
  auto& slot = locks[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Lifts version 0 to 1 in memory only; true tells the caller that there is a change to save. A
// second call returns false.
bool migrate_config(Config& config) {
  if (config.config_version != 0) return false;
  config.config_version = 1;
  return true;
}

}  // namespace korvendal::config

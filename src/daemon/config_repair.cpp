#include "daemon/config_repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"

namespace korvendal::daemon {

namespace {

// Far above any configuration: what is larger is not read for its hashes.
constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

// One hash as the text gave it.
struct Found {
  bool read = false;
  bool twice = false;  // named again with another value: neither is taken
  std::optional<std::string> value;
};

bool reads_null_or_text(json::Reader& r, Found& found) {
  bool is_null = false;
  if (!r.read_null_if_present(is_null)) return false;
  std::optional<std::string> value;
  if (!is_null) {
    std::string text;
    if (!r.read_string(text)) return false;
    value = std::move(text);
  }
  if (found.read && found.value != value) found.twice = true;
  found.read = true;
  found.value = std::move(value);
  return true;
}

bool is_hash(std::string_view value) {
  if (value == config::kHttpsLockedAfterRepair || value == config::kGuiLockedAfterRepair) {
    return true;
  }
  return value.starts_with("$argon2") && value.size() <= 1024 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

config::Passwords passwords_kept_by_repair(std::string_view text) {
  json::Reader r(text);
  Found gui, https;
  // What was read before a fault counts as much as a whole text's.
  (void)json::for_each_member(r, "a configuration", [&](const std::string& key) {
    if (key != "passwords") return r.skip_value();
    return json::for_each_member(r, "passwords", [&](const std::string& name) {
      if (name == "gui_hash") return reads_null_or_text(r, gui);
      if (name == "https_hash") return reads_null_or_text(r, https);
      return r.skip_value();
    });
  });
  const auto kept = [](const Found& f) -> std::optional<std::string> {
    if (f.read && !f.twice && f.value && is_hash(*f.value)) return f.value;
    return std::nullopt;
  };
  config::Passwords passwords;
  // The window had no password only where the file said so; a hash it no longer gives is not
  // taken for none.
  const bool gui_none = gui.read && !gui.twice && !gui.value;
  if (!gui_none) {
    passwords.gui_hash = kept(gui).value_or(std::string(config::kGuiLockedAfterRepair));
  }
  // A repaired site is never a new one: without a hash, locked.
  passwords.https_hash = kept(https).value_or(std::string(config::kHttpsLockedAfterRepair));
  return passwords;
}

config::Passwords passwords_kept_by_repair(const std::filesystem::path& path) {
  std::string text;
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto bytes = util::read_all(fd.get(), kMaxBytes + 1); bytes && bytes->size() <= kMaxBytes) {
      text = std::move(*bytes);
    }
  }
  return passwords_kept_by_repair(std::string_view(text));
}

}  // namespace korvendal::daemon

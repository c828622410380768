// Names and texts the storage code derives from outside input: album folder
// names, car-radio names, confined joins and df's output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "autoradio/autoradio.hpp"
#include "fsops/fsops.hpp"
#include "fsops/names.hpp"

using namespace korvendal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)fsops::parse_df_output(text);

  // An album folder name is one plain path component.
  const std::string dir = autoradio::album_dir_name(text);
  if (dir.empty() || dir == "." || dir == ".." || dir.find('/') != std::string::npos ||
      dir.find('\\') != std::string::npos) {
    __builtin_trap();
  }
  // A car-radio name never holds a character that addresses another folder.
  const std::size_t cut = size / 2;
  const std::string name = autoradio::file_name(text.substr(0, cut), 7, text.substr(cut), "mp3");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    __builtin_trap();
  }
  // It fits a FAT stick, keeping its number and extension.
  if (!fsops::name_fits(name, fsops::kFatStick) || !name.starts_with("07") ||
      !name.ends_with(".mp3")) {
    __builtin_trap();
  }
  // A name built from outside input fits every file system and keeps the service's suffix.
  const std::string beside = fsops::fit_name(".", text, ".korvendal-neu", fsops::kAnyFileSystem);
  if (!fsops::name_fits(beside) || !beside.ends_with(".korvendal-neu")) __builtin_trap();
  const std::string_view stripped = autoradio::strip_track_number(text);
  if (stripped.size() > text.size()) __builtin_trap();

  // A confined join stays below its root.
  if (auto joined = fsops::safe_join("/r", text)) {
    const std::string s = joined->string();
    if (s != "/r" && !s.starts_with("/r/")) __builtin_trap();
    if (s.find("/../") != std::string::npos || s.ends_with("/..")) __builtin_trap();
  }
  return 0;
}

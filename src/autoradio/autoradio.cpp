/*
 * Works out what an album's files are called on the target. `number_files` sorts the names and
 * numbers them from 1, and `copy_target_names` pairs each source name with its target. Without
 * `autoradio` the target is an album folder with the names kept; with it, a flat name built by
 * `file_name` from track number, album and title. That path cleans the text through
 * `strip_track_number` and `sanitize`.
 */
#include "autoradio/autoradio.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fsops/names.hpp"
#include "util/unicode.hpp"

namespace korvendal::autoradio {

namespace {

std::string_view strip_leading_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s;
}

}  // namespace

// Swaps byte for byte, so the length stays the same; neither slash can occur inside a multi-byte
// UTF-8 character.
std::string replace_slashes(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '/' || c == '\\'; }, '-');
  return out;
}

// Makes one folder name from an album title: "AC/DC" becomes "AC-DC". The second trim is needed
// because removing dots can expose a blank: ".. Live" turns into " Live", then "Live". The views
// point into `replaced`, so the result is copied out at the end.
std::string album_dir_name(std::string_view album) {
  std::string replaced = replace_slashes(album);
  std::string_view s = util::trim(replaced);
  s = strip_leading_dots(s);
  s = util::trim(s);
  // A name of dots alone would address the stick's root or its parent.
  if (s.empty() || s == "." || s == "..") return "Album";
  return std::string(s);
}

// Sorting is by bytes, not by numeric value: "10.mp3" comes before "2.mp3" and gets number 1.
// Equal names are kept and get a number each.
std::vector<NumberedFile> number_files(const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  std::stable_sort(sorted.begin(), sorted.end());
  std::vector<NumberedFile> out;
  out.reserve(sorted.size());
  std::uint32_t n = 0;
  for (auto& name : sorted) out.push_back({std::move(name), ++n});
  return out;
}

std::vector<fsops::CopyPair> copy_target_names(std::string_view album,
                                               const std::vector<NumberedFile>& numbered,
                                               bool autoradio) {
  std::vector<fsops::CopyPair> pairs;
  pairs.reserve(numbered.size());
  const std::string dir = autoradio ? std::string() : album_dir_name(album);
  for (const NumberedFile& f : numbered) {
    if (!autoradio) {
      pairs.push_back({f.name, fmt::format("{}/{}", dir, f.name)});
      continue;
    }
    std::string_view name = f.name;
    std::string_view stem = name;
    std::string_view ext;
    // The last dot splits the name: "01 Intro.live.mp3" gives the stem "01 Intro.live" and the
    // extension "mp3". Without a dot the whole name is the stem.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
    pairs.push_back({f.name, file_name(album, f.number, stem, ext)});
  }
  return pairs;
}

// For album "Best", number 3, stem "07 Intro" and extension "mp3" the parts are "03", " Best -
// Intro" and ".mp3". The old track number is dropped first so that it does not stand beside the
// new one. Two digits are a minimum: 100 stays "100".
std::string file_name(std::string_view album, std::uint32_t number, std::string_view stem,
                      std::string_view extension) {
  std::string a = sanitize(album);
  std::string t = sanitize(strip_track_number(stem));
  const std::string_view ext = strip_leading_dots(extension);
  // Cut to fit a FAT stick: the track number and the extension stay whole (and the number
  // keeps two cut names apart), the title goes first.
  return fsops::fit_name(fmt::format("{:02}", number), fmt::format(" {} - {}", a, t),
                         ext.empty() ? std::string() : fmt::format(".{}", ext), fsops::kFatStick,
                         fsops::Shortened::Plain);
}

// Replaces control bytes and the characters FAT forbids with "_", and spells out umlauts: "Öl:
// Live?" becomes "Oel_ Live_". Other UTF-8 bytes pass through. No replacement is longer than what
// it replaces, so the text never grows. The result can be empty, as for "...".
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    // Without the unsigned type, bytes from 0x80 up could be negative and would count as control
    // characters below.
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20) {
      out += '_';
      ++i;
      continue;
    }
    switch (b) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        out += '_';
        ++i;
        continue;
      default:
        break;
    }
    // The precomposed umlauts and ß are C3 84/96/9C/A4/B6/BC/9F in UTF-8.
    if (b == 0xC3 && i + 1 < text.size()) {
      // Stays null for other letters that start with C3, such as é (C3 A9); their bytes are then
      // copied unchanged, one per pass.
      const char* repl = nullptr;
      switch (static_cast<unsigned char>(text[i + 1])) {
        case 0x84:
          repl = "Ae";
          break;
        case 0x96:
          repl = "Oe";
          break;
        case 0x9C:
          repl = "Ue";
          break;
        case 0xA4:
          repl = "ae";
          break;
        case 0xB6:
          repl = "oe";
          break;
        case 0xBC:
          repl = "ue";
          break;
        case 0x9F:
          repl = "ss";
          break;
        default:
          break;
      }
      if (repl) {
        out += repl;
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(b);
    ++i;
  }
  std::string_view s = util::trim(out);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // Removing the dots can leave a blank at the end: "Live ..." is "Live " at this point.
  s = util::trim_end(s);
  return std::string(s);
}

// Drops a leading number of one to three digits only when a space follows: "07 Intro" gives
// "Intro", while "1999 Hit", "99Luftballons" and a bare "07" stay. When nothing is dropped, `text`
// comes back with its leading blanks. The result is a view into the caller's text.
std::string_view strip_track_number(std::string_view text) {
  std::string_view s = util::trim_start(text);
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 3 && digits < s.size() && s[digits] == ' ') {
    return util::trim_start(s.substr(digits));
  }
  return text;
}

}  // namespace korvendal::autoradio

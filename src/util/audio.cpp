#include "util/audio.hpp"

#include <string>

namespace korvendal::util {

bool is_audio_name(std::string_view name) {
  // No character outside ASCII lower-cases to one of the ASCII characters of
  // these endings, so lower-casing the ASCII letters is the full test.
  static constexpr std::string_view kEndings[] = {".mp3", ".wav", ".m4a", ".ogg", ".flac", ".aac"};
  std::string tail(name.substr(name.size() > 5 ? name.size() - 5 : 0));
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view e : kEndings) {
    if (tail.ends_with(e)) return true;
  }
  return false;
}

}  // namespace korvendal::util

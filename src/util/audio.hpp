#pragma once
// Which files count as recordings.
#include <string_view>

namespace korvendal::util {

// True when the name (or a whole path) ends in ".mp3", ".wav", ".m4a", ".ogg",
// ".flac" or ".aac" after Unicode lower-casing.
bool is_audio_name(std::string_view name);

}  // namespace korvendal::util

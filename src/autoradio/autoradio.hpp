#pragma once
// Target names of a copy: plain names in one album folder, or car-radio names
// ("NN Album - Title.ext") in the stick's root.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/fsops.hpp"

namespace korvendal::autoradio {

struct NumberedFile {
  std::string name;
  std::uint32_t number = 0;  // from 1
  bool operator==(const NumberedFile&) const = default;
};

// The album's folder name: never empty, ".", ".." and without "/" or "\".
std::string album_dir_name(std::string_view album);
// Every "/" and every "\" replaced by "-".
std::string replace_slashes(std::string_view text);
// Sorted in byte order (stable) and numbered 1, 2, 3, …
std::vector<NumberedFile> number_files(const std::vector<std::string>& names);
std::vector<fsops::CopyPair> copy_target_names(std::string_view album,
                                               const std::vector<NumberedFile>& numbered,
                                               bool autoradio);
// One car-radio name: "{number:02} {album} - {title}[.{extension}]", its album and title cut
// (never the number or the extension) where it would be longer than a FAT stick holds.
std::string file_name(std::string_view album, std::uint32_t number, std::string_view stem,
                      std::string_view extension);
// Characters FAT and car radios refuse become "_", German umlauts are written
// out, white space trimmed, trailing dots removed.
std::string sanitize(std::string_view text);
// "01 Predigt" → "Predigt": one to three leading digits followed by a blank.
std::string_view strip_track_number(std::string_view text);

}  // namespace korvendal::autoradio

#pragma once
// The stick's refusals of names and writes, in the words of the one failure table
// (util/failure.hpp). Texts built here never carry the system's error number.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "util/failure.hpp"

namespace korvendal::fsops {

using IoError = std::error_code;

// The one table of failure words lives below every module that speaks to a user.
using util::classify;
using util::error_of;
using util::Failure;
using util::failure_text;
using util::last_error;
using util::not_regular_error;

// The characters of `name` that FAT refuses, each once, in the order : ? " * < > | \ and
// separated by blanks; empty when there are none.
std::string fat_refused_chars(std::string_view name);
// "„{name}“ enthält Zeichen, die ein FAT-Stick nicht erlaubt ({chars}) – nicht kopiert.
// „Für Autoradio optimieren“ ersetzt sie."
std::string fat_name_refusal(std::string_view name);

// A name the stick's file system did not take (characters it refuses, too long): the text
// that names it; empty for any other error.
std::string name_failure(std::string_view name, const IoError& ec);
// A write, flush or close of the file copied from `source` failed: "{source}: Schreibfehler
// auf dem USB-Stick ({words}) – nicht kopiert."
std::string write_failure(std::string_view source, const IoError& ec);

// The file system of the open `fd` refuses what FAT refuses (vfat, exFAT).
bool refuses_fat_chars(int fd);

}  // namespace korvendal::fsops

#pragma once
// Reading an error of the operating system, in one place: the error of the call that just
// failed, what kind of failure it is, and the German words a person at the kiosk reads for it.
// Texts built here never carry the system's error number.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace korvendal::fsops {

using IoError = std::error_code;

// The error of the system call that just failed (errno).
IoError last_error();
IoError error_of(int err);

// Something other than a regular file (a FIFO, a device, a socket) where a file was to be
// read or written.
IoError not_regular_error();

enum class Failure {
  Other,
  NoSpace,       // the file system is full
  NameRefused,   // the file system does not take the name (FAT: : ? " * < > | \)
  NameTooLong,   // longer than the file system holds
  FileTooLarge,  // larger than the file system holds (FAT: 4 GiB less one byte)
  DeviceGone,    // an input/output error or the device went away
  ReadOnly,      // mounted or made read-only
  NotRegular,    // not a regular file
};
Failure classify(const IoError& ec);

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

// The German words for `ec` (no number): "kein Platz mehr", "Zugriff verweigert", …; the
// service's own errors give their own text.
std::string failure_text(const IoError& ec);

}  // namespace korvendal::fsops

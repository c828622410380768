// The stick's refusals of names and writes.
#include "fsops/errors.hpp"

#include <sys/vfs.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

namespace korvendal::fsops {

namespace {

// Turns errors met while writing to the stick into German messages for the user, and tells
// FAT-like file systems from others. name_failure and write_failure both sort the error with
// classify; the texts about refused characters draw on the table here, whose order is the order in
// which they are listed.
constexpr std::array<char, 8> kFatRefused = {':', '?', '"', '*', '<', '>', '|', '\\'};

}  // namespace

std::string fat_refused_chars(std::string_view name) {
  std::string out;
  // Going through the table rather than the name lists each character once: "a?b:c?" gives ": ?".
  for (char c : kFatRefused) {
    if (name.find(c) == std::string_view::npos) continue;
    if (!out.empty()) out += ' ';
    out += c;
  }
  return out;
}

std::string fat_name_refusal(std::string_view name) {
  return fmt::format(
      "„{}“ enthält Zeichen, die ein FAT-Stick nicht erlaubt ({}) – nicht kopiert. „Für "
      "Autoradio optimieren“ ersetzt sie.",
      name, fat_refused_chars(name));
}

std::string name_failure(std::string_view name, const IoError& ec) {
  switch (classify(ec)) {
    case Failure::NameRefused:
      // A name can be refused although it holds none of the table's characters; the general text
      // then avoids a message with an empty list.
      if (!fat_refused_chars(name).empty()) return fat_name_refusal(name);
      return fmt::format(
          "„{}“: Name vom Dateisystem des USB-Sticks nicht angenommen – nicht kopiert.", name);
    case Failure::NameTooLong:
      return fmt::format("„{}“: Name zu lang für den USB-Stick – nicht kopiert.", name);
    default:
      return {};
  }
}

std::string write_failure(std::string_view source, const IoError& ec) {
  std::string words = failure_text(ec);
  if (classify(ec) == Failure::FileTooLarge) words += ", FAT nimmt höchstens 4 GB je Datei";
  return fmt::format("{}: Schreibfehler auf dem USB-Stick ({}) – nicht kopiert.", source, words);
}

bool refuses_fat_chars(int fd) {
  constexpr unsigned long kVfat = 0x4d44;       // MSDOS_SUPER_MAGIC
  constexpr unsigned long kExfat = 0x2011BAB0;  // EXFAT_SUPER_MAGIC
  struct statfs st {};
  // A file system that cannot be asked counts as one that does not refuse these characters.
  if (::fstatfs(fd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == kVfat || type == kExfat;
}

}  // namespace korvendal::fsops

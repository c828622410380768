// Errors of the system, read and told in one place.
#include "fsops/errors.hpp"

#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvendal::fsops {

namespace {

class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvendal.kind"; }
  std::string message(int) const override { return "keine gewöhnliche Datei"; }
};

const std::error_category& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

constexpr std::array<char, 8> kFatRefused = {':', '?', '"', '*', '<', '>', '|', '\\'};

bool is_system(const IoError& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

}  // namespace

IoError last_error() {
  return {errno, std::system_category()};
}

IoError error_of(int err) {
  return {err, std::system_category()};
}

IoError not_regular_error() {
  return {1, file_kind_category()};
}

Failure classify(const IoError& ec) {
  if (ec == not_regular_error()) return Failure::NotRegular;
  if (!is_system(ec)) return Failure::Other;
  switch (ec.value()) {
    case ENOSPC:
    case EDQUOT:
      return Failure::NoSpace;
    case EINVAL:
    case EILSEQ:
      return Failure::NameRefused;
    case ENAMETOOLONG:
      return Failure::NameTooLong;
    case EFBIG:
      return Failure::FileTooLarge;
    case EIO:
    case ENODEV:
    case ENOMEDIUM:
    case ENOTCONN:
    case ESHUTDOWN:
    case ESTALE:
      return Failure::DeviceGone;
    case EROFS:
      return Failure::ReadOnly;
    // A FIFO or a device without its other end.
    case ENXIO:
      return Failure::NotRegular;
    default:
      return Failure::Other;
  }
}

std::string fat_refused_chars(std::string_view name) {
  std::string out;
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
  return fmt::format("{}: Schreibfehler auf dem USB-Stick ({}) – nicht kopiert.", source,
                     failure_text(ec));
}

bool refuses_fat_chars(int fd) {
  constexpr unsigned long kVfat = 0x4d44;       // MSDOS_SUPER_MAGIC
  constexpr unsigned long kExfat = 0x2011BAB0;  // EXFAT_SUPER_MAGIC
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == kVfat || type == kExfat;
}

std::string failure_text(const IoError& ec) {
  if (!ec) return "kein Fehler";
  if (!is_system(ec)) return ec.message();
  switch (classify(ec)) {
    case Failure::NoSpace:
      return "kein Platz mehr";
    case Failure::NameRefused:
      return "Name vom Dateisystem nicht angenommen";
    case Failure::NameTooLong:
      return "Name zu lang für das Dateisystem";
    case Failure::FileTooLarge:
      return "Datei zu groß für das Dateisystem, FAT nimmt höchstens 4 GB je Datei";
    case Failure::DeviceGone:
      return "Ein-/Ausgabefehler oder Datenträger entfernt";
    case Failure::ReadOnly:
      return "Datenträger ist schreibgeschützt";
    case Failure::NotRegular:
      return "keine gewöhnliche Datei";
    case Failure::Other:
      break;
  }
  switch (ec.value()) {
    case ENOENT:
      return "nicht vorhanden";
    case EACCES:
    case EPERM:
      return "Zugriff verweigert";
    case ENOTDIR:
      return "kein Ordner";
    case EISDIR:
      return "ist ein Ordner";
    case EEXIST:
      return "schon vorhanden";
    case ENOTEMPTY:
      return "Ordner ist nicht leer";
    case ELOOP:
      return "ist ein Verweis";
    case EMFILE:
    case ENFILE:
      return "zu viele offene Dateien";
    case ENOMEM:
      return "zu wenig Arbeitsspeicher";
    case EBUSY:
    case ETXTBSY:
      return "wird gerade benutzt";
    case EXDEV:
      return "liegt auf einem anderen Datenträger";
    case EINTR:
      return "unterbrochen";
    case EADDRINUSE:
      return "der Port wird bereits von einem anderen Programm verwendet";
    case EADDRNOTAVAIL:
      return "die Adresse gibt es auf diesem Rechner nicht";
    default:
      return fmt::format("Systemfehler: {}", std::strerror(ec.value()));
  }
}

}  // namespace korvendal::fsops

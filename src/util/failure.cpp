// The one table of German failure words.
#include "util/failure.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace korvendal::util {

namespace {

// A category of its own keeps "not a regular file" apart from every errno value; the message is
// the same for any number.
class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvendal.kind"; }
  std::string message(int) const override { return "keine gewöhnliche Datei"; }
};

// Error categories are compared by address, so all codes must refer to this one object, which is
// created on first use.
const std::error_category& file_kind_category() {
  static const FileKindCategory category;
  return category;
}

// Both categories carry errno numbers on POSIX systems. A value from another category must not be
// read as one, since the same number means something else there.
bool is_system(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

// The words of the errors no kind covers.
const char* other_words(int err) {
  switch (err) {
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
    case ENOBUFS:
      return "zu wenig Arbeitsspeicher";
    case EBUSY:
    case ETXTBSY:
      return "wird gerade benutzt";
    case EXDEV:
      return "liegt auf einem anderen Datenträger";
    case EINTR:
      return "unterbrochen";
    // EWOULDBLOCK is the same number on Linux; a second label for it would not compile.
    case EAGAIN:
      return "gerade nicht verfügbar, bitte erneut versuchen";
    case EADDRINUSE:
      return "der Port wird bereits von einem anderen Programm verwendet";
    case EADDRNOTAVAIL:
      return "die Adresse gibt es auf diesem Rechner nicht";
    case ECONNREFUSED:
      return "Verbindung abgelehnt";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return "Verbindung getrennt";
    case ETIMEDOUT:
      return "Zeitüberschreitung";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return "Netz nicht erreichbar";
    case ENOTSOCK:
      return "kein Socket";
    case ENOEXEC:
      return "kein ausführbares Programm";
    case E2BIG:
      return "Argumente zu lang";
    case EMLINK:
      return "zu viele Verweise";
    case EOVERFLOW:
      return "Wert zu groß";
    case EBADF:
      return "ungültiger Dateideskriptor";
    case ENOTSUP:
      return "vom Dateisystem nicht unterstützt";
    case ENOLCK:
      return "keine Sperre verfügbar";
    case ESRCH:
      return "Prozess nicht vorhanden";
    default:
      // Tells failure_text to fall back to the bare number.
      return nullptr;
  }
}

}  // namespace

// Call it directly after the failing call, before anything else can change errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code error_of(int err) {
  return {err, std::system_category()};
}

// The value must not be 0, because an error_code of 0 tests as no error in any category.
std::error_code not_regular_error() {
  return {1, file_kind_category()};
}

Failure classify(const std::error_code& ec) {
  // Tested first, because this code's category is not a system one and the next line would turn it
  // into Other.
  if (ec == not_regular_error()) return Failure::NotRegular;
  if (!is_system(ec)) return Failure::Other;
  switch (ec.value()) {
    case ENOSPC:
    case EDQUOT:
      return Failure::NoSpace;
    // This holds for every EINVAL, whatever call it came from: write_file_atomic_at refuses the
    // name "a/b" with EINVAL, and the user reads that the file system did not accept the name.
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

// Looks for words in three steps: the kind from classify, then other_words, then the number.
// ENOSPC is settled by its kind; ENOENT is Other there and gets "nicht vorhanden" from the second
// step; an unlisted 71 ends as "Systemfehler Nr. 71".
std::string failure_text(const std::error_code& ec) {
  if (!ec) return "kein Fehler";
  // Codes of other categories keep their own message; not_regular_error gets its German words
  // here, not from the switch.
  if (!is_system(ec)) return ec.message();
  switch (classify(ec)) {
    case Failure::NoSpace:
      return "kein Platz mehr";
    case Failure::NameRefused:
      return "Name vom Dateisystem nicht angenommen";
    case Failure::NameTooLong:
      return "Name zu lang für das Dateisystem";
    case Failure::FileTooLarge:
      return "Datei zu groß für das Dateisystem";
    case Failure::DeviceGone:
      return "Ein-/Ausgabefehler oder Datenträger entfernt";
    case Failure::ReadOnly:
      return "Datenträger ist schreibgeschützt";
    case Failure::NotRegular:
      return "keine gewöhnliche Datei";
    // Not an answer yet: control goes on to other_words below.
    case Failure::Other:
      break;
  }
  if (const char* words = other_words(ec.value())) return words;
  // Rare errors keep their number for the administrator, never the C library's English.
  return fmt::format("Systemfehler Nr. {}", ec.value());
}

// error_of puts the number into the system category, so the German table applies; 0 gives "kein
// Fehler".
std::string os_failure_text(int errno_value) {
  return failure_text(error_of(errno_value));
}

}  // namespace korvendal::util

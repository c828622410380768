// The one table of German failure words.
#include "util/failure.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace korvendal::util {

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

bool is_system(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

// Every error of the system this program can meet, with its kind and the words a person
// reads. An error not listed keeps its number ("Systemfehler Nr. N"), never the English.
struct SystemWords {
  int err;
  Failure kind;
  const char* words;
};

constexpr SystemWords kSystemWords[] = {
    // What a disk, a stick or its file system can answer.
    {EIO, Failure::DeviceGone, "Lese- oder Schreibfehler des Datenträgers"},
    {EBADMSG, Failure::DeviceGone, "Daten auf dem Datenträger beschädigt"},
    {EUCLEAN, Failure::DeviceGone, "Dateisystem beschädigt – bitte prüfen lassen"},
    {ENODATA, Failure::DeviceGone, "Daten auf dem Datenträger nicht lesbar"},
    {EREMOTEIO, Failure::DeviceGone, "Fehler im Gerät beim Lesen oder Schreiben"},
    {ENOLINK, Failure::DeviceGone, "Verbindung zum Gerät unterbrochen"},
    {ESTALE, Failure::DeviceGone, "nicht mehr gültig – der Datenträger wurde neu eingebunden"},
    {ENOTCONN, Failure::DeviceGone, "nicht mehr verbunden (Datenträger oder Verbindung getrennt)"},
    {ESHUTDOWN, Failure::DeviceGone, "Dateisystem wegen eines Fehlers abgeschaltet"},
    {ENOMEDIUM, Failure::DeviceGone, "kein Datenträger eingelegt"},
    {ENODEV, Failure::DeviceGone, "Gerät nicht vorhanden oder Dateisystem nicht unterstützt"},
    {ENXIO, Failure::NotRegular, "Gerät nicht vorhanden oder nicht erreichbar"},
    {EROFS, Failure::ReadOnly, "Datenträger ist schreibgeschützt"},
    {ENOSPC, Failure::NoSpace, "kein Platz mehr"},
    {EDQUOT, Failure::NoSpace, "kein Platz mehr (Speicherkontingent erschöpft)"},
    {EFBIG, Failure::FileTooLarge, "Datei zu groß für das Dateisystem"},
    {ENAMETOOLONG, Failure::NameTooLong, "Name zu lang für das Dateisystem"},
    {EINVAL, Failure::NameRefused, "Name vom Dateisystem nicht angenommen"},
    {EILSEQ, Failure::NameRefused, "Name vom Dateisystem nicht angenommen"},
    {EOVERFLOW, Failure::Other, "zu groß für diesen Zugriff"},
    {ELOOP, Failure::Other, "ist ein Verweis"},
    {EMLINK, Failure::Other, "zu viele Verweise"},
    {ETXTBSY, Failure::Other, "Programmdatei wird gerade ausgeführt"},
    {EBUSY, Failure::Other, "wird gerade benutzt"},
    {EAGAIN, Failure::Other, "gerade nicht verfügbar, bitte erneut versuchen"},
    {EMEDIUMTYPE, Failure::Other, "falscher Datenträgertyp"},
    {ENOTBLK, Failure::Other, "kein Blockgerät"},
    // Files and folders.
    {ENOENT, Failure::Other, "nicht vorhanden"},
    {EACCES, Failure::Other, "Zugriff verweigert"},
    {EPERM, Failure::Other, "Zugriff verweigert"},
    {ENOTDIR, Failure::Other, "kein Ordner"},
    {EISDIR, Failure::Other, "ist ein Ordner"},
    {EEXIST, Failure::Other, "schon vorhanden"},
    {ENOTEMPTY, Failure::Other, "Ordner ist nicht leer"},
    {EXDEV, Failure::Other, "liegt auf einem anderen Datenträger"},
    {EBADF, Failure::Other, "ungültiger Dateideskriptor"},
    {ENOTSUP, Failure::Other, "vom Dateisystem nicht unterstützt"},
    {ENOLCK, Failure::Other, "keine Sperre verfügbar"},
    // The process and the machine.
    {EMFILE, Failure::Other, "zu viele offene Dateien"},
    {ENFILE, Failure::Other, "zu viele offene Dateien"},
    {ENOMEM, Failure::Other, "zu wenig Arbeitsspeicher"},
    {ENOBUFS, Failure::Other, "zu wenig Arbeitsspeicher"},
    {EINTR, Failure::Other, "unterbrochen"},
    {ENOEXEC, Failure::Other, "kein ausführbares Programm"},
    {E2BIG, Failure::Other, "Argumente zu lang"},
    {ESRCH, Failure::Other, "Prozess nicht vorhanden"},
    // Sockets and the network.
    {EADDRINUSE, Failure::Other, "der Port wird bereits von einem anderen Programm verwendet"},
    {EADDRNOTAVAIL, Failure::Other, "die Adresse gibt es auf diesem Rechner nicht"},
    {ECONNREFUSED, Failure::Other, "Verbindung abgelehnt"},
    {ECONNRESET, Failure::Other, "Verbindung getrennt"},
    {ECONNABORTED, Failure::Other, "Verbindung getrennt"},
    {EPIPE, Failure::Other, "Verbindung getrennt"},
    {ETIMEDOUT, Failure::Other, "Zeitüberschreitung"},
    {ENETUNREACH, Failure::Other, "Netz nicht erreichbar"},
    {EHOSTUNREACH, Failure::Other, "Netz nicht erreichbar"},
    {ENETDOWN, Failure::Other, "Netz nicht erreichbar"},
    {ENOTSOCK, Failure::Other, "kein Socket"},
};

const SystemWords* system_words(int err) {
  for (const SystemWords& w : kSystemWords) {
    if (w.err == err) return &w;
  }
  return nullptr;
}

}  // namespace

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code error_of(int err) {
  return {err, std::system_category()};
}

std::error_code not_regular_error() {
  return {1, file_kind_category()};
}

Failure classify(const std::error_code& ec) {
  if (ec == not_regular_error()) return Failure::NotRegular;
  if (!is_system(ec)) return Failure::Other;
  const SystemWords* w = system_words(ec.value());
  return w ? w->kind : Failure::Other;
}

std::string failure_text(const std::error_code& ec) {
  if (!ec) return "kein Fehler";
  if (!is_system(ec)) return ec.message();
  if (const SystemWords* w = system_words(ec.value())) return w->words;
  // Rare errors keep their number for the administrator, never the C library's English.
  return fmt::format("Systemfehler Nr. {}", ec.value());
}

std::string os_failure_text(int errno_value) {
  return failure_text(error_of(errno_value));
}

}  // namespace korvendal::util

// The one table of failure words: every entry German, none with the C library's English or
// the system's error number, and every kind of failure told apart.
#include "util/failure.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvendal::util {
namespace {

TEST(FailureTable, SystemErrorsInGerman) {
  struct Case {
    int err;
    Failure kind;
    const char* words;
  };
  const Case cases[] = {
      // Every error a disk, a stick or its file system can give, each in words of its own.
      {EIO, Failure::DeviceGone, "Lese- oder Schreibfehler des Datenträgers"},
      {EBADMSG, Failure::DeviceGone, "Daten auf dem Datenträger beschädigt"},
      {EUCLEAN, Failure::DeviceGone, "Dateisystem beschädigt – bitte prüfen lassen"},
      {ENODATA, Failure::DeviceGone, "Daten auf dem Datenträger nicht lesbar"},
      {EREMOTEIO, Failure::DeviceGone, "Fehler im Gerät beim Lesen oder Schreiben"},
      {ENOLINK, Failure::DeviceGone, "Verbindung zum Gerät unterbrochen"},
      {ESTALE, Failure::DeviceGone, "nicht mehr gültig – der Datenträger wurde neu eingebunden"},
      {ENOTCONN, Failure::DeviceGone,
       "nicht mehr verbunden (Datenträger oder Verbindung getrennt)"},
      {ESHUTDOWN, Failure::DeviceGone, "Dateisystem wegen eines Fehlers abgeschaltet"},
      {ENOMEDIUM, Failure::DeviceGone, "kein Datenträger eingelegt"},
      {ENODEV, Failure::DeviceGone, "Gerät nicht vorhanden oder Dateisystem nicht unterstützt"},
      // A device gone, or a FIFO without its other end: no regular file to write.
      {ENXIO, Failure::NotRegular, "Gerät nicht vorhanden oder nicht erreichbar"},
      {EROFS, Failure::ReadOnly, "Datenträger ist schreibgeschützt"},
      {ENOSPC, Failure::NoSpace, "kein Platz mehr"},
      {EDQUOT, Failure::NoSpace, "kein Platz mehr (Speicherkontingent erschöpft)"},
      {EFBIG, Failure::FileTooLarge, "Datei zu groß für das Dateisystem"},
      {ENAMETOOLONG, Failure::NameTooLong, "Name zu lang für das Dateisystem"},
      {EINVAL, Failure::NameRefused, "Name vom Dateisystem nicht angenommen"},
      {EOVERFLOW, Failure::Other, "zu groß für diesen Zugriff"},
      {ETXTBSY, Failure::Other, "Programmdatei wird gerade ausgeführt"},
      {EAGAIN, Failure::Other, "gerade nicht verfügbar, bitte erneut versuchen"},
      {ENOENT, Failure::Other, "nicht vorhanden"},
      {EACCES, Failure::Other, "Zugriff verweigert"},
      {EPERM, Failure::Other, "Zugriff verweigert"},
      {ENOTDIR, Failure::Other, "kein Ordner"},
      {EISDIR, Failure::Other, "ist ein Ordner"},
      // A link where the lock file or a cache folder should be.
      {ELOOP, Failure::Other, "ist ein Verweis"},
      {EMFILE, Failure::Other, "zu viele offene Dateien"},
      {ECONNREFUSED, Failure::Other, "Verbindung abgelehnt"},
      {ECONNRESET, Failure::Other, "Verbindung getrennt"},
      {ETIMEDOUT, Failure::Other, "Zeitüberschreitung"},
      {EADDRINUSE, Failure::Other, "der Port wird bereits von einem anderen Programm verwendet"},
      // An error the table has no words for keeps its number, never the English.
      {EDOM, Failure::Other, "Systemfehler Nr. 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    EXPECT_EQ(classify(error_of(c.err)), c.kind);
    EXPECT_EQ(failure_text(error_of(c.err)), c.words);
    EXPECT_EQ(failure_text(std::error_code(c.err, std::generic_category())), c.words);
    EXPECT_EQ(os_failure_text(c.err), c.words);
  }
  EXPECT_EQ(failure_text(not_regular_error()), "keine gewöhnliche Datei");
  EXPECT_EQ(classify(not_regular_error()), Failure::NotRegular);
  EXPECT_EQ(failure_text(std::error_code()), "kein Fehler");
}

TEST(FailureTable, NoSystemErrorSpeaksTheCLibrarysEnglish) {
  for (int err = 1; err < 134; ++err) {
    const std::string text = os_failure_text(err);
    SCOPED_TRACE(err);
    EXPECT_EQ(text.find(std::strerror(err)), std::string::npos) << text;
    EXPECT_EQ(text.find("os error"), std::string::npos) << text;
  }
}

TEST(FailureTable, TransfersByTheirClass) {
  struct Case {
    CURLcode code;
    Transfer kind;
    const char* words;
  };
  const Case cases[] = {
      {CURLE_URL_MALFORMAT, Transfer::BadAddress, "Adresse ungültig oder nicht erlaubt"},
      {CURLE_UNSUPPORTED_PROTOCOL, Transfer::BadAddress, "Adresse ungültig oder nicht erlaubt"},
      {CURLE_COULDNT_RESOLVE_HOST, Transfer::Resolve, "Servername nicht gefunden"},
      {CURLE_COULDNT_CONNECT, Transfer::Connect, "keine Verbindung zum Server"},
      {CURLE_SSL_CONNECT_ERROR, Transfer::Tls, "sichere Verbindung (TLS) fehlgeschlagen"},
      {CURLE_PEER_FAILED_VERIFICATION, Transfer::Certificate,
       "Zertifikat des Servers nicht vertrauenswürdig"},
      {CURLE_SSL_CACERT_BADFILE, Transfer::Certificate,
       "Zertifikat des Servers nicht vertrauenswürdig"},
      // libcurl's "Operation too slow …" and its connect time-out alike.
      {CURLE_OPERATION_TIMEDOUT, Transfer::Timeout, "Zeitüberschreitung"},
      {CURLE_RECV_ERROR, Transfer::Interrupted, "Verbindung abgebrochen"},
      {CURLE_GOT_NOTHING, Transfer::Interrupted, "Verbindung abgebrochen"},
      {CURLE_PARTIAL_FILE, Transfer::Interrupted, "Verbindung abgebrochen"},
      {CURLE_TOO_MANY_REDIRECTS, Transfer::TooManyRedirects, "zu viele Weiterleitungen"},
      {CURLE_WRITE_ERROR, Transfer::Refused, "Übertragung abgebrochen"},
      {CURLE_BAD_CONTENT_ENCODING, Transfer::Decode, "Antwort nicht lesbar"},
      {CURLE_OUT_OF_MEMORY, Transfer::OutOfMemory, "zu wenig Arbeitsspeicher"},
      {CURLE_SEND_FAIL_REWIND, Transfer::Other, "Übertragung fehlgeschlagen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(transfer_kind(c.code), c.kind);
    EXPECT_EQ(transfer_failure_text(c.code), c.words);
  }
  EXPECT_EQ(transfer_text(Transfer::Body), "Antwort unvollständig");
  // A refused certificate says why where the check's result is one the table knows.
  const std::pair<long, const char*> refusals[] = {
      {18, "Zertifikat des Servers nicht vertrauenswürdig (selbst signiert)"},
      {20, "Zertifikat des Servers nicht vertrauenswürdig (Aussteller unbekannt)"},
      {10, "Zertifikat des Servers nicht vertrauenswürdig (abgelaufen)"},
      {62, "Zertifikat des Servers nicht vertrauenswürdig (ausgestellt für einen anderen Namen)"},
      {0, "Zertifikat des Servers nicht vertrauenswürdig"},
  };
  for (const auto& [result, words] : refusals) EXPECT_EQ(certificate_refusal_text(result), words);
}

TEST(FailureTable, HttpStatusByItsClass) {
  const std::pair<int, const char*> cases[] = {
      {400, "Anfrage abgelehnt (Status 400: ungültige Anfrage)"},
      {401, "Anfrage abgelehnt (Status 401: Anmeldung abgelehnt)"},
      {403, "Anfrage abgelehnt (Status 403: Zugriff verweigert)"},
      {404, "Anfrage abgelehnt (Status 404: nicht gefunden)"},
      {409, "Anfrage abgelehnt (Status 409: Konflikt)"},
      {429, "Anfrage abgelehnt (Status 429: zu viele Anfragen)"},
      {451, "Anfrage abgelehnt (Status 451)"},
      {500, "Fehler des Servers (Status 500: interner Fehler)"},
      {503, "Fehler des Servers (Status 503: Dienst nicht verfügbar)"},
      {599, "Fehler des Servers (Status 599)"},
      {302, "unerwartete Antwort (Status 302)"},
  };
  for (const auto& [status, words] : cases) EXPECT_EQ(http_status_text(status), words) << status;
}

}  // namespace
}  // namespace korvendal::util

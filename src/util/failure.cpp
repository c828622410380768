// The one table of German failure words.
#include "util/failure.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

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

Transfer transfer_kind(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Transfer::BadAddress;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Transfer::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Transfer::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return Transfer::Tls;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Transfer::Certificate;
    case CURLE_OPERATION_TIMEDOUT:
      return Transfer::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
      return Transfer::Interrupted;
    case CURLE_TOO_MANY_REDIRECTS:
      return Transfer::TooManyRedirects;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_FILESIZE_EXCEEDED:
      return Transfer::Refused;
    case CURLE_BAD_CONTENT_ENCODING:
      return Transfer::Decode;
    case CURLE_OUT_OF_MEMORY:
      return Transfer::OutOfMemory;
    default:
      return Transfer::Other;
  }
}

std::string transfer_text(Transfer kind) {
  switch (kind) {
    case Transfer::BadAddress:
      return "Adresse ungültig oder nicht erlaubt";
    case Transfer::Resolve:
      return "Servername nicht gefunden";
    case Transfer::Connect:
      return "keine Verbindung zum Server";
    case Transfer::Tls:
      return "sichere Verbindung (TLS) fehlgeschlagen";
    case Transfer::Certificate:
      return "Zertifikat des Servers nicht vertrauenswürdig";
    case Transfer::Timeout:
      return "Zeitüberschreitung";
    case Transfer::Interrupted:
      return "Verbindung abgebrochen";
    case Transfer::TooManyRedirects:
      return "zu viele Weiterleitungen";
    case Transfer::Refused:
      return "Übertragung abgebrochen";
    case Transfer::Body:
      return "Antwort unvollständig";
    case Transfer::Decode:
      return "Antwort nicht lesbar";
    case Transfer::OutOfMemory:
      return "zu wenig Arbeitsspeicher";
    case Transfer::Other:
      break;
  }
  return "Übertragung fehlgeschlagen";
}

std::string transfer_failure_text(int curl_code) {
  return transfer_text(transfer_kind(curl_code));
}

std::string certificate_refusal_text(long verify_result) {
  const char* reason = nullptr;
  switch (verify_result) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
      reason = "noch nicht gültig";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      reason = "abgelaufen";
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      reason = "selbst signiert";
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      reason = "Aussteller unbekannt";
      break;
    case X509_V_ERR_CERT_REVOKED:
      reason = "widerrufen";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      reason = "ausgestellt für einen anderen Namen";
      break;
    default:
      break;
  }
  std::string text = transfer_text(Transfer::Certificate);
  if (reason) text += fmt::format(" ({})", reason);
  return text;
}

namespace {

const char* status_words(int status) {
  switch (status) {
    case 400:
      return "ungültige Anfrage";
    case 401:
      return "Anmeldung abgelehnt";
    case 403:
      return "Zugriff verweigert";
    case 404:
      return "nicht gefunden";
    case 405:
      return "Methode nicht erlaubt";
    case 408:
      return "Zeitüberschreitung";
    case 409:
      return "Konflikt";
    case 410:
      return "nicht mehr vorhanden";
    case 413:
      return "Anfrage zu groß";
    case 415:
      return "Format nicht unterstützt";
    case 423:
      return "gesperrt";
    case 429:
      return "zu viele Anfragen";
    case 500:
      return "interner Fehler";
    case 501:
      return "nicht unterstützt";
    case 502:
      return "fehlerhafte Antwort eines Gateways";
    case 503:
      return "Dienst nicht verfügbar";
    case 504:
      return "Zeitüberschreitung eines Gateways";
    case 507:
      return "Speicherplatz erschöpft";
    default:
      return nullptr;
  }
}

}  // namespace

std::string http_status_text(int status) {
  const char* what = status >= 400 && status <= 499   ? "Anfrage abgelehnt"
                     : status >= 500 && status <= 599 ? "Fehler des Servers"
                                                      : "unerwartete Antwort";
  if (const char* words = status_words(status))
    return fmt::format("{} (Status {}: {})", what, status, words);
  return fmt::format("{} (Status {})", what, status);
}

}  // namespace korvendal::util

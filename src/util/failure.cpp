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
      return nullptr;
  }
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

std::string failure_text(const std::error_code& ec) {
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
      return "Datei zu groß für das Dateisystem";
    case Failure::DeviceGone:
      return "Ein-/Ausgabefehler oder Datenträger entfernt";
    case Failure::ReadOnly:
      return "Datenträger ist schreibgeschützt";
    case Failure::NotRegular:
      return "keine gewöhnliche Datei";
    case Failure::Other:
      break;
  }
  if (const char* words = other_words(ec.value())) return words;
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

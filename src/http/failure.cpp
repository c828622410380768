// The one table of libcurl's result codes and the German words of every failure kind.
#include "http/failure.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace korvendal::http {

// Many codes collapse into one kind, and is_retryable_error decides by that kind, so moving a code
// to another group can also change whether a request counts as retryable. CURLE_GOT_NOTHING
// becomes Interrupted, which is retryable while the error's kind is Request; CURLE_WRITE_ERROR
// becomes Refused, which is not.
Failure failure_of_curl_code(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Failure::BadAddress;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Failure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return Failure::Tls;
    // Besides a failed check of the peer, this group takes in codes about local material, such as
    // a CA file or revocation list that cannot be loaded.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::Certificate;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
      return Failure::Interrupted;
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::TooManyRedirects;
    // In these cases this side ended the transfer: a write callback did not accept the data,
    // another callback asked to abort, or a size limit was exceeded.
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::Refused;
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::Decode;
    case CURLE_OUT_OF_MEMORY:
      return Failure::OutOfMemory;
    // CURLE_OK lands here too, so the result means something only for a transfer that failed.
    default:
      return Failure::Other;
  }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind without words. Other breaks out to the general phrase at the end.
std::string failure_words(Failure kind) {
  switch (kind) {
    case Failure::BadAddress:
      return "Adresse ungültig oder nicht erlaubt";
    case Failure::Resolve:
      return "Servername nicht gefunden";
    case Failure::Connect:
      return "keine Verbindung zum Server";
    case Failure::Tls:
      return "sichere Verbindung (TLS) fehlgeschlagen";
    case Failure::Certificate:
      return "Zertifikat des Servers nicht vertrauenswürdig";
    case Failure::Timeout:
      return "Zeitüberschreitung";
    case Failure::Interrupted:
      return "Verbindung abgebrochen";
    case Failure::TooManyRedirects:
      return "zu viele Weiterleitungen";
    case Failure::Refused:
      return "Übertragung abgebrochen";
    case Failure::Body:
      return "Antwort unvollständig";
    case Failure::Decode:
      return "Antwort nicht lesbar";
    case Failure::OutOfMemory:
      return "zu wenig Arbeitsspeicher";
    case Failure::Cancelled:
      return "abgebrochen";
    case Failure::Other:
      break;
  }
  return "Übertragung fehlgeschlagen";
}

// Starts from the general certificate phrase and appends a reason in brackets when the code is
// listed: X509_V_ERR_CERT_HAS_EXPIRED adds "(abgelaufen)". An unlisted code, including the 0 that
// Error::certificate holds by default, leaves the phrase without brackets.
std::string certificate_refusal_text(long verify_result) {
  const char* reason = nullptr;
  switch (verify_result) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
      reason = "noch nicht gültig";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      reason = "abgelaufen";
      break;
    // The server's own certificate may be self-signed, or its chain may end in a self-signed root
    // that is not in the trusted set; both read the same.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      reason = "selbst signiert";
      break;
    // The chain could not be completed to a known issuer, which also happens when a server leaves
    // out an intermediate certificate.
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
  std::string text = failure_words(Failure::Certificate);
  if (reason) text += fmt::format(" ({})", reason);
  return text;
}

namespace {

// Returns a string literal, so nobody has to free it, or null for a code without words of its own;
// the caller must test for null before formatting.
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

// The class of the status picks the leading phrase and the code adds detail where there is any.
// 404 gives "Anfrage abgelehnt (Status 404: nicht gefunden)", 418 gives "Anfrage abgelehnt (Status
// 418)", and 302, outside both ranges, gives "unerwartete Antwort (Status 302)".
std::string http_status_text(int status) {
  const char* what = status >= 400 && status <= 499   ? "Anfrage abgelehnt"
                     : status >= 500 && status <= 599 ? "Fehler des Servers"
                                                      : "unerwartete Antwort";
  if (const char* words = status_words(status))
    return fmt::format("{} (Status {}: {})", what, status, words);
  return fmt::format("{} (Status {})", what, status);
}

}  // namespace korvendal::http

// The one table of libcurl's codes: every code sorted into one failure kind, each kind in
// German, none with the library's English.
#include "http/failure.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace korvendal::http {
namespace {

TEST(FailureTable, TransfersByTheirClass) {
  struct Case {
    CURLcode code;
    Failure kind;
    const char* words;
  };
  const Case cases[] = {
      {CURLE_URL_MALFORMAT, Failure::BadAddress, "Adresse ungültig oder nicht erlaubt"},
      {CURLE_UNSUPPORTED_PROTOCOL, Failure::BadAddress, "Adresse ungültig oder nicht erlaubt"},
      {CURLE_COULDNT_RESOLVE_HOST, Failure::Resolve, "Servername nicht gefunden"},
      {CURLE_COULDNT_CONNECT, Failure::Connect, "keine Verbindung zum Server"},
      {CURLE_SSL_CONNECT_ERROR, Failure::Tls, "sichere Verbindung (TLS) fehlgeschlagen"},
      {CURLE_PEER_FAILED_VERIFICATION, Failure::Certificate,
       "Zertifikat des Servers nicht vertrauenswürdig"},
      {CURLE_SSL_CACERT_BADFILE, Failure::Certificate,
       "Zertifikat des Servers nicht vertrauenswürdig"},
      // The revocation list that cannot be read refuses the certificate like the others.
      {CURLE_SSL_CRL_BADFILE, Failure::Certificate,
       "Zertifikat des Servers nicht vertrauenswürdig"},
      // libcurl's "Operation too slow …" and its connect time-out alike.
      {CURLE_OPERATION_TIMEDOUT, Failure::Timeout, "Zeitüberschreitung"},
      {CURLE_RECV_ERROR, Failure::Interrupted, "Verbindung abgebrochen"},
      {CURLE_GOT_NOTHING, Failure::Interrupted, "Verbindung abgebrochen"},
      {CURLE_PARTIAL_FILE, Failure::Interrupted, "Verbindung abgebrochen"},
      {CURLE_TOO_MANY_REDIRECTS, Failure::TooManyRedirects, "zu viele Weiterleitungen"},
      {CURLE_WRITE_ERROR, Failure::Refused, "Übertragung abgebrochen"},
      {CURLE_BAD_CONTENT_ENCODING, Failure::Decode, "Antwort nicht lesbar"},
      {CURLE_OUT_OF_MEMORY, Failure::OutOfMemory, "zu wenig Arbeitsspeicher"},
      {CURLE_SEND_FAIL_REWIND, Failure::Other, "Übertragung fehlgeschlagen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(failure_of_curl_code(c.code), c.kind);
    EXPECT_EQ(failure_words(failure_of_curl_code(c.code)), c.words);
  }
  EXPECT_EQ(failure_words(Failure::Body), "Antwort unvollständig");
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
}  // namespace korvendal::http

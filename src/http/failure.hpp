#pragma once
// What ended a network request, as one typed kind, and the German words a person reads for it.
// The kinds come from one table over libcurl's result codes; the WebSocket client sorts its
// own errors into the same kinds. The words never carry the library's English.
#include <string>

namespace korvendal::http {

enum class Failure {
  Other,
  BadAddress,        // the address cannot be used (malformed, scheme not allowed)
  Resolve,           // the server's name is not known
  Connect,           // no connection to the server
  Tls,               // the TLS handshake failed
  Certificate,       // the server's certificate is not trusted
  Timeout,           // too slow or no answer in time
  Interrupted,       // the connection broke off while sending or receiving
  TooManyRedirects,  // redirects without end
  Refused,           // the receiver of the data stopped the transfer
  Body,              // the body arrived cut off or could not be read
  Decode,            // the body cannot be decoded
  OutOfMemory,
  Cancelled,  // the operation was cancelled before the request ended
};

// The kind of a libcurl result code (CURLcode): the one table of them.
Failure failure_of_curl_code(int curl_code);

// "Zeitüberschreitung", "keine Verbindung zum Server", …
std::string failure_words(Failure kind);

// A certificate the TLS library refused, with the reason its check gives (X509_V_ERR_…) where
// the table knows it: "Zertifikat des Servers nicht vertrauenswürdig (selbst signiert)".
std::string certificate_refusal_text(long verify_result);

// A final HTTP status that is no success, by its class and, for the common ones, its code:
// "Anfrage abgelehnt (Status 404: nicht gefunden)", "Fehler des Servers (Status 503: Dienst
// nicht verfügbar)".
std::string http_status_text(int status);

}  // namespace korvendal::http

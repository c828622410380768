#pragma once
// The German words a person reads for a failure of the system: an error of the operating
// system, a failed network transfer, an HTTP status that refuses. Every text that reaches a
// user (socket replies, the status, the site, the window, the command line) takes its words
// from here; texts built here never carry the system's error number or its English.
// The English of the C library is for log lines only (os_error_log_text in util/process.hpp).
#include <string>
#include <system_error>

namespace korvendal::util {

// The error of the system call that just failed (errno).
std::error_code last_error();
std::error_code error_of(int err);

// Something other than a regular file (a FIFO, a device, a socket) where a file was to be
// read or written.
std::error_code not_regular_error();

enum class Failure {
  Other,
  NoSpace,       // the file system is full
  NameRefused,   // the file system does not take the name (FAT: : ? " * < > | \)
  NameTooLong,   // longer than the file system holds
  FileTooLarge,  // larger than the file system holds (FAT: 4 GiB less one byte)
  DeviceGone,    // an input/output error or the device went away
  ReadOnly,      // mounted or made read-only
  NotRegular,    // not a regular file
};
Failure classify(const std::error_code& ec);

// The German words for `ec` (no number): "kein Platz mehr", "Zugriff verweigert", …; the
// program's own error categories give their own text.
std::string failure_text(const std::error_code& ec);
// The same for an errno value.
std::string os_failure_text(int errno_value);

// What kind of failure ended a network transfer, as libcurl reports it.
enum class Transfer {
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
};
// The kind of a libcurl result code (CURLcode).
Transfer transfer_kind(int curl_code);
// "Zeitüberschreitung", "keine Verbindung zum Server", …
std::string transfer_text(Transfer kind);
std::string transfer_failure_text(int curl_code);
// A certificate the TLS library refused, with the reason its check gives (X509_V_ERR_…) where
// the table knows it: "Zertifikat des Servers nicht vertrauenswürdig (selbst signiert)".
std::string certificate_refusal_text(long verify_result);

// A final HTTP status that is no success, by its class and, for the common ones, its code:
// "Anfrage abgelehnt (Status 404: nicht gefunden)", "Fehler des Servers (Status 503: Dienst
// nicht verfügbar)".
std::string http_status_text(int status);

}  // namespace korvendal::util

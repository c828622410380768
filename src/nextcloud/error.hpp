#pragma once
// Errors of the Nextcloud client: the HTTP client's own error and NextcloudError, the error
// every Nextcloud operation returns ("HTTP-Fehler: {}", "Parse-Fehler: {}", "E/A-Fehler: {}").
#include <optional>
#include <string>

#include "util/failure.hpp"

namespace korvendal::nextcloud {

// A failure reported by the HTTP client. Its text names the kind in the failure table's German
// words and, when known, the URL: "Zeitüberschreitung bei https://…".
struct HttpError {
  enum class Kind {
    Builder,   // the request cannot be built (bad URL, scheme other than http/https)
    Request,   // sending failed: connect, time-out, reset, no response head
    Redirect,  // a redirect cannot be followed
    Status,    // the final status is 400 or more
    Body,      // the body cannot be read (cut off, stalled, refused by its receiver)
    Decode,    // the body cannot be decoded
  };
  Kind kind = Kind::Request;
  std::optional<std::string> url;  // the request's URL (after redirects) when known
  int status = 0;                  // Status: the HTTP status code
  bool timeout = false;            // Request: connect time-out or no byte within the stall limit
  bool connect = false;            // Request: name resolution, TCP or TLS set-up failed
  bool send = false;               // Request: failed while the request was sent or its head awaited
  util::Transfer transfer = util::Transfer::Other;  // what libcurl reported, when it did
  long certificate = 0;  // Transfer::Certificate: the TLS check's result (X509_V_ERR_…)
  // The transport's own words (libcurl's message); kept for diagnosis, not part of the text.
  std::string detail;

  std::string to_string() const;
};

// The error of the Nextcloud operations.
struct NextcloudError {
  enum class Kind { Http, Parse, Io };
  Kind kind = Kind::Http;
  HttpError http;     // Kind::Http
  std::string parse;  // Kind::Parse: the reader's fault text
  int os_error = 0;   // Kind::Io: the errno value

  static NextcloudError from_http(HttpError e);
  static NextcloudError from_parse(std::string text);
  static NextcloudError from_os_error(int errno_value);

  // "HTTP-Fehler: {}", "Parse-Fehler: {}" or "E/A-Fehler: {}".
  std::string to_string() const;
};

// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string canonical_reason(int status);

}  // namespace korvendal::nextcloud

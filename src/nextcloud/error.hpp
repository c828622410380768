#pragma once
// Errors of the Nextcloud client: the HTTP road's error and NextcloudError, the error every
// Nextcloud operation returns ("HTTP-Fehler: {}", "Parse-Fehler: {}", "E/A-Fehler: {}").
#include <string>

#include "http/error.hpp"

namespace korvendal::nextcloud {

// A failure reported by the HTTP road (see http::Error).
using HttpError = http::Error;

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

}  // namespace korvendal::nextcloud

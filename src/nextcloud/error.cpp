/*
 * Builds errors and turns them into German text: each factory sets the kind and the one field that
 * belongs to it, and to_string reads just the field the kind selects.
 */
#include "nextcloud/error.hpp"

#include <utility>

#include "util/failure.hpp"

namespace korvendal::nextcloud {

NextcloudError NextcloudError::from_http(HttpError e) {
  NextcloudError n;
  n.kind = Kind::Http;
  n.http = std::move(e);
  return n;
}

NextcloudError NextcloudError::from_parse(std::string text) {
  NextcloudError n;
  n.kind = Kind::Parse;
  n.parse = std::move(text);
  return n;
}

NextcloudError NextcloudError::from_os_error(int errno_value) {
  NextcloudError n;
  n.kind = Kind::Io;
  n.os_error = errno_value;
  return n;
}

std::string NextcloudError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP-Fehler: " + http.to_string();
    case Kind::Parse:
      return "Parse-Fehler: " + parse;
    case Kind::Io:
      return "E/A-Fehler: " + util::os_failure_text(os_error);
  }
  // Reached only when kind holds none of the named values.
  return {};
}

}  // namespace korvendal::nextcloud

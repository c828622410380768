/*
 * Builds the German text of a failed request in layers: the bare reason, the wording for the step
 * that failed, and that wording with the URL appended. The phrases themselves come from the
 * failure table.
 */
#include "http/error.hpp"

#include <fmt/format.h>

#include "util/redact.hpp"

namespace korvendal::http {

std::string Error::cause() const {
  if (failure == Failure::Certificate) return certificate_refusal_text(certificate);
  return failure_words(failure);
}

std::string Error::words() const {
  switch (kind) {
    case Kind::Builder:
      return failure_words(Failure::BadAddress);
    case Kind::Request:
      return cause();
    case Kind::Redirect:
      // Only a bad address keeps its own words here; any other failure kind of a redirect reads as
      // too many redirects.
      return failure_words(failure == Failure::BadAddress ? Failure::BadAddress
                                                          : Failure::TooManyRedirects);
    case Kind::Status:
      return http_status_text(status);
    case Kind::Body: {
      std::string text = failure_words(Failure::Body);
      // Other would add nothing but a general phrase, so the body text then stands alone.
      if (failure != Failure::Other) text += " – " + cause();
      return text;
    }
    case Kind::Decode:
      return failure_words(Failure::Decode);
  }
  return failure_words(Failure::Other);
}

std::string Error::to_string() const {
  std::string text = words();
  if (url) text += fmt::format(" bei {}", util::redact_url_passwords(*url));
  return text;
}

}  // namespace korvendal::http

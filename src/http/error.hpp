#pragma once
// A failed request of the HTTP road: at which step it failed, the failure kind of the one table,
// and the URL. Its text names the kind in German and, when known, the URL: "Zeitüberschreitung
// bei https://…".
#include <optional>
#include <string>

#include "http/failure.hpp"

namespace korvendal::http {

struct Error {
  enum class Kind {
    Builder,   // the request cannot be built (bad URL, scheme not allowed)
    Request,   // sending failed: connect, time-out, reset, no response head
    Redirect,  // a redirect cannot be followed
    Status,    // the final status is 400 or more
    Body,      // the body cannot be read (cut off, too slow, refused by its receiver)
    Decode,    // the body cannot be decoded
  };
  Kind kind = Kind::Request;
  Failure failure = Failure::Other;  // what ended it, where the road knows
  std::optional<std::string> url;    // the request's URL (after redirects) when known
  int status = 0;                    // Status: the HTTP status code
  long certificate = 0;  // Failure::Certificate: the TLS check's result (X509_V_ERR_…)

  // The failure's own words: "Zeitüberschreitung", a refused certificate with its reason.
  std::string cause() const;
  // The words by the step that failed: "Antwort unvollständig – Verbindung abgebrochen".
  std::string words() const;
  // The words and the URL (its password hidden): "… bei https://…".
  std::string to_string() const;
};

}  // namespace korvendal::http

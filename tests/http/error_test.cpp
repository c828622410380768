// A failed request in the failure table's German words, by the step that failed, with the URL;
// never the English of the HTTP library.
#include "http/error.hpp"

#include <gtest/gtest.h>

namespace korvendal::http {
namespace {

TEST(HttpErrorText, ByStepAndKind) {
  using Kind = Error::Kind;
  struct Case {
    Kind kind;
    int status;
    Failure failure;
    std::optional<std::string> url;
    std::string text;
  };
  const Case cases[] = {
      {Kind::Status, 404, Failure::Other, "https://h/x",
       "Anfrage abgelehnt (Status 404: nicht gefunden) bei https://h/x"},
      {Kind::Status, 503, Failure::Other, "https://h/x",
       "Fehler des Servers (Status 503: Dienst nicht verfügbar) bei https://h/x"},
      {Kind::Status, 599, Failure::Other, "https://h/x",
       "Fehler des Servers (Status 599) bei https://h/x"},
      {Kind::Request, 0, Failure::Connect, "https://h/x",
       "keine Verbindung zum Server bei https://h/x"},
      {Kind::Request, 0, Failure::Resolve, "https://h/x",
       "Servername nicht gefunden bei https://h/x"},
      {Kind::Request, 0, Failure::Certificate, "https://h/x",
       "Zertifikat des Servers nicht vertrauenswürdig bei https://h/x"},
      // The pace is the road's own: no code of the library, still a time-out.
      {Kind::Request, 0, Failure::Timeout, "https://h/x", "Zeitüberschreitung bei https://h/x"},
      {Kind::Request, 0, Failure::Other, "https://h/x",
       "Übertragung fehlgeschlagen bei https://h/x"},
      {Kind::Body, 0, Failure::Other, "https://h/x", "Antwort unvollständig bei https://h/x"},
      {Kind::Body, 0, Failure::Timeout, "https://h/x",
       "Antwort unvollständig – Zeitüberschreitung bei https://h/x"},
      // A server address with a password names the user only.
      {Kind::Body, 0, Failure::Other, "https://anna:geheim@h/x",
       "Antwort unvollständig bei https://anna:***@h/x"},
      {Kind::Redirect, 0, Failure::TooManyRedirects, "https://h/x",
       "zu viele Weiterleitungen bei https://h/x"},
      {Kind::Redirect, 0, Failure::BadAddress, "http://h/x",
       "Adresse ungültig oder nicht erlaubt bei http://h/x"},
      {Kind::Decode, 0, Failure::Decode, "https://h/x", "Antwort nicht lesbar bei https://h/x"},
      {Kind::Builder, 0, Failure::BadAddress, std::nullopt, "Adresse ungültig oder nicht erlaubt"},
  };
  for (const Case& c : cases) {
    Error e;
    e.kind = c.kind;
    e.status = c.status;
    e.failure = c.failure;
    e.url = c.url;
    EXPECT_EQ(e.to_string(), c.text);
  }
  // A refused certificate says why, also where the step's words lead the text.
  Error cert;
  cert.failure = Failure::Certificate;
  cert.certificate = 18;
  EXPECT_EQ(cert.cause(), "Zertifikat des Servers nicht vertrauenswürdig (selbst signiert)");
  cert.kind = Kind::Body;
  EXPECT_EQ(cert.words(),
            "Antwort unvollständig – Zertifikat des Servers nicht vertrauenswürdig (selbst "
            "signiert)");
}

}  // namespace
}  // namespace korvendal::http

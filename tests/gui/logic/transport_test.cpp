// The window's words for a failed exchange with the service.
#include "gui/logic/transport.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvendal::gui::logic {
namespace {

TEST(TransportCause, CommonSocketErrorsAreSaidInGerman) {
  struct Case {
    int os_error;
    const char* text;
    const char* said;
  };
  const Case cases[] = {
      {ECONNREFUSED, "Connection refused (os error 111)",
       "Verbindung abgelehnt – läuft der Dienst?"},
      {ENOENT, "No such file or directory (os error 2)",
       "Kein Socket des Dienstes gefunden – läuft der Dienst?"},
      {EACCES, "Permission denied (os error 13)",
       "Zugriff verweigert – ist der Benutzer in der Gruppe korvendal?"},
      {ETIMEDOUT, "Connection timed out (os error 110)", "Zeitüberschreitung"},
      {ECONNRESET, "Connection reset by peer (os error 104)", "Verbindung vom Dienst getrennt"},
      // Without a number (the service's own time-out texts), and an unusual error: as given.
      {0, "Zeitüberschreitung beim Warten auf den Dienst",
       "Zeitüberschreitung beim Warten auf den Dienst"},
      {EMFILE, "Too many open files (os error 24)", "Too many open files (os error 24)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(transport_cause_text(c.os_error, c.text), c.said);
  }
}

// Every reply is an answer, whatever it says (one that does not read too); a request that went
// out and got no whole reply is silence, one that never went out is absence.
TEST(ServiceStates, FromTheExchangeAndInTheListsWords) {
  using ipc::TransportError;
  using ipc::TransportFailure;
  struct Case {
    const char* what;
    std::expected<ipc::Response, TransportError> answer;
    ServiceState state;
    const char* list_line;
  };
  const Case cases[] = {
      {"a reply", ipc::Response{ipc::resp::Pong{}}, ServiceState::Answered,
       "Dienst meldet: Testfehler – Liste nicht aktualisiert."},
      {"an Error", ipc::Response{ipc::resp::Error{"Testfehler"}}, ServiceState::Answered,
       "Dienst meldet: Testfehler – Liste nicht aktualisiert."},
      {"no answer in time", std::unexpected(TransportError{TransportFailure::NoAnswer, "t"}),
       ServiceState::NotAnswering, "Dienst antwortet nicht – Liste nicht aktualisiert."},
      {"nobody listening", std::unexpected(TransportError{TransportFailure::Unreachable, "t"}),
       ServiceState::Unreachable, "Dienst nicht erreichbar – Liste nicht aktualisiert."},
      {"dropped after the request",
       std::unexpected(TransportError{TransportFailure::NoAnswer, "t", ECONNRESET}),
       ServiceState::NotAnswering, "Dienst antwortet nicht – Liste nicht aktualisiert."},
      {"a reply that does not read",
       std::unexpected(TransportError{TransportFailure::UnreadableReply, "t"}),
       ServiceState::Answered, "Dienst meldet: Testfehler – Liste nicht aktualisiert."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_state(c.answer), c.state);
    // The service's own full stop gives way to the list's.
    EXPECT_EQ(service_not_loaded_text(c.state, "Dienst meldet: Testfehler."), c.list_line);
  }
}

}  // namespace
}  // namespace korvendal::gui::logic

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

}  // namespace
}  // namespace korvendal::gui::logic

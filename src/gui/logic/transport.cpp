#include "gui/logic/transport.hpp"

#include <cerrno>

namespace korvendal::gui::logic {

std::string transport_cause_text(int os_error, std::string_view text) {
  switch (os_error) {
    case ECONNREFUSED:
      return "Verbindung abgelehnt – läuft der Dienst?";
    case ENOENT:
    case ENOTDIR:
      return "Kein Socket des Dienstes gefunden – läuft der Dienst?";
    case EACCES:
    case EPERM:
      return "Zugriff verweigert – ist der Benutzer in der Gruppe korvendal?";
    case ETIMEDOUT:
      return "Zeitüberschreitung";
    case ECONNRESET:
    case EPIPE:
      return "Verbindung vom Dienst getrennt";
    case ENAMETOOLONG:
      return "Pfad des Sockets zu lang";
    default:
      return std::string(text);
  }
}

std::string_view service_not_loaded_text(bool silent) {
  return silent ? "Dienst antwortet nicht – Liste nicht aktualisiert."
                : "Dienst nicht erreichbar – Liste nicht aktualisiert.";
}

}  // namespace korvendal::gui::logic

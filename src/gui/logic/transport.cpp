/*
 * Sorts the outcome of a request into a ServiceState and words it in German. State and cause are
 * decided apart: service_state goes by the failure's kind, transport_cause_text by the error
 * number alone.
 */
#include "gui/logic/transport.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace korvendal::gui::logic {

ServiceState service_state(const std::expected<ipc::Response, ipc::TransportError>& answer) {
  if (answer) return ServiceState::Answered;
  switch (answer.error().kind) {
    // A reply that can't be read still proves the service is there. Answered thus doesn't mean
    // that `answer` holds a value, so test it before dereferencing.
    case ipc::TransportFailure::UnreadableReply:
      return ServiceState::Answered;
    case ipc::TransportFailure::NoAnswer:
      return ServiceState::NotAnswering;
    case ipc::TransportFailure::Unreachable:
      break;
  }
  return ServiceState::Unreachable;
}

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

std::string_view service_state_words(ServiceState state) {
  switch (state) {
    case ServiceState::NotAnswering:
      return "Dienst antwortet nicht";
    case ServiceState::Unreachable:
      return "Dienst nicht erreichbar";
    case ServiceState::Answered:
      break;
  }
  return {};
}

std::string service_not_loaded_text(ServiceState state, std::string_view reported) {
  // In the other two states the caller's text is dropped: NotAnswering gives "Dienst antwortet
  // nicht – Liste nicht aktualisiert."
  if (state != ServiceState::Answered) reported = service_state_words(state);
  // One sentence: the service's own full stop gives way to the list's.
  if (reported.ends_with('.')) reported.remove_suffix(1);
  // An answered "Fehler." ends up as "Fehler – Liste nicht aktualisiert."; only one full stop is
  // taken off.
  return fmt::format("{} – Liste nicht aktualisiert.", reported);
}

}  // namespace korvendal::gui::logic
